#pragma once
// `ble_usart_echo`: a connectable peripheral named "ZYN_Usart_Echo" with a
// UART-style GATT service; what a peer writes to RX is printed in the nested
// shell and notified back on TX.

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "rsi_ble_apis.h"

#include <cstdint>

enum BLEUsartEchoState : uint8_t {
    BLEUsartEchoStateIdle = 0,
};

struct BLEUsartEchoApp {
    MivoString* msg;
    CliShell* shell;
    BLEUsartEchoState state;
    MivoThread* thread;
    uint16_t ble_att1_val_hndl;
    uint16_t ble_att2_val_hndl;
    uint8_t str_remote_address[18];
    uint8_t remote_dev_address[6];
    rsi_ble_event_phy_update_t app_phy_update_complete;
    rsi_ble_event_data_length_update_t data_length_update;
    rsi_ble_event_conn_update_t event_conn_update_complete;
    rsi_ble_event_remote_features_t remote_dev_feature;
    rsi_ble_event_write_t app_ble_write_event;
    rsi_ble_event_mtu_t app_ble_mtu_event;
    bool exit;
    // Failed requests of the current connection, bounding their retries.
    bool connected;
    uint32_t data_length_failures;
    uint32_t phy_failures;
    // The connection's ATT MTU: a notification carries at most 3 bytes less.
    uint16_t att_mtu;
};

// Worker thread flags.
enum BLEUsartEchoFlag : uint32_t {
    BLEUsartEchoFlagStop = 0x1,
    BLEUsartEchoFlagConnected = 0x4,
    BLEUsartEchoFlagDisconnected = 0x8,
    BLEUsartEchoFlagPhyUpdate = 0x10,
    BLEUsartEchoFlagConnUpdate = 0x20,
    BLEUsartEchoFlagDataLength = 0x40,
    BLEUsartEchoFlagRemoteFeatures = 0x80,
    BLEUsartEchoFlagWrite = 0x200,
    BLEUsartEchoFlagMtu = 0x800,
    BLEUsartEchoFlagAll = 0xFFF,
};

extern BLEUsartEchoApp* volatile ble_usart_echo_app_instance;

void ble_usart_echo_command(PipeSide* pipe, MivoString* args, void* context);
void ble_usart_echo_motd(void* context);
void* ble_usart_echo_app_start(CliShell* shell);
void ble_usart_echo_app_stop(void* app_handle);
uuid_t ble_usart_echo_app_prepare_128bit_uuid(const uint8_t* bytes);
