/*
 * Runs the BLE packet error rate test as a nested shell. Start brings up the network processor and
 * reads the device's address and name. The subcommands edit two persistent request structs, launch
 * a transmit or receive test, or end it. The state moves from Idle to Tx or Rx on a successful
 * start and back to Idle on stop, and the setters only act while Idle. During a test, a worker
 * thread polls the radio's PER counters every kStatsPeriodMs and prints the set that matches the
 * state. Teardown stops that worker before freeing the app and releasing the processor hold.
 */
#include "system/ble_per_test/ble_per_test.h"

#include "system/ble_tool/ble_tool.h"
#include "system/tool_app/tool_app.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "sl_si91x_radio.h"
#include "sl_utility.h"

#include <cstdarg>
#include <cstdio>

// Indexed by the user's phy_rate number 0..3. The value is what goes into phy_rate of both
// requests, so index 2 stores 4 and index 3 stores 8.
const BLEPerTestPhy ble_per_test_phy_rate[4] = {{"1Mbps", 1}, {"2Mbps", 2}, {"125Kbps", 4}, {"500Kbps", 8}};
// Indexed by the payload_type argument 0..7. Each value equals its index, so the table only adds a
// name.
const BLEPerTestPayloadType ble_per_test_payload_type[8] = {{"PRBS9", 0}, {"Four Ones Four Zeros", 1},
    {"Alt Ones and Zeros", 2}, {"PRBS15", 3}, {"All Ones", 4}, {"All Zeros", 5}, {"Four Zeros Four Ones", 6},
    {"Alt Zero Alt One", 7}};
// Row 0, value 0 (burst), is the only transmit mode for which tx starts the statistics worker.
const BLEPerTestTransmitMode ble_per_test_transmit_mode[3] = {{"burst", 0}, {"continuous", 1}, {"cw", 2}};
// Value equals index. It goes only into the transmit request's freq_hop_en.
const BLEPerTestHoppingMode ble_per_test_hopping_mode[3] = {
    {"no_hopping", 0}, {"fixed_hopping", 1}, {"random_hopping", 2}};

namespace {

constexpr const char* kTag = TOOL_TAG_BLE_PER_TEST;
constexpr const char* kName = "BLE_PERIPHERAL";
// Pause between statistics reads, which gives about two prints a second.
constexpr uint32_t kStatsPeriodMs = 500;
// Top of the tx_power range, and also the one value above 10 that tx_power accepts.
constexpr uint8_t kMaxPowerIndex = 127;

constexpr sl_wifi_device_configuration_t kConfiguration =
    ble_tool_configuration(SL_WIFI_SYSTEM_WLAN_BLE_MODE, 0x80000000u, 0x1);

constexpr uint8_t kAccessAddress[4] = {0x29, 0x41, 0x76, 0x71}; // 0x71764129

// Copied into app->rsi_ble_per_tx at each start, and the setters edit that copy. pkt_len is low
// byte first, so {32, 0} means 32 bytes. phy_rate 2 is the 2Mbps row, and tx_power 127 equals
// kMaxPowerIndex.
constexpr rsi_ble_per_transmit_t kTransmitDefaults = {
    .cmd_ix = RSI_BLE_PER_TRANSMIT_CMD,
    .transmit_enable = 1,
    .access_addr = {kAccessAddress[0], kAccessAddress[1], kAccessAddress[2], kAccessAddress[3]},
    .phy_rate = 2,
    .rx_chnl_num = 10,
    .tx_chnl_num = 10,
    .scrambler_seed = 0,
    .le_chnl_type = 1,
    .freq_hop_en = 0,
    .ant_sel = 2,
    .pll_mode = 0,
    .rf_type = 1,
    .rf_chain = 2,
    .pkt_len = {32, 0},
    .payload_type = 0,
    .tx_power = 127,
    .transmit_mode = 0,
    .inter_pkt_gap = 0,
    .num_pkts = {0, 0, 0, 0},
};

// Copied into app->rsi_ble_per_rx at start. It shares the access address, channel 10 and phy_rate
// 2 with the transmit defaults, so a transmitter and receiver built from these defaults match
// until a setter changes one.
constexpr rsi_ble_per_receive_t kReceiveDefaults = {
    .cmd_ix = RSI_BLE_PER_RECEIVE_CMD,
    .receive_enable = 1,
    .access_addr = {kAccessAddress[0], kAccessAddress[1], kAccessAddress[2], kAccessAddress[3]},
    .phy_rate = 2,
    .rx_chnl_num = 10,
    .tx_chnl_num = 10,
    .scrambler_seed = 0,
    .le_chnl_type = 1,
    .freq_hop_en = 0,
    .ant_sel = 2,
    .pll_mode = 0,
    .rf_type = 1,
    .rf_chain = 2,
    .ext_data_len_indication = 1,
    .loop_back_mode = 0,
    .duty_cycling_en = 0,
};

// Assembles four bytes little-endian, b[0] lowest, for printing with %lX. For example {0x01, 0x02,
// 0x03, 0x04} gives 0x04030201.
unsigned long access_address(const uint8_t* b) {
    return static_cast<unsigned long>(b[0]) | static_cast<unsigned long>(b[1]) << 8 |
           static_cast<unsigned long>(b[2]) << 16 | static_cast<unsigned long>(b[3]) << 24;
}

// The worker formats into a string of its own.
__attribute__((format(printf, 3, 4))) void ble_per_test_app_worker_print(
    BLEPerTestApp* app, MivoString* line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)tool_app_worker_notify_v(app->shell, line, &app->exit, format, args);
    va_end(args);
}

