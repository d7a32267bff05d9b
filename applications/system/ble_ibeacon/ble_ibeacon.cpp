/*
 * Runs a BLE beacon tool as a shell app. Start allocates the app, publishes it in
 * ble_ibeacon_app_instance and starts a worker. Stop sets exit, raises the stop flag, waits for
 * the worker, then clears the instance before freeing the app. The worker holds the NWP, sets the
 * name, the advertising and scan response data, starts advertising and then waits on thread flags.
 * The SDK's GAP callbacks copy connection and disconnection details into the app and raise flags.
 * The worker then logs a connection with its RSSI, or restarts advertising after a disconnection.
 */
#include "system/ble_ibeacon/ble_ibeacon.h"

#include "system/ble_tool/ble_tool.h"
#include "system/tool_app/tool_app.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"

#include <algorithm>
#include <cstdio>

// Shared with the GAP callbacks, which run outside the worker. It is null while no app runs, and
// the callbacks then ignore the event.
BLETiBeaconApp* volatile ble_ibeacon_app_instance = nullptr;

namespace {

constexpr const char* kTag = TOOL_TAG_BLE_IBEACON;
constexpr const char* kName = "iBeaconZYN";
// Every flag the worker waits on, so one wait can return several at once, and each is handled in
// turn.
constexpr uint32_t kFlagsAll = BLETiBeaconFlagConnected | BLETiBeaconFlagDisconnected | BLETiBeaconFlagStop;
// A failed advertising restart is tried again after this pause, so a stop
// gets through and the radio is not hammered.
constexpr uint32_t kAdvertisingRetryMs = 100;

constexpr sl_wifi_device_configuration_t kConfiguration =
    ble_tool_configuration(SL_WIFI_SYSTEM_WLAN_BLE_MODE, 0x80000004u, 0x04000001u);

constexpr uint8_t kAdvertiseData[30] = {
    0x02, 0x01, 0x02,                                                                               // flags
    0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15,                                                             // iBeacon
    0xFB, 0x0B, 0x57, 0xA2, 0x82, 0x28, 0x44, 0xCD, 0x91, 0x3A, 0x94, 0xA1, 0x22, 0xBA, 0x12, 0x06, // UUID
    0x11, 0x22,                                                                                     // major
    0x33, 0x44,                                                                                     // minor
    0x33,                                                                                           // power
};

// 31 bytes with the unwritten tail zero; the full length is sent.
constexpr uint8_t kScanResponseData[31] = {
    0x02, 0x01, 0x06, 0x0B, 0x09, 'i', 'B', 'e', 'a', 'c', 'o', 'n', 'Z', 'Y', 'N',
};

void raise(uint32_t flag) {
    BLETiBeaconApp* app = ble_ibeacon_app_instance;
    // Raises nothing until both the instance and its worker thread are set.
    if(app && app->thread) mivo_thread_flags_set(mivo_thread_get_id(app->thread), flag);
}

} // namespace

void rsi_ble_simple_peripheral_on_conn_status_event(rsi_ble_event_conn_status_t* resp_conn) {
    BLETiBeaconApp* app = ble_ibeacon_app_instance;
    if(!app) return;
    // The event is copied into the app, since the worker reads rsi_app_connected_device later on
    // its own thread.
    app->rsi_app_connected_device = *resp_conn;
    raise(BLETiBeaconFlagConnected);
}

void rsi_ble_simple_peripheral_on_enhance_conn_status_event(rsi_ble_event_enhance_conn_status_t* resp_enh_conn) {
    BLETiBeaconApp* app = ble_ibeacon_app_instance;
    if(!app) return;
    // The enhanced event fills the same record as the plain one (address type, address and status
    // only), so the worker handles both alike.
    rsi_ble_event_conn_status_t& c = app->rsi_app_connected_device;
    c.dev_addr_type = resp_enh_conn->dev_addr_type;
    std::copy(resp_enh_conn->dev_addr, resp_enh_conn->dev_addr + RSI_DEV_ADDR_LEN, c.dev_addr);
    c.status = resp_enh_conn->status;
    raise(BLETiBeaconFlagConnected);
}

void rsi_ble_simple_peripheral_on_disconnect_event(rsi_ble_event_disconnect_t* resp_disconnect, uint16_t reason) {
    (void)reason;
    BLETiBeaconApp* app = ble_ibeacon_app_instance;
    if(!app) return;
    rsi_ble_event_disconnect_t& d = app->rsi_app_disconnected_device;
    std::copy(resp_disconnect->dev_addr, resp_disconnect->dev_addr + RSI_DEV_ADDR_LEN, d.dev_addr);
    d.dev_type = resp_disconnect->dev_type;
    raise(BLETiBeaconFlagDisconnected);
}

