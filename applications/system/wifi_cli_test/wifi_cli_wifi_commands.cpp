/*
 * Brings the Wi-Fi device up in one of five fixed modes, takes it down, or runs one scan.
 * `wifi_init` finds the mode's row, turns it into a device configuration and takes the processor
 * only when no earlier `wifi_init` holds it. `wifi_deinit` gives back just that hold. The scan
 * hands the SDK a heap buffer as the callback context, then polls two atomics the callback sets
 * until results arrive or ten seconds pass. It removes the callback before freeing the buffer.
 */
#include "system/wifi_cli_test/wifi_cli_define.h"

#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "system/tool_app/tool_app.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// One row per mode number; every field but `started` is copied into the boot configuration by
// `configuration_of`, and `started` is printed once the processor is held.
struct WifiCliMode {
    uint32_t mode;
    sl_wifi_region_code_t region;
    sl_wifi_operation_mode_t oper_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t config_feature_bit_map;
    const char* started;
};

// Only modes 0, 1, 2, 3 and 6 exist; a request for 4 or 5 finds no row and is answered with
// `kWifiCliModeNotSupported`.
constexpr WifiCliMode kModes[] = {
    {0, SL_WIFI_REGION_US, SL_WIFI_CLIENT_MODE, 0x81, 0x80020D0C, 0x28480000, 0, 0x8000A100, 0x04000001,
        "Started client mode"},
    {1, SL_WIFI_REGION_US, SL_WIFI_ACCESS_POINT_MODE, 0x1, 0x10, 0x80000, 0, 0, 0, "Started AP mode"},
    {2, SL_WIFI_REGION_US, SL_WIFI_CONCURRENT_MODE, 0x4, 0x80000814, 0x20480000, 0, 0x80000000, 0x1,
        "Started STA + AP mode"},
    {3, SL_WIFI_REGION_US, SL_WIFI_ENTERPRISE_CLIENT_MODE, 0x5, 0x80000804, 0x28480000, 0, 0xA100, 0,
        "Started enterprise client mode"},
    {6, SL_WIFI_REGION_WORLD_DOMAIN, SL_WIFI_TRANSMIT_TEST_MODE, 0x81, 0x80000004, 0x20000000, 0x40000000,
        0x80000000, 0x1, "Started Transmit Test mode"},
};

// Boot option, band and the custom feature map are the same for every mode; the rest come from the
// row, and fields not set stay zero from the value-initialisation.
sl_wifi_device_configuration_t configuration_of(const WifiCliMode& mode) {
    sl_wifi_device_configuration_t configuration{};
    configuration.boot_option = 0x31;
    configuration.band = SL_WIFI_BAND_MODE_2_4GHZ;
    configuration.region_code = mode.region;
    sl_wifi_system_boot_configuration_t& boot = configuration.boot_config;
    boot.oper_mode = mode.oper_mode;
    boot.feature_bit_map = mode.feature_bit_map;
    boot.tcp_ip_feature_bit_map = mode.tcp_ip_feature_bit_map;
    boot.custom_feature_bit_map = 0x80000000;
    boot.ext_custom_feature_bit_map = mode.ext_custom_feature_bit_map;
    boot.bt_feature_bit_map = mode.bt_feature_bit_map;
    boot.ext_tcp_ip_feature_bit_map = mode.ext_tcp_ip_feature_bit_map;
    boot.config_feature_bit_map = mode.config_feature_bit_map;
    return configuration;
}

// Written by the scan callback on the SDK's thread, polled by the command.
std::atomic<sl_status_t> callback_status;
// Set true by the callback on failure as well as on success, so either ends the command's wait.
std::atomic<bool> scan_results_complete;

// With the 10 s scan limit, the wait makes on the order of 1000 polls before it gives up.
constexpr uint32_t kScanPollMs = 10;

// `wifi_init`'s hold on the processor, kept until `wifi_deinit`.
bool holds_nwp = false;

} // namespace

sl_status_t wifi_init_command_handler(console_args_t* arguments) {
    // Set by the caller; when no number was given this is the default mode 2.
    const uint32_t wanted = arguments->arg[0];
    const WifiCliMode* mode = nullptr;
    for(const WifiCliMode& candidate : kModes) {
        if(candidate.mode == wanted) mode = &candidate;
    }
    if(!mode) {
        printf("Selected Wi-Fi mode is not supported. Try 'help'");
        return kWifiCliModeNotSupported;
    }
    // Built before the hold is checked, but only used when this tool does not already hold the
    // processor.
    const sl_wifi_device_configuration_t configuration = configuration_of(*mode);
    // Another user's processor is not ours to boot in a mode of our own.
    const sl_status_t status = holds_nwp ? SL_STATUS_ALREADY_INITIALIZED : tool_app_nwp_hold(&configuration, &holds_nwp);
    // A second `wifi_init` without a `wifi_deinit` returns `SL_STATUS_ALREADY_INITIALIZED` and
    // boots nothing.
    if(status != SL_STATUS_OK) return status;
    printf("%s", mode->started);
    return SL_STATUS_OK;
}