// Worker body. Each pass reads the radio's PER counters into app->per_stats, prints the Tx or Rx
// set for the current state, then sleeps kStatsPeriodMs, until app->exit is set. One line string
// is reused for every print and freed when the loop ends.
int32_t ble_per_test_app_thread_callback(void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    MivoString* line = mivo_string_alloc();
    while(!app->exit) {
        (void)rsi_bt_per_stats(RSI_BT_PER_STATS_READ, &app->per_stats);
        const rsi_bt_per_stats_t& s = app->per_stats;
        // The state is re-read every pass. While Idle nothing is printed, but polling continues
        // until exit.
        if(app->state == BLEPerTestStateTx) {
            ble_per_test_app_worker_print(app, line, "Tx Stats\r\ntx_dones: %d", s.tx_dones);
        } else if(app->state == BLEPerTestStateRx) {
            ble_per_test_app_worker_print(app, line, "Rx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: %d",
                                          s.crc_fail_cnt, s.crc_pass_cnt, s.rssi);
        }
        mivo_delay_ms(kStatsPeriodMs);
    }
    mivo_string_free(line);
    return 0;
}

void ble_per_test_app_show_status_start(BLEPerTestApp* app) {
    // Cleared before the thread starts, so a true left over from an earlier stop cannot end the
    // new worker at once.
    app->exit = false;
    // The handle is kept so that show_status_stop can tell whether a worker exists.
    app->thread = tool_app_worker_start("BLEPerTestShowStatus", ble_per_test_app_thread_callback, app);
}

// Also from `stop` while the shell waits for it: a print the worker is
// blocked in is taken back.
void ble_per_test_app_show_status_stop(BLEPerTestApp* app) {
    // With no worker handle held there is nothing to stop.
    if(!app->thread) return;
    tool_app_worker_stop(app);
}

