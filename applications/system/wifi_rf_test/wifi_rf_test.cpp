/*
 * Runs the interactive Wi-Fi RF test shell through `tool_app_run`, whose subcommands work on one
 * `WifiRfTestApp` record. Start takes the network processor in a transmit-test configuration,
 * registers the statistics callback and sets the antenna. The `set_*` commands edit the record's
 * transmit request while idle, and `tx_start` sends it. `rx` starts a statistics report: the SDK
 * callback adds each report to the record under `lock`, and a worker thread polls it, prints new
 * text and ends the run after the chosen number of reports. `state` decides which stop calls each
 * transition and the final stop make.
 */
#include "system/wifi_rf_test/wifi_rf_test.h"

#include "system/wifi_calibration/wifi_calibration.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "toolbox/strint.h"

#include "sl_net.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Builds at compile time a table of the 21 shared rate rows, four alias names and a null-named end
// row, 26 entries in all. The aliases reuse existing codes: 139 is 0x8B, the "6" row, and 256 is
// 0x100, the "MCS0" row.
constexpr auto make_rate_options() {
    constexpr ToolAppOption kMore[] = {
        {"802.11b_1", 0}, {"802.11b_5.5", 4}, {"802.11g", 139}, {"802.11n", 256}};
    std::array<ToolAppOption, kWifiRateRows.size() + std::size(kMore) + 1> table{};
    size_t n = 0;
    for(const ToolAppOption& row : kWifiRateRows) table[n++] = row;
    for(const ToolAppOption& row : kMore) table[n++] = row;
    // The table ends with a null name, like the mode table below.
    table[n] = {nullptr, 0};
    return table;
}

constexpr auto wifi_rf_test_rate_options = make_rate_options();

// The values are the request's mode codes; `tx_start` treats 0 as burst and sends any other mode
// after a short continuous run.
constexpr ToolAppOption wifi_rf_test_mode_options[] = {
    {"burst", 0}, {"continuous", 1}, {"cw", 2}, {"cw_low", 3}, {"cw_high", 4}, {nullptr, 0},
};

constexpr uint16_t kModeBurst = 0;
constexpr uint16_t kModeContinuous = 1;
constexpr uint16_t kDefaultReports = 10;
// Length of the continuous run `tx_start` makes before any non-burst mode.
constexpr uint32_t kBurstMs = 200;
constexpr uint32_t kWorkerPollMs = 10;
constexpr uint8_t kChannel14 = 14;

const char* const kNote =
    "NOTE: Receive stats testing should be done in a controlled environment (RF shield box or chamber).";

// Widens a status for the `%lx` conversions used in the messages.
unsigned long hex(sl_status_t status) {
    return static_cast<unsigned long>(status);
}

// Names the shell's subcommands and the handler `tool_app_run` calls for each.
const ToolAppSubcommand kSubcommands[] = {
    {"rx", wifi_rf_test_rx_command},
    {"tx_start", wifi_rf_test_tx_start_command},
    {"tx_stop", wifi_rf_test_tx_stop_command},
    {"set_power", wifi_rf_test_set_power_command},
    {"set_channel", wifi_rf_test_set_channel_command},
    {"set_mode", wifi_rf_test_set_mode_command},
    {"set_rate", wifi_rf_test_set_rate_command},
};

// Gives `tool_app_run` the shell's welcome, start and stop functions along with the subcommands.
const ToolAppRow kRow = {
    "wifi_rf_test", wifi_rf_test_motd, wifi_rf_test_app_start, wifi_rf_test_app_stop, kSubcommands,
    ToolAppSequenceShellFirst, nullptr,
};

// The counters of a receive run, back to their start.
void reset_run(WifiRfTestApp* app) {
    // Taken under the lock because the SDK callback and the worker read and write these same
    // fields.
    mivo_mutex_acquire(app->lock, MivoWaitForever);
    app->stats_count = 0;
    app->callback_status = SL_STATUS_OK;
    app->total_crc_pass = 0;
    app->total_crc_fail = 0;
    app->pass_avg = 0;
    app->fail_avg = 0;
    app->msg_send = false;
    mivo_mutex_release(app->lock);
}

// Ends the receive run's worker (it may be blocked in a print).
void end_worker(WifiRfTestApp* app) {
    tool_app_worker_stop(app);
}

