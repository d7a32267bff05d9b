#pragma once
// `wifi_rf_test`: the Wi-Fi radio's transmit test and its receive
// statistics, with per-report counters and averaged CRC percentages.

#include "system/tool_app/tool_app.h"

#include "mivo/core/mutex.h"

#include "sl_wifi.h"

#include <cstdint>

enum WifiTestState : uint8_t {
    WifiTestStateIdle = 0,
    WifiTestStateReceive = 1,
    WifiTestStateTransmit = 2,
};

struct WifiRfTestApp {
    MivoString* msg;
    CliShell* shell;
    WifiTestState state;
    float pass_avg;
    float fail_avg;
    uint32_t stats_count; // reports seen in this run; 32 bits so that any count ends
    volatile bool exit;
    sl_status_t callback_status;
    uint16_t total_crc_pass;
    uint16_t total_crc_fail;
    uint16_t max_receive_stats_count;
    sl_si91x_request_tx_test_info_t tx_test_info;
    bool msg_send;
    MivoThread* thread;
    // The statistics callback formats into its own text and hands it over
    // under the lock; the worker prints a copy.
    MivoMutex* lock;
    MivoString* stats_msg;
    bool holds_nwp; // the tool's own hold on the network processor
};

extern const sl_si91x_request_tx_test_info_t tx_test_info_default;
extern const sl_wifi_device_configuration_t wifi_rf_test_configuration;

void wifi_rf_test_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_rf_test_motd(void* context);
void* wifi_rf_test_app_start(CliShell* shell);
void wifi_rf_test_app_stop(void* app_handle);

bool wifi_rf_test_generic_command_guard(
    WifiRfTestApp* app, MivoString* args, WifiTestState expected_state, uint8_t min_arg, uint8_t max_arg,
    uint8_t* result);
bool wifi_rf_test_generic_enum_arg_command_guard(
    WifiRfTestApp* app, WifiTestState expected_state, MivoString* args, const ToolAppOption* table,
    uint16_t* result);

sl_status_t wifi_rf_test_stats_receive_handler(uint32_t event, void* response, uint32_t length, void* context);
void wifi_rf_test_app_show_status_start(WifiRfTestApp* app);
int32_t wifi_rf_test_app_thread_callback(void* context);
void wifi_rf_test_app_thread_state_callback(MivoThread* thread, MivoThreadState state, void* context);

void wifi_rf_test_rx_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_rf_test_tx_start_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_rf_test_tx_stop_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_rf_test_set_power_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_rf_test_set_channel_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_rf_test_set_mode_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_rf_test_set_rate_command(PipeSide* pipe, MivoString* args, void* context);