// Only from Idle. Sends the stored transmit request with enable set, and on success moves to Tx
// and prints every field that was sent.
void ble_per_test_tx_cmd(PipeSide*, MivoString*, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    if(app->state != BLEPerTestStateIdle) {
        printf("\033[31mInvalid state\r\n\033[0m");
        return;
    }
    rsi_ble_per_transmit_t& t = app->rsi_ble_per_tx;
    // Re-armed on each run, because stop clears this same field to end the test.
    t.transmit_enable = 1;
    const int32_t status = rsi_ble_per_transmit(&t);
    if(status != 0) {
        printf("\033[31mFailed to start BLE PER TX test, error code: 0x%08lX\033[0m", static_cast<unsigned long>(status));
        return;
    }
    // The state changes only after the radio accepts the request, so a failed start leaves the
    // tool Idle.
    app->state = BLEPerTestStateTx;
    // Counters are polled only in burst mode (transmit_mode 0). Continuous and cw tests run
    // without the stats worker.
    if(t.transmit_mode == 0) ble_per_test_app_show_status_start(app);
    // pkt_len is rebuilt low byte first, so {32, 0} prints 32.
    printf("BLE PER test Tx started\r\ncmd id: 0x%X\r\nenable: %d\r\naccess_addr: 0x%lX\r\npkt_len: %d\r\n"
           "phy_rate: %d\r\nrx_chnl_num: %d\r\ntx_chnl_num: %d\r\nscrambler_seed: %d\r\npayload_type: %d\r\n"
           "le_chnl_type: %d\r\ntx_power: %d\r\ntransmit_mode: %d\r\nfreq_hop_en: %d\r\nant_sel: %d\r\n"
           "inter_pkt_gap: %d\r\npll_mode: %d\r\nrf_type: %d\r\nrf_chain: %d\r\n",
           t.cmd_ix, t.transmit_enable, access_address(t.access_addr), t.pkt_len[0] | t.pkt_len[1] << 8, t.phy_rate,
           t.rx_chnl_num, t.tx_chnl_num, t.scrambler_seed, t.payload_type, t.le_chnl_type, t.tx_power,
           t.transmit_mode, t.freq_hop_en, t.ant_sel, t.inter_pkt_gap, t.pll_mode, t.rf_type, t.rf_chain);
}

// Same pattern as tx, using the receive request. Here the worker always starts and prints CRC fail
// and pass counts and RSSI.
void ble_per_test_rx_cmd(PipeSide*, MivoString*, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    if(app->state != BLEPerTestStateIdle) {
        printf("\033[31mInvalid state\r\n\033[0m");
        return;
    }
    rsi_ble_per_receive_t& r = app->rsi_ble_per_rx;
    r.receive_enable = 1;
    const int32_t status = rsi_ble_per_receive(&r);
    if(status != 0) {
        printf("\033[31mFailed to start BLE PER RX test, error code: 0x%08lX\r\n\033[0m",
               static_cast<unsigned long>(status));
        return;
    }
    app->state = BLEPerTestStateRx;
    ble_per_test_app_show_status_start(app);
    printf("BLE PER test Rx started\r\ncmd id: 0x%X\r\nenable: %d\r\naccess_addr: 0x%lX\r\n"
           "ext_data_len_indication: %d\r\nphy_rate: %d\r\nrx_chnl_num: %d\r\ntx_chnl_num: %d\r\n"
           "scrambler_seed: %d\r\nle_chnl_type: %d\r\nloop_back_mode: %d\r\nfreq_hop_en: %d\r\nant_sel: %d\r\n"
           "duty_cycling_en: %d\r\npll_mode: %d\r\nrf_type: %d\r\nrf_chain: %d\r\n",
           r.cmd_ix, r.receive_enable, access_address(r.access_addr), r.ext_data_len_indication, r.phy_rate,
           r.rx_chnl_num, r.tx_chnl_num, r.scrambler_seed, r.le_chnl_type, r.loop_back_mode, r.freq_hop_en,
           r.ant_sel, r.duty_cycling_en, r.pll_mode, r.rf_type, r.rf_chain);
}

