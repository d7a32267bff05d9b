/*
 * Wi-Fi calibration shell: the start holds the network processor in a transmit-test configuration,
 * runs a short continuous transmit, then leaves a continuous-wave transmit running, with the
 * record's `state` telling the stop whether a transmit must be ended. Subcommands change the
 * shared transmit settings in `tx_test_info` and restart the transmit through
 * calibration_app_flow_transmit_tx, or send gain, crystal, frequency, EVM and DPD calibration
 * packets kept in the record. Because the row uses ToolAppSequenceShellFirst, every subcommand
 * receives the record as context and is registered only once the start has succeeded. The transmit
 * settings outlive the record, so values set in one session are still in place in the next.
 */
#include "system/wifi_calibration/wifi_calibration.h"

#include "mivo/core/kernel.h"
#include "toolbox/strint.h"

#include "sl_net.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Copies the shared rate rows and appends the null row that tool_app_option_find needs as its end;
// N rate rows give a table of N + 1 entries.
constexpr auto make_rate_options() {
    std::array<ToolAppOption, kWifiRateRows.size() + 1> table{};
    for(size_t i = 0; i < kWifiRateRows.size(); i++) table[i] = kWifiRateRows[i];
    table[kWifiRateRows.size()] = {nullptr, 0};
    return table;
}

constexpr auto calib_rate_options = make_rate_options();

// Visited in this order by the DPD procedure, one transmit and one measurement per channel.
constexpr uint8_t channel_sel[6] = {1, 3, 6, 8, 11, 13};

// Values stored in `tx_test_info.mode`; set_mode lists them as Continuous (1) and CW (2).
constexpr uint16_t kModeContinuous = 1;
constexpr uint16_t kModeContinuousWave = 2;
constexpr uint32_t kStepMs = 200;
constexpr uint32_t kDpdStepMs = 1000;

// Widens a status to match the %lx conversions used in every failure line.
unsigned long hex(sl_status_t status) {
    return static_cast<unsigned long>(status);
}

void log_debug(const char* text) {
    mivo_log_print_format(MivoLogLevelDebug, TOOL_TAG_CALIBRATION, "%s", text);
}

// Base-10 parsers picked by the target's type, so NumberCursor::read accepts each packet field
// with its own width and sign.
StrintParseError parse(const char* text, char** end, uint8_t* out) {
    return strint_to_uint8(text, end, out, 10);
}
StrintParseError parse(const char* text, char** end, int8_t* out) {
    return strint_to_int8(text, end, out, 10);
}
StrintParseError parse(const char* text, char** end, uint16_t* out) {
    return strint_to_uint16(text, end, out, 10);
}
StrintParseError parse(const char* text, char** end, uint32_t* out) {
    return strint_to_uint32(text, end, out, 10);
}
StrintParseError parse(const char* text, char** end, int32_t* out) {
    return strint_to_int32(text, end, out, 10);
}

// Numbers one after the other, each from where the previous one stopped;
// a target is written only when its number parsed, and nothing after the
// first failure.
struct NumberCursor {
    const char* at;
    bool ok = true;

    // Once one read fails, every later read in the same chain is skipped and `ok` stays false.
    template <typename T> NumberCursor& read(T* out) {
        char* end = nullptr;
        if(ok && parse(at, &end, out) == StrintParseNoError) {
            at = end;
        } else {
            ok = false;
        }
        return *this;
    }
    // True while any character is left after the last number read; sl_calib_write uses it to
    // decide whether the optional numbers follow.
    bool more() const { return *at != '\0'; }
};

// Reads through the text of `args` without consuming it.
NumberCursor numbers(const MivoString* args) {
    return NumberCursor{mivo_string_get_cstr(args)};
}

const ToolAppSubcommand kSubcommands[] = {
    {"sl_freq_offset", calibration_sl_freq_offset_command},
    {"sl_calib_write", calibration_sl_calib_write_command},
    {"sl_evm_offset", calibration_sl_evm_offset_command},
    {"sl_evm_write", calibration_sl_evm_write_command},
    {"sl_process_dpd_calibration", calibration_sl_process_dpd_calibration_command},
    {"set_mode", calibration_set_mode_command},
    {"set_channel", calibration_set_channel_command},
    {"set_power", calibration_set_power_command},
    {"set_rate", calibration_set_rate_command},
};

