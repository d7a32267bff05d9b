#pragma once
// `ble_ibeacon`: a connectable beacon in the iBeacon format, named
// "iBeaconZYN", for as long as its nested shell is open; connections and
// disconnections of peers are reported in that shell.

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"

#include <cstdint>

enum BLETiBeaconState : uint8_t {
    BLETiBeaconStateIdle = 0,
};

struct BLETiBeaconApp {
    BLETiBeaconState state;
    MivoString* msg;
    CliShell* shell;
    MivoThread* thread;
    rsi_bt_resp_get_local_name_t rsi_app_resp_get_local_name;
    uint8_t rsi_app_resp_get_dev_addr[6];
    uint8_t rsi_app_resp_device_state;
    int8_t rsi_app_resp_rssi;
    rsi_ble_event_conn_status_t rsi_app_connected_device;
    rsi_ble_event_disconnect_t rsi_app_disconnected_device;
    uint8_t str_remote_address[18];
    bool exit;
};

// Worker thread flags.
enum BLETiBeaconFlag : uint32_t {
    BLETiBeaconFlagConnected = 1u << 0,
    BLETiBeaconFlagDisconnected = 1u << 1,
    BLETiBeaconFlagStop = 1u << 2,
};

extern BLETiBeaconApp* volatile ble_ibeacon_app_instance;

void ble_ibeacon_command(PipeSide* pipe, MivoString* args, void* context);
void ble_ibeacon_motd(void* context);
void* ble_ibeacon_app_start(CliShell* shell);
void ble_ibeacon_app_stop(void* app_handle);