// Reports the failure, then runs the full stop on the partly started app and returns null as the
// start's result. By then the lock and stats string exist, so the stop can free them.
__attribute__((format(printf, 2, 3))) void* fail_start(WifiRfTestApp* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tool_app_notify_v(app->shell, app->msg, format, args);
    va_end(args);
    wifi_rf_test_app_stop(app);
    return nullptr;
}

} // namespace

// The request every app start copies: power 127, rate code 139 (the "6" row), 100-byte length,
// burst mode on channel 1.
const sl_si91x_request_tx_test_info_t tx_test_info_default = [] {
    sl_si91x_request_tx_test_info_t info{};
    info.enable = 1;
    info.power = 127;
    info.rate = 139;
    info.length = 100;
    info.mode = kModeBurst;
    info.channel = 1;
    return info;
}();

// Transmit-test operation on 2.4 GHz in the world-domain region, given as a positional aggregate
// in the configuration's field order.
const sl_wifi_device_configuration_t wifi_rf_test_configuration = {
    0x31,
    nullptr,
    SL_WIFI_BAND_MODE_2_4GHZ,
    SL_WIFI_REGION_WORLD_DOMAIN,
    {SL_WIFI_TRANSMIT_TEST_MODE, SL_WIFI_SYSTEM_WLAN_MODE, 0x81, 0x80000004, 0x80000000, 0x20000000, 0x40000000,
        0x80000000, 0, 0, 1},
    {0, 0, 0},
    0,
    0,
};

void wifi_rf_test_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    // The command's own arguments are ignored; the shell takes its input through the pipe.
    tool_app_run(kRow, pipe);
}

void wifi_rf_test_motd(void* context) {
    (void)context;
    puts("\r\n+---------------------------------+\r");
    puts("| Welcome to Wi-Fi RF test shell! |\r");
    puts("+---------------------------------+\r\n\r");
    tool_app_print_manual("docs/tools/wifi_rf_test.md");
}

void* wifi_rf_test_app_start(CliShell* shell) {
    WifiRfTestApp* app = tool_app_alloc<WifiRfTestApp>(TOOL_TAG_WIFI_RF_TEST, shell);
    app->state = WifiTestStateIdle;
    app->max_receive_stats_count = kDefaultReports;
    app->exit = false;
    // Each run of the shell starts from the default request, not from one left by an earlier run.
    app->tx_test_info = tx_test_info_default;
    app->lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    app->stats_msg = mivo_string_alloc();

    // A processor another user holds runs in its configuration, not ours.
    sl_status_t status = tool_app_nwp_hold(&wifi_rf_test_configuration, &app->holds_nwp);
    if(status != SL_STATUS_OK) {
        return fail_start(app, "\033[31mFailed to start Wi-Fi client interface: 0x%lx\033[0m", hex(status));
    }
    tool_app_notify(app, "Wi-Fi initialization successful");
    // The app is passed as context, so the stats handler and the worker share this one record.
    status = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_rf_test_stats_receive_handler, app);
    if(status != SL_STATUS_OK) return fail_start(app, "\033[31mFailed to set stats callback: 0x%lx\033[0m", hex(status));
    status = sl_wifi_set_antenna(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, SL_WIFI_ANTENNA_INTERNAL);
    if(status != SL_STATUS_OK) return fail_start(app, "\033[31mFailed to start set Antenna: 0x%lx\033[0m", hex(status));
    tool_app_notify(app, "start_app: 1");
    return app;
}

void wifi_rf_test_app_stop(void* app_handle) {
    tool_app_stop_begin(TOOL_TAG_WIFI_RF_TEST, app_handle);
    auto* app = static_cast<WifiRfTestApp*>(app_handle);
    // The worker has ended before anything it reads goes.
    end_worker(app);
    // A start refused for a processor held by another leaves it untouched.
    bool held = app->holds_nwp;
    if(held) {
        // A receive run stops the report and the transmission; a transmit run stops the
        // transmission; idle stops nothing.
        if(app->state == WifiTestStateReceive) {
            sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
            sl_si91x_transmit_test_stop();
        } else if(app->state == WifiTestStateTransmit) {
            sl_si91x_transmit_test_stop();
        }
        // No report reaches the record once this has returned.
        sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, nullptr, nullptr);
    }
    mivo_string_free(app->stats_msg);
    mivo_mutex_free(app->lock);
    // The record is freed after the worker has ended and the callback is removed, so neither can
    // reach it afterwards.
    tool_app_free(app);
    tool_app_nwp_release(&held);
}