// ShellFirst, so no start_failed text is needed: a failed start simply returns null and registers
// no subcommands.
const ToolAppRow kRow = {
    "wifi_calibration", wifi_calibration_motd, calibration_app_start, calibration_app_stop, kSubcommands,
    ToolAppSequenceShellFirst, nullptr,
};

// Start-up failures: the line, then the application taken down again.
__attribute__((format(printf, 2, 3))) void* fail_start(CalibApp* app, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tool_app_notify_v(app->shell, app->msg, format, args);
    va_end(args);
    calibration_app_stop(app);
    return nullptr;
}

} // namespace

// A namespace-scope value, initialised once; the start overwrites only `mode`, so power, rate and
// channel set in an earlier session carry over.
sl_si91x_request_tx_test_info_t tx_test_info = [] {
    sl_si91x_request_tx_test_info_t info{};
    info.enable = 1;
    info.power = 12;
    info.rate = 0x8B;
    info.length = 30;
    info.mode = 1;
    info.channel = 1;
    return info;
}();

// Handed to tool_app_nwp_hold as the configuration the processor boots in while this tool holds
// it.
const sl_wifi_device_configuration_t calibration_configuration = {
    0x31,
    nullptr,
    SL_WIFI_BAND_MODE_2_4GHZ,
    SL_WIFI_REGION_WORLD_DOMAIN,
    {SL_WIFI_TRANSMIT_TEST_MODE, SL_WIFI_SYSTEM_WLAN_MODE, 0x6, 0x4, 0x80000000, 0x28440000, 0, 0x80000000, 0, 0, 0},
    {0, 0, 0},
    0,
    0,
};

void wifi_calibration_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    tool_app_run(kRow, pipe);
}

void wifi_calibration_motd(void* context) {
    (void)context;
    puts("\r\n+-------------------------------------+\r");
    puts("| Welcome to Wi-Fi calibration shell! |\r");
    puts("+-------------------------------------+\r\n\r");
    tool_app_print_manual("docs/tools/wifi_calibration_gain_offset.md");
    tool_app_print_manual("docs/tools/wifi_calibration_crystal.md");
    tool_app_print_manual("docs/tools/wifi_calibration.md");
}

// Record defaults the subcommands start from: a later sl_calib_write that gives only five numbers
// sends xo_ctune 80 unless an earlier write changed it.
void* calibration_app_start(CliShell* shell) {
    CalibApp* app = tool_app_alloc<CalibApp>(TOOL_TAG_CALIBRATION, shell);
    app->target.target = 1;
    app->calib_pkt.target = 1;
    app->calib_pkt.flags = 6;
    app->calib_pkt.xo_ctune = 80;
    app->freq_calib_pkt.frequency_offset_in_khz = 30;
    app->evm_offset_pkt.evm_offset_val = 12;
    app->evm_offset_pkt.evm_index = 1;
    app->evm_write_pkt.target = 1;
    app->evm_write_pkt.flags = 2;
    app->evm_write_pkt.evm_offset_11G_6M_24M_11N_MCS0_MCS2 = 10;
    app->dpd_calib_pkt.dpd_power_index = 127;

    // A processor another user holds runs in its configuration, not ours.
    sl_status_t status = tool_app_nwp_hold(&calibration_configuration, &app->holds_nwp);
    // The record is still Idle here and `holds_nwp` is false, so the stop neither ends a transmit
    // nor releases anything; it only frees the record.
    if(status != SL_STATUS_OK) {
        tool_app_notify(app, "Failed to start Wi-Fi client interface: 0x%lx", hex(status));
        mivo_delay_ms(kStepMs);
        calibration_app_stop(app);
        return nullptr;
    }
    tool_app_notify(app, "Wi-Fi initialization successful");
    log_debug("Wi-Fi initialization successful");

    // Continuous transmit first, stopped after 200 ms, then continuous wave is started 200 ms
    // later and left running while the shell runs.
    tx_test_info.mode = kModeContinuous;
    status = sl_si91x_transmit_test_start(&tx_test_info);
    if(status != SL_STATUS_OK) return fail_start(app, "Transmit test start failed: 0x%lx", hex(status));
    log_debug("Wi-Fi transmit CONTINUOUS_MODE started");
    app->state = CalibStateTx;

    mivo_delay_ms(kStepMs);
    status = sl_si91x_transmit_test_stop();
    if(status != SL_STATUS_OK) return fail_start(app, "Transmit test stop failed: 0x%lx", hex(status));
    log_debug("Wi-Fi transmit CONTINUOUS_MODE stopped");
    // `state` follows every successful start and stop, so a later failure leaves the stop with the
    // right picture of the transmit.
    app->state = CalibStateIdle;

    mivo_delay_ms(kStepMs);
    tx_test_info.mode = kModeContinuousWave;
    status = sl_si91x_transmit_test_start(&tx_test_info);
    if(status != SL_STATUS_OK) return fail_start(app, "Transmit test start failed: 0x%lx", hex(status));
    tool_app_notify(app, "Transmit test started");
    app->state = CalibStateTx;
    log_debug("Wi-Fi transmit started");
    return app;
}

