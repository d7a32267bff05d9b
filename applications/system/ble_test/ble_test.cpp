/*
 * Runs the BLE direct test mode as a nested shell: transmit or receive on one channel with a
 * chosen PHY and payload, ended by stop, which reports the receiver's packet count. Setters write
 * channel, PHY value, payload length and payload type into the app while Idle. tx and rx read
 * those fields, and stop returns the state to Idle. Start takes the network processor and reports
 * the firmware version and device address. A failed hold or address read tears the app down.
 */
#include "system/ble_test/ble_test.h"

#include "system/ble_tool/ble_tool.h"
#include "system/tool_app/tool_app.h"

#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"

#include <cstdio>

// Indexed by phy_rate 0..3. Its values 1..4 are what the test-mode calls receive, and phy_name
// maps them back to a name.
const BLETestPhy ble_test_phy_rate[4] = {{"1Mbps", 1}, {"2Mbps", 2}, {"125Kbps", 3}, {"500Kbps", 4}};
const BLETestPayloadType ble_test_payload_type[8] = {{"PRBS9", 0}, {"Four Ones Four Zeros", 1},
    {"Alt Ones and Zeros", 2}, {"PRBS15", 3}, {"All Ones", 4}, {"All Zeros", 5}, {"Four Zeros Four Ones", 6},
    {"Alt Zero Alt One", 7}};

namespace {

constexpr const char* kTag = TOOL_TAG_BLE_TEST;

constexpr sl_wifi_device_configuration_t kConfiguration =
    ble_tool_configuration(SL_WIFI_SYSTEM_BLE_MODE, 0x80000004u, 0x1);

// Channel 16 is 2434 MHz according to frequency_mhz.
constexpr uint8_t kDefaultChannel = 16;
constexpr uint8_t kDefaultPhy = 1;
constexpr uint8_t kDefaultPayloadLength = 32;

// Steps of 2 MHz from 2402: channel 0 gives 2402 and channel 39 gives 2480.
unsigned frequency_mhz(uint8_t channel) {
    return 2402u + 2u * channel;
}

// Reverse lookup from a stored PHY value to its name. For example, 1 gives "1Mbps", and a value
// missing from the table gives "".
const char* phy_name(uint8_t phy) {
    for(const BLETestPhy& row : ble_test_phy_rate) {
        if(row.value == phy) return row.name;
    }
    return "";
}

void ble_test_tx_cmd(PipeSide*, MivoString*, void* context) {
    auto* app = static_cast<BLETestApp*>(context);
    if(app->state != BLETestStateIdle) {
        printf("\033[31mInvalid state\033[0m");
        return;
    }
    app->state = BLETestStateTx;
    if(rsi_ble_tx_test_mode(app->channel, app->phy, app->payload_len, app->payload_type) != 0) {
        printf("\033[31mFailed to start Tx test mode\033[0m");
        return;
    }
    // payload_type indexes the name table directly. Its setter limits it to 0..7, and start sets
    // it to 0.
    printf("Tx test mode started. Channel:%dMhz, Phy:%s, Payload_len:%d, Payload_type:%s", frequency_mhz(app->channel),
           phy_name(app->phy), app->payload_len, ble_test_payload_type[app->payload_type].name);
}

void ble_test_rx_cmd(PipeSide*, MivoString*, void* context) {
    auto* app = static_cast<BLETestApp*>(context);
    if(app->state != BLETestStateIdle) {
        printf("\033[31mInvalid state\033[0m");
        return;
    }
    app->state = BLETestStateRx;
    // Receive takes only channel and PHY.
    if(rsi_ble_rx_test_mode(app->channel, app->phy, 0) != 0) {
        printf("\033[31mFailed to start Rx test mode\033[0m");
        return;
    }
    printf("Rx test mode started. Channel:%dMhz, Phy:%s", frequency_mhz(app->channel), phy_name(app->phy));
}

void ble_test_stop_cmd(PipeSide*, MivoString*, void* context) {
    auto* app = static_cast<BLETestApp*>(context);
    if(app->state == BLETestStateIdle) {
        printf("\033[31mInvalid state\033[0m");
        return;
    }
    // Filled in by the end-test call and printed only when a receive test ends.
    uint16_t packets = 0;
    if(rsi_ble_end_test_mode(&packets) != 0) {
        printf("\033[31mFailed to stop test mode\033[0m");
    } else if(app->state == BLETestStateTx) {
        printf("Tx mode stopped");
    } else {
        printf("Rx mode stopped, number of packets: %d", packets);
    }
    // Idle is restored even when the end command fails.
    app->state = BLETestStateIdle;
}

constexpr const char* kChannelUsage = "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
constexpr const char* kPhyRateUsage = "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps";
constexpr const char* kPayloadLengthUsage = "Usage: payload_len <1..251>\r\n  Payload length";
constexpr const char* kPayloadTypeUsage =
    "Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, 2: 10101010, 3: PRBS15, "
    "4: 11111111, 5: 00000000, 6: 00001111, 7: 01010101";

// The setters print nothing when they take the value.
bool ble_test_setter_arg(BLETestApp* app, MivoString* args, uint8_t min, uint8_t max, const char* usage,
                         uint8_t* value) {
    // Accepts only while Idle and within [min, max]. The channel, length and type setters pass an
    // app field as the destination, so a valid value lands there directly.
    return ble_tool_usage_unless(ble_test_generic_command_guard(app, args, BLETestStateIdle, min, max, value), usage);
}

void ble_test_channel_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLETestApp*>(context);
    (void)ble_test_setter_arg(app, args, 0, 39, kChannelUsage, &app->channel);
}