bool wifi_rf_test_generic_command_guard(
    WifiRfTestApp* app, MivoString* args, WifiTestState expected_state, uint8_t min_arg, uint8_t max_arg,
    uint8_t* result) {
    // Passing `app->state` lets the shared guard refuse a command when the app is not in the
    // expected state, such as a `set_*` during a run.
    return tool_app_generic_command_guard(app->state, args, expected_state, min_arg, max_arg, result);
}

bool wifi_rf_test_generic_enum_arg_command_guard(
    WifiRfTestApp* app, WifiTestState expected_state, MivoString* args, const ToolAppOption* table,
    uint16_t* result) {
    return tool_app_generic_enum_arg_command_guard(app->state, expected_state, args, table, result);
}

void wifi_rf_test_set_rate_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<WifiRfTestApp*>(context);
    uint16_t rate = 0;
    if(!wifi_rf_test_generic_enum_arg_command_guard(
           app, WifiTestStateIdle, args, wifi_rf_test_rate_options.data(), &rate)) {
        return;
    }
    // Stored only; it takes effect at the next `tx_start`.
    app->tx_test_info.rate = rate;
    puts("Rate set\r");
}

void wifi_rf_test_set_mode_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<WifiRfTestApp*>(context);
    uint16_t mode = 0;
    if(!wifi_rf_test_generic_enum_arg_command_guard(app, WifiTestStateIdle, args, wifi_rf_test_mode_options, &mode)) {
        return;
    }
    app->tx_test_info.mode = mode;
    puts("Mode set\r");
}

void wifi_rf_test_set_channel_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<WifiRfTestApp*>(context);
    uint8_t channel = 0;
    // Channels 1 to 14 pass; anything else is refused by the guard.
    if(!wifi_rf_test_generic_command_guard(app, args, WifiTestStateIdle, 1, kChannel14, &channel)) return;
    app->tx_test_info.channel = channel;
    // Channel 14 sits apart from the 5 MHz raster of 1 to 13.
    const size_t mhz = channel == kChannel14 ? 2484 : 2407 + 5 * static_cast<size_t>(channel);
    printf("Channel set: %zu MHz\r\n", mhz);
}

void wifi_rf_test_set_power_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<WifiRfTestApp*>(context);
    uint8_t power = 0;
    if(!wifi_rf_test_generic_command_guard(app, args, WifiTestStateIdle, 2, 127, &power)) return;
    // The guard admits 2 to 127, but only 2 to 18 or exactly 127 are kept. A value of 20 passes
    // the guard, prints the bounds message and leaves the power unchanged.
    if(power <= 18 || power == 127) {
        printf("Power set to %d\r\n", power);
        app->tx_test_info.power = power;
    } else {
        printf("\033[31margument out of bounds; expected >= 2, <= 18, or 127\r\n\033[0m");
    }
}

void wifi_rf_test_tx_start_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* app = static_cast<WifiRfTestApp*>(context);
    // A receive run is ended first: the report stops, the state goes to idle, and its worker ends
    // before the counters are cleared.
    if(app->state == WifiTestStateReceive) {
        sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
        app->state = WifiTestStateIdle;
        // No report comes any more: the run's worker would wait for ever.
        end_worker(app);
        reset_run(app);
    }
    // Set before either start call, so it already reads transmit when a start fails.
    app->state = WifiTestStateTransmit;
    sl_si91x_request_tx_test_info_t& info = app->tx_test_info;
    // For a non-burst mode, such as cw (2), the request is first sent as continuous (1) for 200 ms
    // and stopped. Then the mode is set back to 2 and the request is sent again.
    if(info.mode != kModeBurst) {
        const uint16_t mode = info.mode;
        info.mode = kModeContinuous;
        sl_status_t status = sl_si91x_transmit_test_start(&info);
        if(status != SL_STATUS_OK) {
            printf("\033[31mTransmit test start failed 0x%lX\r\n\033[0m", hex(status));
            // The operator's mode is put back on every path, so the record keeps the chosen
            // setting.
            info.mode = mode;
            return;
        }
        mivo_delay_ms(kBurstMs);
        status = sl_si91x_transmit_test_stop();
        info.mode = mode;
        if(status != SL_STATUS_OK) {
            printf("\033[31mTransmit failed to stop %lx\r\n\033[0m", hex(status));
            return;
        }
    }
    const sl_status_t status = sl_si91x_transmit_test_start(&info);
    if(status != SL_STATUS_OK) {
        printf("\033[31mTransmit test start failed 0x%lX\r\n\033[0m", hex(status));
    } else {
        puts("Transmit test start Success\r");
    }
}