// A null handle stops the system inside tool_app_stop_begin.
void calibration_app_stop(void* app_handle) {
    tool_app_stop_begin(TOOL_TAG_CALIBRATION, app_handle);
    auto* app = static_cast<CalibApp*>(app_handle);
    if(app->state == CalibStateTx) {
        sl_si91x_transmit_test_stop();
        log_debug("Wi-Fi transmit stopped");
    }
    // Copied before the record is freed, because the release happens afterwards and must not read
    // the freed record.
    bool held = app->holds_nwp;
    tool_app_free(app);
    // A start refused for a processor held by another leaves it untouched.
    if(!held) return;
    const sl_status_t status = tool_app_nwp_release(&held);
    if(status == SL_STATUS_OK) {
        log_debug("Wi-Fi deinitialization successful");
    } else {
        mivo_log_print_format(MivoLogLevelDebug, TOOL_TAG_CALIBRATION, "Wi-Fi deinitialization failed: 0x%lx",
                              hex(status));
    }
}

// Stop, 200 ms, continuous start, 200 ms, stop, 200 ms, restart in the saved mode; for a saved
// mode of 2 that is a brief continuous burst followed by CW again. Each step runs only when the
// previous one returned OK.
sl_status_t calibration_app_flow_transmit_tx(CalibApp* app) {
    const uint16_t mode = tx_test_info.mode;
    // Sent whatever `state` says, so a transmit left running by an earlier command is ended first.
    sl_status_t status = sl_si91x_transmit_test_stop();
    if(status == SL_STATUS_OK) {
        mivo_delay_ms(kStepMs);
        tx_test_info.mode = kModeContinuous;
        status = sl_si91x_transmit_test_start(&tx_test_info);
    }
    if(status == SL_STATUS_OK) {
        mivo_delay_ms(kStepMs);
        status = sl_si91x_transmit_test_stop();
    }
    if(status == SL_STATUS_OK) {
        mivo_delay_ms(kStepMs);
        tx_test_info.mode = mode;
        status = sl_si91x_transmit_test_start(&tx_test_info);
    }
    // Restored on every path, so a failure part-way never leaves the continuous mode behind in the
    // shared settings.
    tx_test_info.mode = mode;
    // On failure `state` keeps its earlier value and the status goes back to the caller.
    if(status != SL_STATUS_OK) {
        printf("Transmit test start failed: 0x%lx\r\n", hex(status));
        return status;
    }
    puts("Transmit test started\r");
    app->state = CalibStateTx;
    return SL_STATUS_OK;
}

void calibration_set_rate_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    uint16_t rate = 0;
    // No state test: the rate word must be one of the shared rate rows, whose value goes straight
    // into the transmit settings.
    if(!tool_app_generic_enum_arg_command_guard(args, calib_rate_options.data(), &rate)) return;
    tx_test_info.rate = rate;
    calibration_app_flow_transmit_tx(app);
    puts("Rate set\r");
}

void calibration_set_power_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    uint16_t power = 0;
    // On a parse failure the usage line shows the power currently in the shared settings.
    if(!numbers(args).read(&power).ok) {
        printf("set_power <power>  default=%d, 2-18dBm, 127-max power\r\n", tx_test_info.power);
        return;
    }
    // Accepts 2 to 18 and 127: 20 and 1 are refused with no restart, 127 is stored and the
    // transmit restarted.
    if((power >= 2 && power <= 18) || power == 127) {
        tx_test_info.power = static_cast<uint8_t>(power);
        calibration_app_flow_transmit_tx(app);
    } else {
        puts("Invalid power value\r");
    }
}

