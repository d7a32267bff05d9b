#pragma once
// `ble_test`: the NWP's Bluetooth LE test mode, transmitting test packets of
// a chosen length and pattern or receiving them and reporting the count.

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "sl_wifi.h"

#include <cstdint>

enum BLETestState : uint8_t {
    BLETestStateIdle = 0,
    BLETestStateTx = 1,
    BLETestStateRx = 2,
};

struct BLETestApp {
    MivoString* msg;
    CliShell* shell;
    BLETestState state;
    sl_wifi_firmware_version_t fw_version;
    uint8_t rsi_app_resp_get_dev_addr[6];
    uint8_t local_dev_addr[18];
    uint8_t channel;
    uint8_t phy;
    uint8_t payload_len;
    uint8_t payload_type;
    bool holds_nwp; // the tool's own hold on the network processor
};

struct BLETestPhy {
    const char* name;
    uint8_t value;
};
using BLETestPayloadType = BLETestPhy;

extern const BLETestPhy ble_test_phy_rate[4];
extern const BLETestPayloadType ble_test_payload_type[8];

void ble_test_command(PipeSide* pipe, MivoString* args, void* context);
void ble_test_motd(void* context);
void* ble_test_app_start(CliShell* shell);
void ble_test_app_stop(void* app_handle);
bool ble_test_generic_command_guard(
    BLETestApp* app, MivoString* args, BLETestState expected_state, uint8_t min_arg, uint8_t max_arg, uint8_t* result);