namespace {

// Steps 1 to 8 of the worker; false after the first failure that leaves the
// beacon silent. `radio_up` tells whether the worker brought the radio up.
bool ble_ibeacon_app_setup(BLETiBeaconApp* app, bool* radio_up) {
    // radio_up is set here and handed to tool_app_nwp_release at the end of the worker, whether or
    // not setup succeeds.
    sl_status_t status = tool_app_nwp_hold(&kConfiguration, radio_up);
    if(status != SL_STATUS_OK) {
        tool_app_worker_notify(app, "Wi-Fi Initialization Failed, Error Code : 0x%lX", static_cast<unsigned long>(status));
        return false;
    }
    tool_app_worker_notify(app, "Wi-Fi coex mode initialization is successful");

    sl_wifi_firmware_version_t version{};
    status = sl_wifi_get_firmware_version(&version);
    // A failed version read is only reported; setup goes on.
    if(status != SL_STATUS_OK) {
        tool_app_worker_notify(app, "Firmware version Failed, Error Code : 0x%lX", static_cast<unsigned long>(status));
    } else {
        tool_app_worker_notify(app, BLE_TOOL_VERSION_FORMAT, BLE_TOOL_VERSION_ARGS(version));
    }

    rsi_ble_gap_callbacks_t gap{};
    gap.connect = rsi_ble_simple_peripheral_on_conn_status_event;
    gap.disconnect = rsi_ble_simple_peripheral_on_disconnect_event;
    gap.enhance_connect = rsi_ble_simple_peripheral_on_enhance_conn_status_event;
    // The callbacks are registered before any advertising starts, so a connection can be seen as
    // soon as the beacon is visible.
    rsi_ble_gap_register_callbacks(&gap);

    int32_t result = rsi_bt_get_local_device_address(app->rsi_app_resp_get_dev_addr);
    if(result != 0) {
        tool_app_worker_notify(app, "Get local device address failed = %lx", static_cast<unsigned long>(result));
        return false;
    }
    uint8_t text[18] = {};
    rsi_6byte_dev_address_to_ascii(text, app->rsi_app_resp_get_dev_addr);
    tool_app_worker_notify(app, "Local device address %s", reinterpret_cast<const char*>(text));

    result = rsi_bt_set_local_name(reinterpret_cast<const uint8_t*>(kName));
    if(result != 0) {
        tool_app_worker_notify(app, "Failed to set local name, error code : %lx", static_cast<unsigned long>(result));
        return false;
    }
    result = rsi_bt_get_local_name(&app->rsi_app_resp_get_local_name);
    if(result != 0) {
        tool_app_worker_notify(app, "Failed to get local name, error code : %lx", static_cast<unsigned long>(result));
        return false;
    }
    tool_app_worker_notify(
        app, "Local name set to: %s", reinterpret_cast<const char*>(app->rsi_app_resp_get_local_name.name));

    tool_app_worker_notify(app, "Start advertising ...");
    (void)rsi_ble_set_advertise_data(kAdvertiseData, sizeof(kAdvertiseData));
    tool_app_worker_notify(app, "Set Advertise Data Success");

    result = rsi_ble_set_scan_response_data(kScanResponseData, sizeof(kScanResponseData));
    if(result != 0) {
        tool_app_worker_notify(
            app, "Set Scan Response Data Failed, error code : %lx", static_cast<unsigned long>(result));
        return false;
    }
    tool_app_worker_notify(app, "Set Scan Response Data Success");

    result = rsi_ble_start_advertising();
    if(result != 0) {
        tool_app_worker_notify(app, "Failed to start advertising, error code : %lx", static_cast<unsigned long>(result));
        return false;
    }
    tool_app_worker_notify(app, "Start advertising ...");
    return true;
}

void ble_ibeacon_app_on_connected(BLETiBeaconApp* app) {
    rsi_6byte_dev_address_to_ascii(app->str_remote_address, app->rsi_app_connected_device.dev_addr);
    const auto* text = reinterpret_cast<const char*>(app->str_remote_address);
    const int32_t status = rsi_bt_get_rssi(app->rsi_app_connected_device.dev_addr, &app->rsi_app_resp_rssi);
    // An RSSI failure still reports the connection, just without the RSSI.
    if(status != 0) {
        tool_app_worker_notify(app, "Connected to address : %s", text);
        tool_app_worker_notify(app, "Failed to get RSSI, error code : %lx", static_cast<unsigned long>(status));
        return;
    }
    tool_app_worker_notify(app, "Connected to address : %s RSSI : %d", text, app->rsi_app_resp_rssi);
}

// Advertising again until it works; a stop or exit ends the retries (the
// stop flag stays set for the loop).
void ble_ibeacon_app_on_disconnected(BLETiBeaconApp* app) {
    tool_app_worker_notify(app, "Disconnected");
    // The state is only informative; a failed read changes nothing.
    (void)rsi_ble_get_device_state(&app->rsi_app_resp_device_state);
    for(;;) {
        const int32_t status = rsi_ble_start_advertising();
        if(status == 0) break;
        tool_app_worker_notify(app, "Failed to start advertising, error code : %lx", static_cast<unsigned long>(status));
        const uint32_t flags = mivo_thread_flags_wait(
            BLETiBeaconFlagStop, MivoFlagWaitAny | MivoFlagNoClear, mivo_ms_to_ticks(kAdvertisingRetryMs));
        // A wait that times out returns MivoFlagError, and only then is advertising tried again. A
        // stop flag, left set by MivoFlagNoClear, or exit ends the loop, so the worker's own wait
        // still sees the stop.
        if(app->exit || !(flags & MivoFlagError)) return;
    }
    tool_app_worker_notify(app, "Start advertising ...");
}

int32_t ble_ibeacon_app_thread_callback(void* context) {
    auto* app = static_cast<BLETiBeaconApp*>(context);
    bool radio_up = false;
    // A failed setup leaves beaconing false, but the loop still runs, so a stop can end the worker
    // and release the NWP.
    const bool beaconing = ble_ibeacon_app_setup(app, &radio_up);
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Worker Start");
    while(!app->exit) {
        // The wait has no timeout, so an error here means the wait itself failed, and the check
        // turns that into a crash.
        const uint32_t flags = mivo_thread_flags_wait(kFlagsAll, MivoFlagWaitAny, MivoWaitForever);
        mivo_check(!(flags & MivoFlagError));
        if(beaconing && (flags & BLETiBeaconFlagConnected)) ble_ibeacon_app_on_connected(app);
        if(beaconing && (flags & BLETiBeaconFlagDisconnected)) ble_ibeacon_app_on_disconnected(app);
        // Stop is acted on only after any connect or disconnect raised with it.
        if(flags & BLETiBeaconFlagStop) break;
    }
    (void)tool_app_nwp_release(&radio_up);
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Worker Stop");
    return 0;
}

// Describes the tool to tool_app_run: its prompt, welcome text, start and stop hooks, and no
// subcommands.
constexpr ToolAppRow kRow = {
    .prompt = "ibeacon",
    .motd = ble_ibeacon_motd,
    .start = ble_ibeacon_app_start,
    .stop = ble_ibeacon_app_stop,
    .subcommands = {},
    .sequence = ToolAppSequenceShellFirst,
    .start_failed = nullptr,
};

} // namespace