void calibration_set_channel_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    uint16_t channel = 0;
    if(!numbers(args).read(&channel).ok) {
        puts("set_channel <channel> 1-13, 1-2412Mhz, 6-2437Mhz, 13-2472Mhz\r");
        return;
    }
    // 1 to 13 only; 14 or 0 prints a refusal and leaves the running transmit untouched.
    if(channel >= 1 && channel <= 13) {
        tx_test_info.channel = channel;
        calibration_app_flow_transmit_tx(app);
    } else {
        puts("Invalid channel number\r");
    }
}

void calibration_set_mode_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    // Reads straight into the shared mode with no range test; whatever number parsed is the mode
    // the restart uses.
    if(!numbers(args).read(&tx_test_info.mode).ok) {
        printf("set_mode <index> %d-Burst, %d-Continuos, %d-CW, %d-CW-2,5, %d-CW+5\r\n", 0, 1, 2, 3, 4);
        return;
    }
    calibration_app_flow_transmit_tx(app);
}

void calibration_sl_freq_offset_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    // The offset stays in the record, so the next call starts from it if parsing fails part-way.
    if(!numbers(args).read(&app->freq_calib_pkt.frequency_offset_in_khz).ok) {
        puts("sl_freq_offset <freq_offset_in_KHz>\r");
        return;
    }
    const sl_status_t status = sl_si91x_frequency_offset(&app->freq_calib_pkt);
    if(status != SL_STATUS_OK) {
        printf("Frequency offset correction failed: 0x%lx\r\n", hex(status));
    } else {
        puts("Frequency offset correction successful\r");
    }
}

void calibration_sl_calib_write_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    sl_si91x_calibration_write_t& pkt = app->calib_pkt;
    NumberCursor cursor = numbers(args);
    // The first five numbers are required; the last two are read only when more text follows, so
    // five or seven numbers are accepted and six fails on the missing gain_offset_ch14.
    cursor.read(&pkt.target).read(&pkt.flags).read(&pkt.gain_offset[0]).read(&pkt.gain_offset[1]).read(
        &pkt.gain_offset[2]);
    if(cursor.ok && cursor.more()) cursor.read(&pkt.xo_ctune).read(&pkt.gain_offset_ch14);
    if(!cursor.ok) {
        puts("sl_calib_write <target> <flags> <gain_offset_low> <gain_offset_mid> <gain_offset_high> <xo_ctune> "
             "<gain_offset_ch14>\r");
        return;
    }
    // Fields not given keep their record values from the start or from an earlier write.
    sl_status_t status = sl_si91x_calibration_write(pkt);
    if(status != SL_STATUS_OK) {
        printf("Calibration data write failed: 0x%lx\r\n", hex(status));
        return;
    }
    puts("Calibration data write successful\r");
    // The read-back uses the target just written, and its values are printed so they can be
    // compared with what was sent.
    app->target.target = pkt.target;
    status = sl_si91x_calibration_read(app->target, &app->calib_read_pkt);
    if(status != SL_STATUS_OK) {
        printf("Calibration data read failed: 0x%lx\r\n", hex(status));
        return;
    }
    const sl_si91x_calibration_read_t& read = app->calib_read_pkt;
    puts("Calibration data read successful\r");
    printf("target %d, gain_offset_low:%d, gain_offset_2:%d, gain_offset_3:%d,xo_tune:%d,gain_offset_ch14:%d\r\n",
           read.target, read.gain_offset[0], read.gain_offset[1], read.gain_offset[2], read.xo_ctune,
           read.gain_offset_ch14);
}

void calibration_sl_evm_offset_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    // The index comes first, then the offset; both are kept in the record.
    if(!numbers(args).read(&app->evm_offset_pkt.evm_index).read(&app->evm_offset_pkt.evm_offset_val).ok) {
        puts("sl_evm_offset <index> <evm_offset>\r");
        return;
    }
    // The transmit is stopped around the EVM offset and restarted afterwards with the unchanged
    // shared settings; a failure in between leaves it stopped and `state` Idle.
    sl_status_t status = sl_si91x_transmit_test_stop();
    if(status != SL_STATUS_OK) {
        printf("Transmit test stop failed: 0x%lx\r\n", hex(status));
        return;
    }
    puts("Transmit test stopped\r");
    app->state = CalibStateIdle;
    status = sl_si91x_evm_offset(&app->evm_offset_pkt);
    if(status != SL_STATUS_OK) {
        printf("EVM offset correction failed: 0x%lx\r\n", hex(status));
        return;
    }
    puts("EVM offset correction successful\r");
    status = sl_si91x_transmit_test_start(&tx_test_info);
    if(status != SL_STATUS_OK) {
        printf("Transmit test start failed: 0x%lx\r\n", hex(status));
        return;
    }
    puts("Transmit test started\r");
    app->state = CalibStateTx;
}