// Ends whichever test runs. The worker stops first, then the same request is resent with its
// enable cleared.
void ble_per_test_stop_cmd(PipeSide*, MivoString*, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    if(app->state == BLEPerTestStateTx) {
        ble_per_test_app_show_status_stop(app);
        app->rsi_ble_per_tx.transmit_enable = 0;
        const int32_t status = rsi_ble_per_transmit(&app->rsi_ble_per_tx);
        if(status != 0) {
            printf("\033[31mFailed to stop BLE PER TX test, error code: 0x%08lX\r\n\033[0m",
                   static_cast<unsigned long>(status));
        } else {
            puts("BLE PER test Tx stopped\r");
        }
    } else if(app->state == BLEPerTestStateRx) {
        ble_per_test_app_show_status_stop(app);
        app->rsi_ble_per_rx.receive_enable = 0;
        const int32_t status = rsi_ble_per_receive(&app->rsi_ble_per_rx);
        if(status != 0) {
            printf("\033[31mFailed to stop BLE PER RX test, error code: 0x%08lX\r\n\033[0m",
                   static_cast<unsigned long>(status));
        } else {
            puts("BLE PER test Rx stopped\r");
        }
    } else {
        // With no test running, nothing is sent and the state is left unchanged.
        puts("Invalid state\r");
        return;
    }
    // Idle is set whether or not the radio reported success, so the setters, tx and rx accept
    // commands again.
    app->state = BLEPerTestStateIdle;
}

// The setters: the guard's bounds, then the value into the requests.
constexpr const char* kChannelUsage = "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
constexpr const char* kPhyRateUsage = "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps";
constexpr const char* kPayloadLengthUsage = "Usage: payload_len <1..255>\r\n  Payload length";
constexpr const char* kPayloadTypeUsage =
    "Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, 2: 10101010, 3: PRBS15, "
    "4: 11111111, 5: 00000000, 6: 00001111, 7: 01010101";
constexpr const char* kModeUsage = "Usage: mode <0..3>\r\n  Transmit mode\r\n  0: Burst, 1: Continuous 2: Cw";
constexpr const char* kHoppingUsage =
    "Usage: hopping <0..2>\r\n  Frequency hopping\r\n  0: No hopping, 1: Fixed Hopping, 2: Random Hopping";
constexpr const char* kTxPowerUsage = "Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  1..10: 1dBm..10dBm, "
                                      "127: Max Power Supported by Country region";

// The setter's number, within [min, max] and only while no test runs.
bool ble_per_test_setter_arg(BLEPerTestApp* app, MivoString* args, uint8_t min, uint8_t max, const char* usage,
                             uint8_t* value) {
    // The guard refuses unless the state is Idle and the argument parses within [min, max]. Its
    // verdict goes to ble_tool_usage_unless together with this command's usage text.
    return ble_tool_usage_unless(
        ble_per_test_generic_command_guard(app, args, BLEPerTestStateIdle, min, max, value), usage);
}

void ble_per_test_channel_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    uint8_t channel = 0;
    if(!ble_per_test_setter_arg(app, args, 0, 39, kChannelUsage, &channel)) return;
    // The channel goes into both directions of both requests, so the next tx or rx uses it.
    // Channels 0..39 correspond to 2402..2480 MHz.
    app->rsi_ble_per_tx.tx_chnl_num = app->rsi_ble_per_tx.rx_chnl_num = channel;
    app->rsi_ble_per_rx.tx_chnl_num = app->rsi_ble_per_rx.rx_chnl_num = channel;
    printf("BLE channel set to %d", channel);
}

void ble_per_test_phy_rate_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    uint8_t index = 0;
    if(!ble_per_test_setter_arg(app, args, 0, 3, kPhyRateUsage, &index)) return;
    // Stores the table value, not the index. For example, phy_rate 3 stores 8 in both requests.
    app->rsi_ble_per_tx.phy_rate = app->rsi_ble_per_rx.phy_rate = ble_per_test_phy_rate[index].value;
    printf("PHY rate set to %d", index);
}

void ble_per_test_payload_len_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    uint8_t length = 0;
    if(!ble_per_test_setter_arg(app, args, 1, 255, kPayloadLengthUsage, &length)) return;
    // Only the low byte is written. The range 1..255 fits it, and the high byte keeps its default
    // of 0.
    app->rsi_ble_per_tx.pkt_len[0] = length;
    printf("Payload length set to %d", length);
}

void ble_per_test_payload_type_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    uint8_t index = 0;
    if(!ble_per_test_setter_arg(app, args, 0, 7, kPayloadTypeUsage, &index)) return;
    // Only the transmit request gets the payload type.
    app->rsi_ble_per_tx.payload_type = ble_per_test_payload_type[index].value;
    printf("Payload type set to %d", index);
}