sl_status_t wifi_deinit_command_handler(console_args_t* arguments) {
    (void)arguments;
    // Only what `wifi_init` took: another user's processor stays up.
    return tool_app_nwp_release(&holds_nwp);
}

sl_status_t scan_callback_handler(uint32_t event, void* result, uint32_t length, void* buffer) {
    // On a failure event the status is read from the first bytes of the result when enough are
    // given, otherwise it stays `SL_STATUS_FAIL`.
    if(event & SL_WIFI_EVENT_FAIL_INDICATION) {
        sl_status_t status = SL_STATUS_FAIL;
        if(result && length >= sizeof(status)) std::memcpy(&status, result, sizeof(status));
        callback_status = status;
        scan_results_complete = true;
        // The flag is still set, so the waiting command ends at once with the failure status.
        return 1;
    }
    auto* out = static_cast<sl_wifi_scan_result_t*>(buffer);
    // No more than the SDK handed over and the buffer holds.
    uint32_t count = 0;
    if(result && length >= sizeof(sl_wifi_scan_result_t)) {
        auto* in = static_cast<sl_wifi_scan_result_t*>(result);
        // Clamps the count in the SDK's own result to the 16 networks the buffer was sized for.
        if(in->scan_count > kWifiCliScanResultsMax) in->scan_count = kWifiCliScanResultsMax;
        // Networks that fit in the bytes the SDK reported. For example, a length of header plus 20
        // entries gives room 20; a scan_count of 25 is clamped to 16, so 16 entries are copied,
        // which fits the 744-byte buffer.
        const uint32_t room = (length - sizeof(sl_wifi_scan_result_t)) / sizeof(sl_wifi_scan_info_t);
        count = std::min(in->scan_count, room);
        std::memcpy(out, in, sizeof(sl_wifi_scan_result_t) + count * sizeof(sl_wifi_scan_info_t));
    }
    // Written even when nothing was copied, so a short or empty answer shows as 0 results.
    out->scan_count = count;
    // Stored after the copy; the atomic store orders it, so the polling command sees the copied
    // results once it reads true.
    scan_results_complete = true;
    return 0;
}

void show_scan_results(const sl_wifi_scan_result_t* results) {
    printf("%lu scan results:\r\n", static_cast<unsigned long>(results->scan_count));
    // With no results the SSID columns are left out, and the next line prints only the BSSID,
    // CHANNEL and RSSI heading.
    if(results->scan_count > 0) printf("\r\n   %s %24s %s", "SSID", "SECURITY", "NETWORK");
    printf("%12s %12s %s\r\n", "BSSID", "CHANNEL", "RSSI");
    for(uint32_t i = 0; i < results->scan_count; i++) {
        const sl_wifi_scan_info_t& info = results->scan_info[i];
        // An SSID of the full 34 bytes has no terminator.
        printf("%-24.*s %4u,  %4u, ", static_cast<int>(sizeof(info.ssid)), reinterpret_cast<const char*>(info.ssid),
               info.security_mode, info.network_type);
        // RSSI is printed with a leading minus in front of the stored magnitude.
        printf("  %02x:%02x:%02x:%02x:%02x:%02x, %4u,  -%u\r\n", info.bssid[0], info.bssid[1], info.bssid[2],
               info.bssid[3], info.bssid[4], info.bssid[5], info.rf_channel, info.rssi);
    }
    printf("End");
}

sl_status_t wifi_scan_command_handler(console_args_t* arguments) {
    (void)arguments;
    // Both flags are reset before the callback is registered, so a result left from an earlier
    // scan cannot end this wait.
    callback_status = SL_STATUS_OK;
    scan_results_complete = false;
    const sl_wifi_scan_configuration_t scan_configuration = default_wifi_scan_configuration;
    // Room for the result header and 16 networks, matching the clamp in the callback.
    auto* buffer = static_cast<sl_wifi_scan_result_t*>(mivo_malloc(kWifiCliScanBufferSize));
    sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, scan_callback_handler, buffer);
    // Only an in-progress answer leads to the wait; any other status, OK included, is returned as
    // it is, with nothing printed.
    sl_status_t status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &scan_configuration);
    if(status == SL_STATUS_IN_PROGRESS) {
        puts("Scanning...\r");
        const uint32_t start = mivo_get_tick();
        // Elapsed time is taken as the tick difference from `start`, so the test stays right when
        // the tick counter wraps.
        const uint32_t limit = mivo_ms_to_ticks(kWifiCliScanTimeoutMs);
        while(!scan_results_complete && mivo_get_tick() - start < limit) mivo_delay_ms(kScanPollMs);
        if(scan_results_complete) {
            // The status is the one the callback left: `SL_STATUS_OK` for results, or the failure
            // code it copied.
            status = callback_status;
            show_scan_results(buffer);
        } else {
            // Nothing is printed on timeout; the caller reports the timeout status.
            status = SL_STATUS_TIMEOUT;
        }
    }
    // A late answer must find no buffer to write into.
    sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, nullptr, nullptr);
    // Freed only after the callback is removed, which the comment above requires.
    mivo_free(buffer);
    return status;
}
