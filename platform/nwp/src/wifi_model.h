// The Wi-Fi family on the NWP model, as the SDK stand-in's Wi-Fi calls use it.
#pragma once

#include "nwp_sim_wifi.h"
#include "sl_net.h"
#include "sl_wifi.h"

#include <cstdint>

namespace wifi_model {

// Records a call; returns the armed failure for it, 0 when none.
sl_status_t record(nwp_sim_wifi::Call call, const nwp_sim_wifi::CallRecord& args);
void set_status_of_last(sl_status_t status);
// Counts a call without listing it (data frames are many).
void count(nwp_sim_wifi::Call call);
// Counts it and returns the armed failure for it, 0 when none.
sl_status_t count_armed(nwp_sim_wifi::Call call);

// Scan (model context): starts one, BUSY while one runs. Its end posts the
// scan event (the results, or the failure) to the SDK's rx thread.
sl_status_t scan_start();
// The stored results of the latest scan.
uint16_t scan_results(sl_wifi_extended_scan_result_t* out, uint16_t capacity);
void scan_flush();

struct JoinPlan {
    sl_status_t status;
    uint64_t latency_ns;
    int ap; // index into the world, -1 when none
};
// Host side, at the call: the outcome of joining `ap` with `passphrase`.
JoinPlan join_plan(const sl_wifi_client_configuration_t& ap, const char* passphrase, uint32_t timeout_ms);
// Model context, after the latency.
void join_apply(const JoinPlan& plan);
void leave();
// Model context: the current association, as the NWP reports it.
sl_status_t association(sl_wifi_association_info_t& info);

// The lease of the current association for a DHCP profile.
void apply_lease(sl_net_wifi_client_profile_t& profile);

// Station to air; refused when full or not associated.
sl_status_t send(const uint8_t* data, uint16_t length);

// Radio tests and calibration (model context).
sl_status_t transmit_start(const sl_si91x_request_tx_test_info_t& request);
sl_status_t transmit_stop();
sl_status_t frequency_offset(int32_t khz);
sl_status_t calibration_write(const sl_si91x_calibration_write_t& calibration);
sl_status_t calibration_read(uint8_t target, sl_si91x_calibration_read_t& out);
sl_status_t evm_offset(const sl_si91x_evm_offset_t& offset);
sl_status_t evm_write(const sl_si91x_evm_write_t& evm);
sl_status_t dpd_calibration(const sl_si91x_get_dpd_calib_data_t& dpd);
sl_status_t stats_start(uint16_t channel);
sl_status_t stats_stop();

} // namespace wifi_model

// The SDK's side: hands an event the NWP posted to the group's callback (on
// the SDK's rx thread).
void wifi_sdk_deliver(sl_wifi_event_group_t group, uint32_t event, const void* data, uint32_t length);

struct sl_wifi_buffer {
    uint16_t length; // bytes in data
    uint8_t* data;
};