void wifi_rf_test_tx_stop_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* app = static_cast<WifiRfTestApp*>(context);
    if(app->state != WifiTestStateTransmit) {
        puts("Transmit test not started\r");
        return;
    }
    const sl_status_t status = sl_si91x_transmit_test_stop();
    if(status != SL_STATUS_OK) {
        printf("\033[31mTransmit test stop failed 0x%lX\r\n\033[0m", hex(status));
    } else {
        puts("Transmit test stop Success\r");
    }
    // The state goes to idle even when the stop call failed.
    app->state = WifiTestStateIdle;
}

void wifi_rf_test_rx_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<WifiRfTestApp*>(context);
    // A refused argument changes no state: it is read before anything moves.
    uint16_t count = kDefaultReports;
    // The count is read only when no receive run is going; with no argument the run takes 10
    // reports.
    if(app->state != WifiTestStateReceive && mivo_string_size(args) > 0) {
        char* end = nullptr;
        // A run of no reports would never end.
        if(strint_to_uint16(mivo_string_get_cstr(args), &end, &count, 10) != StrintParseNoError || count == 0) {
            printf("\033[31minvalid argument\r\n\033[0m");
            printf("%s", kNote);
            return;
        }
    }
    // Receiving ends any transmission first; the stop's status is not checked.
    if(app->state == WifiTestStateTransmit) {
        sl_si91x_transmit_test_stop();
        puts("Transmit test stop Success\r");
        app->state = WifiTestStateIdle;
    }
    if(app->state == WifiTestStateReceive) {
        puts("Receive test already enabled\r");
        return;
    }
    app->state = WifiTestStateReceive;
    // The worker of an earlier run has ended; its thread goes now.
    end_worker(app);
    // Runs after the old worker has ended, because that worker also resets the counters when it
    // exits.
    reset_run(app);
    // Set after the reset, which leaves this field alone, and before the report can start.
    app->max_receive_stats_count = count;
    // Waiting for the reports, before the first can come.
    mivo_mutex_acquire(app->lock, MivoWaitForever);
    // With the status in progress, the worker's done test cannot pass before the first report has
    // arrived.
    app->callback_status = SL_STATUS_IN_PROGRESS;
    mivo_mutex_release(app->lock);
    sl_wifi_channel_t channel{};
    channel.channel = app->tx_test_info.channel;
    const sl_status_t status = sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, channel);
    // The worker is started only on an in-progress answer; the note is printed either way.
    if(status == SL_STATUS_IN_PROGRESS) {
        puts("Receive Statistics...\r");
        wifi_rf_test_app_show_status_start(app);
    }
    printf("%s", kNote);
}