void ble_test_phy_rate_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLETestApp*>(context);
    uint8_t index = 0;
    // Maps the index to the radio value, so 2 stores 3.
    if(ble_test_setter_arg(app, args, 0, 3, kPhyRateUsage, &index)) app->phy = ble_test_phy_rate[index].value;
}

void ble_test_payload_len_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLETestApp*>(context);
    (void)ble_test_setter_arg(app, args, 1, 251, kPayloadLengthUsage, &app->payload_len);
}

void ble_test_payload_type_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLETestApp*>(context);
    (void)ble_test_setter_arg(app, args, 0, 7, kPayloadTypeUsage, &app->payload_type);
}

constexpr ToolAppSubcommand kSubcommands[] = {
    {"tx", ble_test_tx_cmd},
    {"rx", ble_test_rx_cmd},
    {"stop", ble_test_stop_cmd},
    {"channel", ble_test_channel_cmd},
    {"phy_rate", ble_test_phy_rate_cmd},
    {"payload_len", ble_test_payload_len_cmd},
    {"payload_type", ble_test_payload_type_cmd},
};

// Prompt, banner, lifecycle functions and subcommand table for tool_app_run.
constexpr ToolAppRow kRow = {
    .prompt = "ble_per",
    .motd = ble_test_motd,
    .start = ble_test_app_start,
    .stop = ble_test_app_stop,
    .subcommands = kSubcommands,
    .sequence = ToolAppSequenceShellFirst,
    .start_failed = nullptr,
};

} // namespace

bool ble_test_generic_command_guard(
    BLETestApp* app, MivoString* args, BLETestState expected_state, uint8_t min_arg, uint8_t max_arg, uint8_t* result) {
    return tool_app_generic_command_guard(app->state, args, expected_state, min_arg, max_arg, result);
}

void ble_test_motd(void* context) {
    (void)context;
    puts("\r\n+----------------------------+\r");
    puts("| Welcome to BLE Test shell! |\r");
    puts("+----------------------------+\r\n\r");
    puts("Tests the BLE GAP peripheral role.\r");
}

void* ble_test_app_start(CliShell* shell) {
    // Defaults are set right after allocation, so tx and rx have usable values before any setter
    // runs.
    BLETestApp* app = tool_app_alloc<BLETestApp>(kTag, shell);
    app->channel = kDefaultChannel;
    app->phy = kDefaultPhy;
    app->payload_len = kDefaultPayloadLength;
    app->payload_type = 0;

    // holds_nwp records whether this tool took the hold, and stop uses it to decide what to
    // release.
    const sl_status_t status = tool_app_nwp_hold(&kConfiguration, &app->holds_nwp);
    if(status != SL_STATUS_OK) {
        tool_app_notify(app, "Wi-Fi Initialization Failed, Error Code : 0x%lX", static_cast<unsigned long>(status));
        ble_test_app_stop(app);
        return nullptr;
    }
    tool_app_notify(app, "Wi-Fi initialization is successful");

    // A version read failure is only reported, and start continues.
    const sl_status_t version = sl_wifi_get_firmware_version(&app->fw_version);
    if(version != SL_STATUS_OK) {
        tool_app_notify(app, "Firmware version Failed, Error Code : 0x%lX", static_cast<unsigned long>(version));
    } else {
        tool_app_notify(app, BLE_TOOL_VERSION_FORMAT, BLE_TOOL_VERSION_ARGS(app->fw_version));
    }

    const int32_t address = rsi_bt_get_local_device_address(app->rsi_app_resp_get_dev_addr);
    // An address failure is fatal: stop releases the hold and the shell gets nullptr.
    if(address != 0) {
        tool_app_notify(app, "Get local device address failed = %lx", static_cast<unsigned long>(address));
        ble_test_app_stop(app);
        return nullptr;
    }
    // The text form is kept in local_dev_addr and shown in the notice below.
    rsi_6byte_dev_address_to_ascii(app->local_dev_addr, app->rsi_app_resp_get_dev_addr);
    tool_app_notify(app, "Local device address %s", reinterpret_cast<const char*>(app->local_dev_addr));
    return app;
}

void ble_test_app_stop(void* app_handle) {
    tool_app_stop_begin(kTag, app_handle);
    auto* app = static_cast<BLETestApp*>(app_handle);
    // Copied out because app is freed on the next line.
    bool held = app->holds_nwp;
    tool_app_free(app);
    (void)tool_app_nwp_release(&held);
}

void ble_test_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    // args and context are unused. kRow defines the shell that tool_app_run opens on the pipe.
    tool_app_run(kRow, pipe);
}
