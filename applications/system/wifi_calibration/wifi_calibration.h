#pragma once
// `wifi_calibration`: the factory calibration of the Wi-Fi radio. A
// continuous-wave transmission runs for the operator's measurement while
// rate, power, channel and mode change; frequency, gain, crystal and EVM
// corrections and the DPD calibration are passed to the network processor,
// which keeps them in the target named.

#include "system/tool_app/tool_app.h"

#include "sl_wifi.h"

#include <array>
#include <cstdint>

enum CalibState : uint8_t {
    CalibStateIdle = 0,
    CalibStateTx = 1,
};

struct CalibApp {
    MivoString* msg;
    CliShell* shell;
    sl_si91x_calibration_read_t target; // the read-back request
    sl_si91x_calibration_read_t calib_read_pkt;
    sl_si91x_calibration_write_t calib_pkt;
    sl_si91x_freq_offset_t freq_calib_pkt;
    sl_si91x_evm_offset_t evm_offset_pkt;
    sl_si91x_evm_write_t evm_write_pkt;
    sl_si91x_get_dpd_calib_data_t dpd_calib_pkt;
    CalibState state;
    bool holds_nwp; // the tool's own hold on the network processor
};

// The radio's rate names and codes, shared with the RF test.
inline constexpr std::array<ToolAppOption, 21> kWifiRateRows = {{
    {"1", 0x0},      {"2", 0x2},      {"5.5", 0x4},    {"11", 0x6},     {"6", 0x8B},     {"9", 0x8F},
    {"12", 0x8A},    {"18", 0x8E},    {"24", 0x89},    {"36", 0x8D},    {"48", 0x88},    {"54", 0x8C},
    {"MCS0", 0x100}, {"MCS1", 0x101}, {"MCS2", 0x102}, {"MCS3", 0x103}, {"MCS4", 0x104}, {"MCS5", 0x105},
    {"MCS6", 0x106}, {"MCS7", 0x107}, {"MCS7_SG", 0x307},
}};

// The transmit request; kept from one run of the tool to the next.
extern sl_si91x_request_tx_test_info_t tx_test_info;
extern const sl_wifi_device_configuration_t calibration_configuration;

void wifi_calibration_command(PipeSide* pipe, MivoString* args, void* context);
void wifi_calibration_motd(void* context);
void* calibration_app_start(CliShell* shell);
void calibration_app_stop(void* app_handle);
sl_status_t calibration_app_flow_transmit_tx(CalibApp* app);
sl_status_t sl_process_dpd_calibration(CalibApp* app, sl_si91x_get_dpd_calib_data_t* dpd);

void calibration_sl_freq_offset_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_sl_calib_write_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_sl_evm_offset_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_sl_evm_write_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_sl_process_dpd_calibration_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_set_mode_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_set_channel_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_set_power_command(PipeSide* pipe, MivoString* args, void* context);
void calibration_set_rate_command(PipeSide* pipe, MivoString* args, void* context);
