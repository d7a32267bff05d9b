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

// Scan (model context): starts one, BUSY while one runs. Its end posts
// `done(status)` to the SDK's rx thread.
sl_status_t scan_start(void (*done)(sl_status_t status));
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

// The lease of the current association for a DHCP profile.
void apply_lease(sl_net_wifi_client_profile_t& profile);

// Station to air; refused when full or not associated.
sl_status_t send(const uint8_t* data, uint16_t length);

} // namespace wifi_model

struct sl_wifi_buffer {
    uint16_t length; // bytes in data
    uint8_t* data;
};