void ble_per_test_mode_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    uint8_t index = 0;
    if(!ble_per_test_setter_arg(app, args, 0, 2, kModeUsage, &index)) return;
    // The index 0..2 selects a row of ble_per_test_transmit_mode. Only row 0 makes tx start the
    // stats worker.
    app->rsi_ble_per_tx.transmit_mode = ble_per_test_transmit_mode[index].value;
    printf("Transmit mode set to %d", index);
}

void ble_per_test_hopping_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    uint8_t index = 0;
    if(!ble_per_test_setter_arg(app, args, 0, 2, kHoppingUsage, &index)) return;
    app->rsi_ble_per_tx.freq_hop_en = ble_per_test_hopping_mode[index].value;
    printf("Hopping set to %d\r\n", index);
}

void ble_per_test_tx_power_cmd(PipeSide*, MivoString* args, void* context) {
    auto* app = static_cast<BLEPerTestApp*>(context);
    uint8_t power = 0;
    // The guard admits 1..127. The check below narrows that to 1..10 or exactly 127.
    if(!ble_per_test_setter_arg(app, args, 1, kMaxPowerIndex, kTxPowerUsage, &power)) return;
    // For example, 50 passes the guard but falls in 11..126, so the usage is printed and tx_power
    // is left unchanged. Values 10 and 127 are stored.
    if(power > 10 && power < kMaxPowerIndex) {
        printf("%s", kTxPowerUsage);
        return;
    }
    app->rsi_ble_per_tx.tx_power = power;
    printf("Tx power set to %d", power);
}

// Subcommand names the shell dispatches, each called with the app as context.
constexpr ToolAppSubcommand kSubcommands[] = {
    {"tx", ble_per_test_tx_cmd},
    {"rx", ble_per_test_rx_cmd},
    {"stop", ble_per_test_stop_cmd},
    {"channel", ble_per_test_channel_cmd},
    {"phy_rate", ble_per_test_phy_rate_cmd},
    {"payload_len", ble_per_test_payload_len_cmd},
    {"payload_type", ble_per_test_payload_type_cmd},
    {"mode", ble_per_test_mode_cmd},
    {"hopping", ble_per_test_hopping_cmd},
    {"tx_power", ble_per_test_tx_power_cmd},
};

// Prompt, banner, lifecycle functions and subcommand table that tool_app_run drives. There is no
// start_failed handler.
constexpr ToolAppRow kRow = {
    .prompt = "ble_per",
    .motd = ble_per_test_motd,
    .start = ble_per_test_app_start,
    .stop = ble_per_test_app_stop,
    .subcommands = kSubcommands,
    .sequence = ToolAppSequenceShellFirst,
    .start_failed = nullptr,
};