void ble_ibeacon_motd(void* context) {
    (void)context;
    puts("\r\n+-------------------------------+\r");
    puts("| Welcome to BLE iBeacon shell! |\r");
    puts("+-------------------------------+\r\n\r");
    puts("This application emulates an iBeacon beacon named \"iBeaconZYN\" with the ability to connect to it\r");
}

void* ble_ibeacon_app_start(CliShell* shell) {
    // The instance is set before the worker exists, so a callback can find the app while thread is
    // still null, which raise treats as no worker.
    BLETiBeaconApp* app = tool_app_alloc<BLETiBeaconApp>(kTag, shell);
    ble_ibeacon_app_instance = app;
    app->exit = false;
    app->thread = tool_app_worker_start("BLEiBeaconAppWorker", ble_ibeacon_app_thread_callback, app);
    app->state = BLETiBeaconStateIdle;
    return app;
}

void ble_ibeacon_app_stop(void* app_handle) {
    tool_app_stop_begin(kTag, app_handle);
    auto* app = static_cast<BLETiBeaconApp*>(app_handle);
    // exit is set before the flag, so a worker in its advertising retry wait returns instead of
    // trying again.
    app->exit = true;
    mivo_thread_flags_set(mivo_thread_get_id(app->thread), BLETiBeaconFlagStop);
    tool_app_worker_stop(app);
    // The instance is cleared only after the worker has stopped and before the app is freed, so a
    // later callback finds null instead of the freed app.
    ble_ibeacon_app_instance = nullptr;
    tool_app_free(app);
}

void ble_ibeacon_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    tool_app_run(kRow, pipe);
}
