#pragma once
// `wifi_cli_test`: the Wi-Fi device brought up in one of its modes, taken
// down, or scanned, straight through the wireless SDK.

#include "cli/cli.h"

#include "sl_wifi.h"

#include <cstdint>

struct console_args_t {
    uint32_t bitmap; // bit n: arg[n] given
    uint32_t arg[10];
};

// Room for the result header and 16 networks.
constexpr uint32_t kWifiCliScanResultsMax = 16;
constexpr uint32_t kWifiCliScanBufferSize =
    sizeof(sl_wifi_scan_result_t) + kWifiCliScanResultsMax * sizeof(sl_wifi_scan_info_t);
static_assert(kWifiCliScanBufferSize == 744);
// The time a scan gets to answer.
constexpr uint32_t kWifiCliScanTimeoutMs = 10000;
// The answer to a mode this demo does not bring up.
constexpr sl_status_t kWifiCliModeNotSupported = 0xB36;

void wifi_cli_test_command(PipeSide* pipe, MivoString* args, void* context);

sl_status_t wifi_init_command_handler(console_args_t* arguments);
sl_status_t wifi_deinit_command_handler(console_args_t* arguments);
sl_status_t wifi_scan_command_handler(console_args_t* arguments);
sl_status_t scan_callback_handler(uint32_t event, void* result, uint32_t length, void* buffer);
void show_scan_results(const sl_wifi_scan_result_t* results);