// Steps 1 to 6 of the start; false after the first failure, its line printed.
bool ble_per_test_app_bring_up(BLEPerTestApp* app) {
    // holds_nwp records whether this tool took the processor hold, so that stop releases only a
    // hold it owns.
    sl_status_t status = tool_app_nwp_hold(&kConfiguration, &app->holds_nwp);
    if(status != SL_STATUS_OK) {
        tool_app_notify(app, "Wireless initialization failed, error code: 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    tool_app_notify(app, "Wireless Initialization Success");

    // Fixes the region to US in 2.4 GHz client mode. Like every step here, a failure aborts the
    // start with its own line.
    status = sl_si91x_set_device_region(SL_WIFI_CLIENT_MODE, SL_WIFI_BAND_MODE_2_4GHZ, SL_WIFI_REGION_US);
    if(status != SL_STATUS_OK) {
        tool_app_notify(app, "Failed to set region, error code: 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    tool_app_notify(app, "Set Region Success");

    status = sl_si91x_disable_radio();
    if(status != SL_STATUS_OK) {
        tool_app_notify(app, "Failed to disable WLAN radio, error code: 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    tool_app_notify(app, "Disable WLAN radio success");

    sl_wifi_firmware_version_t version{};
    status = sl_wifi_get_firmware_version(&version);
    if(status != SL_STATUS_OK) {
        tool_app_notify(
            app, "Failed to fetch firmware version, error code: 0x%08lX", static_cast<unsigned long>(status));
        return false;
    }
    // Printed twice: to the console by print_firmware_version and to the shell by tool_app_notify.
    print_firmware_version(&version);
    tool_app_notify(app, BLE_TOOL_VERSION_FORMAT, BLE_TOOL_VERSION_ARGS(version));

    int32_t result = rsi_bt_get_local_device_address(app->rsi_app_resp_get_dev_addr);
    if(result != 0) {
        tool_app_notify(
            app, "Failed to get local device address, error code: 0x%08lX", static_cast<unsigned long>(result));
        return false;
    }
    // Zeroed buffer that receives the ASCII form of the six-byte address plus its terminator.
    uint8_t text[18] = {};
    rsi_6byte_dev_address_to_ascii(text, app->rsi_app_resp_get_dev_addr);
    tool_app_notify(app, "Local device address : %s", reinterpret_cast<const char*>(text));

    // Sets the name, then reads it back, so the printed name is the one the stack reports.
    result = rsi_bt_set_local_name(reinterpret_cast<const uint8_t*>(kName));
    if(result != 0) {
        tool_app_notify(app, "Failed to set local name, error code: 0x%08lX", static_cast<unsigned long>(result));
        return false;
    }
    result = rsi_bt_get_local_name(&app->rsi_app_resp_get_local_name);
    if(result != 0) {
        tool_app_notify(app, "Failed to get local name, error code: 0x%08lX", static_cast<unsigned long>(result));
        return false;
    }
    tool_app_notify(app, "Local name set to: %s", reinterpret_cast<const char*>(app->rsi_app_resp_get_local_name.name));
    tool_app_notify(app, "start_app: 1");
    return true;
}

} // namespace

// Public wrapper that applies the shared guard to this app's state.
bool ble_per_test_generic_command_guard(
    BLEPerTestApp* app, MivoString* args, BLEPerTestState expected_state, uint8_t min_arg, uint8_t max_arg,
    uint8_t* result) {
    return tool_app_generic_command_guard(app->state, args, expected_state, min_arg, max_arg, result);
}

void ble_per_test_motd(void* context) {
    (void)context;
    puts("\r\n+---------------------------+\r");
    puts("| Welcome to BLE PER shell! |\r");
    puts("+---------------------------+\r\n\r");
    puts("Tests the BLE PER peripheral role.\r");
    puts("docs/tools/ble_per_test.md\r");
}

// Seeds both requests from the defaults before bring-up. On any failed step it notifies, tears
// down through ble_per_test_app_stop and returns nullptr instead of the app.
void* ble_per_test_app_start(CliShell* shell) {
    BLEPerTestApp* app = tool_app_alloc<BLEPerTestApp>(kTag, shell);
    app->rsi_ble_per_tx = kTransmitDefaults;
    app->rsi_ble_per_rx = kReceiveDefaults;
    if(!ble_per_test_app_bring_up(app)) {
        tool_app_notify(app, "Failed to start BLE PER test");
        ble_per_test_app_stop(app);
        return nullptr;
    }
    return app;
}

void ble_per_test_app_stop(void* app_handle) {
    tool_app_stop_begin(kTag, app_handle);
    auto* app = static_cast<BLEPerTestApp*>(app_handle);
    ble_per_test_app_show_status_stop(app);
    // Copied out because app is freed on the next line, and the release acts on this copy.
    bool held = app->holds_nwp;
    tool_app_free(app);
    // A start refused for a processor held by another leaves it untouched.
    const sl_status_t status = tool_app_nwp_release(&held);
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Wi-Fi deinit status: 0x%08lX", static_cast<unsigned long>(status));
}

void ble_per_test_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    // args and context are unused. kRow alone defines the shell that tool_app_run opens on the
    // pipe.
    tool_app_run(kRow, pipe);
}