void calibration_sl_evm_write_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    auto* app = static_cast<CalibApp*>(context);
    sl_si91x_evm_write_t& pkt = app->evm_write_pkt;
    NumberCursor cursor = numbers(args);
    // All seven numbers are required; a shorter line prints the usage and sends nothing.
    cursor.read(&pkt.target)
        .read(&pkt.flags)
        .read(&pkt.evm_offset_11B)
        .read(&pkt.evm_offset_11G_36M_54M_11N_MCS3_MCS7)
        .read(&pkt.evm_offset_11G_6M_24M_11N_MCS0_MCS2)
        .read(&pkt.evm_offset_11N_MCS0)
        .read(&pkt.evm_offset_11N_MCS7);
    if(!cursor.ok) {
        puts("sl_evm_write <target> <flags> <evm_offset_11B> <evm_offset_11G_36M_54M_11N_MCS3_MCS7> "
             "<evm_offset_11G_6M_24M_11N_MCS0_MCS2> <evm_offset_11N_MCS0>,<evm_offset_11N_MCS7>\r");
        return;
    }
    const sl_status_t status = sl_si91x_evm_write(&pkt);
    if(status != SL_STATUS_OK) {
        printf("EVM offset correction failed: 0x%lx\r\n", hex(status));
    } else {
        puts("EVM offset correction successful\r");
    }
}

// For each of the six channels: start on that channel, 1 s, stop, 1 s, DPD measurement into `dpd`,
// 1 s; after the last one the DPD flag is written to target 1, about 19 s in all.
sl_status_t sl_process_dpd_calibration(CalibApp* app, sl_si91x_get_dpd_calib_data_t* dpd) {
    sl_si91x_calibration_write_t write{};
    write.target = 1;
    write.flags = SL_SI91X_CALIBRATION_DPD;
    sl_status_t status = sl_si91x_transmit_test_stop();
    if(status != SL_STATUS_OK) {
        printf("Transmit failed to stop %lx\r\n", hex(status));
        return status;
    }
    puts("Transmit command stopped\r");
    app->state = CalibStateIdle;
    // Leaves the shared channel at the last entry, 13, and the transmit stopped with `state` Idle;
    // any failure returns at once with the status of that step.
    for(size_t i = 0; i < sizeof(channel_sel); i++) {
        tx_test_info.channel = channel_sel[i];
        status = sl_si91x_transmit_test_start(&tx_test_info);
        if(status != SL_STATUS_OK) {
            printf("Transmit failed with channel num %lx\r\n", hex(status));
            return status;
        }
        printf("Transmit command started with channel num %x\r\n", channel_sel[i]);
        app->state = CalibStateTx;
        mivo_delay_ms(kDpdStepMs);
        status = sl_si91x_transmit_test_stop();
        if(status != SL_STATUS_OK) {
            printf("Transmit failed to stop %lx\r\n", hex(status));
            return status;
        }
        puts("Transmit command stopped\r");
        app->state = CalibStateIdle;
        mivo_delay_ms(kDpdStepMs);
        status = sl_si91x_dpd_calibration(dpd);
        if(status != SL_STATUS_OK) {
            printf("rsi_calibration_dpd_failed %lx\r\n", hex(status));
            return status;
        }
        puts("calib val collect\r");
        mivo_delay_ms(kDpdStepMs);
        // The write runs once, after the last channel's measurement.
        if(i + 1 == sizeof(channel_sel)) {
            status = sl_si91x_calibration_write(write);
            if(status != SL_STATUS_OK) {
                printf("rsi_calib_write failed with error %lx\r\n", hex(status));
                return status;
            }
            printf("calib-write pass");
            mivo_delay_ms(kDpdStepMs);
        }
    }
    return SL_STATUS_OK;
}

void calibration_sl_process_dpd_calibration_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* app = static_cast<CalibApp*>(context);
    // Arguments are ignored; the record's packet holds the power index 127 set by the start.
    const sl_status_t status = sl_process_dpd_calibration(app, &app->dpd_calib_pkt);
    if(status != SL_STATUS_OK) {
        printf("DPD calibration failed: 0x%lx\r\n", hex(status));
    } else {
        puts("DPD calibration successful\r");
    }
}
