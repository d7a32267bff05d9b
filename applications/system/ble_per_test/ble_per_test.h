#pragma once
// `ble_per_test`: the NWP's Bluetooth LE packet-error-rate test, a PER
// transmitter (burst, continuous or continuous wave) or receiver, with its
// counters printed twice a second.

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"

#include <cstdint>

enum BLEPerTestState : uint8_t {
    BLEPerTestStateIdle = 0,
    BLEPerTestStateTx = 1,
    BLEPerTestStateRx = 2,
};

struct BLEPerTestApp {
    MivoString* msg;
    CliShell* shell;
    BLEPerTestState state;
    rsi_bt_resp_get_local_name_t rsi_app_resp_get_local_name;
    uint8_t rsi_app_resp_get_dev_addr[6];
    rsi_ble_per_transmit_t rsi_ble_per_tx;
    rsi_ble_per_receive_t rsi_ble_per_rx;
    rsi_bt_per_stats_t per_stats;
    MivoThread* thread;
    bool exit;
    bool holds_nwp; // the tool's own hold on the network processor
};

// Parameter rows, indexed by the number the user gives.
struct BLEPerTestPhy {
    const char* name;
    uint8_t value;
};
using BLEPerTestPayloadType = BLEPerTestPhy;
using BLEPerTestTransmitMode = BLEPerTestPhy;
using BLEPerTestHoppingMode = BLEPerTestPhy;

extern const BLEPerTestPhy ble_per_test_phy_rate[4];
extern const BLEPerTestPayloadType ble_per_test_payload_type[8];
extern const BLEPerTestTransmitMode ble_per_test_transmit_mode[3];
extern const BLEPerTestHoppingMode ble_per_test_hopping_mode[3];

void ble_per_test_command(PipeSide* pipe, MivoString* args, void* context);
void ble_per_test_motd(void* context);
void* ble_per_test_app_start(CliShell* shell);
void ble_per_test_app_stop(void* app_handle);
bool ble_per_test_generic_command_guard(
    BLEPerTestApp* app, MivoString* args, BLEPerTestState expected_state, uint8_t min_arg, uint8_t max_arg,
    uint8_t* result);