sl_status_t wifi_rf_test_stats_receive_handler(uint32_t event, void* response, uint32_t length, void* context) {
    auto* app = static_cast<WifiRfTestApp*>(context);
    // A failure event stores its status, replacing in-progress, so the worker's done test can pass
    // once the count is reached.
    if(event & SL_WIFI_EVENT_FAIL_INDICATION) {
        sl_status_t status = SL_STATUS_FAIL;
        if(response && length >= sizeof(status)) std::memcpy(&status, response, sizeof(status));
        mivo_mutex_acquire(app->lock, MivoWaitForever);
        app->callback_status = status;
        mivo_mutex_release(app->lock);
        return 1;
    }
    // Other events and short responses are ignored; a full report is copied out before the lock is
    // taken.
    if(event != SL_WIFI_STATS_ASYNC_EVENT || !response || length < sizeof(sl_wifi_async_stats_response_t)) return 0;
    sl_wifi_async_stats_response_t report{};
    std::memcpy(&report, response, sizeof(report));

    mivo_mutex_acquire(app->lock, MivoWaitForever);
    const uint32_t count = app->stats_count;
    // The first report of a run is discarded; reports after the last counted
    // one wait for the worker to end the run.
    if(count == 0 || count > app->max_receive_stats_count) {
        // The discarded first report moves the count to 1, so the next report is printed as packet
        // 1.
        if(count == 0) app->stats_count = 1;
        mivo_mutex_release(app->lock);
        return 0;
    }
    // The text is rebuilt for each report; `msg_send` tells the worker that new text is waiting.
    mivo_string_printf(app->stats_msg, "WIFI STATS Recieved packet# %d\r\n", static_cast<int>(count));
    mivo_string_cat_printf(app->stats_msg, "Rx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: -%d",
                           report.crc_fail, report.crc_pass, report.cal_rssi);
    app->msg_send = true;
    // Per-report percentages are summed. For example, 90 passes and 10 fails add 90 to `pass_avg`
    // and 10 to `fail_avg`, and the sums are divided by the report count at the end.
    const float packets = static_cast<float>(report.crc_pass) + static_cast<float>(report.crc_fail);
    // A report with no packets counts as 0 %, not as a division by zero.
    if(packets > 0) {
        app->pass_avg += static_cast<float>(report.crc_pass) * 100.0f / packets;
        app->fail_avg += static_cast<float>(report.crc_fail) * 100.0f / packets;
    }
    // Totals are kept in 16 bits; the cast keeps only the low 16 bits of any larger sum.
    app->total_crc_pass = static_cast<uint16_t>(app->total_crc_pass + report.crc_pass);
    app->total_crc_fail = static_cast<uint16_t>(app->total_crc_fail + report.crc_fail);
    // With 10 reports, counts 1 to 10 are printed and count 10 adds the averages and totals. The
    // count then becomes 11, one past the maximum, which the worker waits for.
    if(count == app->max_receive_stats_count) {
        const double n = app->max_receive_stats_count;
        mivo_string_cat_printf(app->stats_msg,
                               "\r\nCRC Average pass%% = %.6f,         CRC Average fail%% = %.6f\r\n",
                               static_cast<double>(app->pass_avg) / n, static_cast<double>(app->fail_avg) / n);
        mivo_string_cat_printf(app->stats_msg, "Total : total_crc_pass %d, total_crc_fail %d", app->total_crc_pass,
                               app->total_crc_fail);
        app->pass_avg = 0;
        app->fail_avg = 0;
    }
    app->stats_count = count + 1;
    // Clears any earlier failure, so the worker's done test sees the run as finished.
    app->callback_status = SL_STATUS_OK;
    mivo_mutex_release(app->lock);
    return 0;
}

void wifi_rf_test_app_show_status_start(WifiRfTestApp* app) {
    // Cleared before the thread exists, so the new worker does not inherit an earlier stop
    // request.
    app->exit = false;
    app->thread = mivo_thread_alloc_ex("WifiRfTestShowStatus", TOOL_APP_WORKER_STACK_SIZE,
                                       wifi_rf_test_app_thread_callback, app);
    mivo_thread_set_state_callback(app->thread, wifi_rf_test_app_thread_state_callback);
    mivo_thread_start(app->thread);
}

// Loops every 10 ms while `exit` stays false. It copies any new text under the lock and prints it
// outside the lock, so a blocking print never holds up the SDK callback. When `stats_count`
// reaches one past the maximum and the status is no longer in progress, it stops the report, sets
// the app to idle and leaves. On the way out it clears the run's counters.
int32_t wifi_rf_test_app_thread_callback(void* context) {
    auto* app = static_cast<WifiRfTestApp*>(context);
    MivoString* text = mivo_string_alloc();
    while(!app->exit) {
        mivo_mutex_acquire(app->lock, MivoWaitForever);
        const bool pending = app->msg_send;
        if(pending) mivo_string_set(text, app->stats_msg);
        app->msg_send = false;
        const bool done =
            app->stats_count == app->max_receive_stats_count + 1u && app->callback_status != SL_STATUS_IN_PROGRESS;
        mivo_mutex_release(app->lock);
        if(pending) tool_app_worker_notify(app, "%s", mivo_string_get_cstr(text));
        if(done) {
            puts("Stop Statistics Report\r");
            sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
            puts("Start Statistic Report Success\r");
            app->state = WifiTestStateIdle;
            break;
        }
        mivo_delay_ms(kWorkerPollMs);
    }
    mivo_string_free(text);
    reset_run(app);
    return 0;
}

void wifi_rf_test_app_thread_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    (void)context;
    mivo_assert(thread);
    // Only the stopped state is logged; the other thread states pass silently.
    if(state == MivoThreadStateStopped) mivo_log_print_format(MivoLogLevelInfo, TOOL_TAG_WIFI_RF_TEST, "Stop");
}
