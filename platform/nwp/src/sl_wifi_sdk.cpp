// The wireless SDK stand-in's Wi-Fi station calls: scan, profiles and
// credentials, join and leave, raw data frames and receive buffers. Commands
// go to the NWP model through the command engine; results of the SDK's own
// memory (stored scan results, profiles) are answered on the caller's thread.
#include "nwp_sdk.h"
#include "wifi_model.h"

#include "sl_net.h"
#include "sl_wifi.h"

#include "cmsis_os2.h"
#include "sim_reset.h"


#include <array>
#include <cstring>
#include <string>

using nwp_sim_wifi::Call;
using nwp_sim_wifi::CallRecord;

namespace {

// Simulated NWP time charged per command: 200 µs for most commands and 20 ms for a disconnect.
constexpr uint64_t kCommandNs = 200 * 1000ull;
constexpr uint64_t kDisconnectNs = 20 * 1000 * 1000ull;
// Profile ids 0..1 and credential ids 0..3 are accepted; larger ids are refused or, in connect,
// fall back to credential 0.
constexpr size_t kProfiles = 2;
constexpr size_t kCredentials = 4;

struct Callback {
    sl_wifi_callback_function_t function;
    void* arg;
};

// A callback being run and the registration it was taken from, so that a
// new registration can wait for the runs of earlier ones.
struct Running {
    bool active;
    uint32_t registration;
    osThreadId_t thread;
};
// Four concurrent runs per group fit; a fifth trips sdk_check in wifi_sdk_deliver.
constexpr size_t kRunningSlots = 4; // the SDK's threads, with room

// The SDK's host memory. Profiles and credentials belong to one boot.
struct Station {
    // callbacks hold the current registration; registrations count sl_wifi_set_callback calls per
    // group; running holds the slots of callback runs still in progress.
    std::array<Callback, SL_WIFI_EVENT_GROUP_COUNT> callbacks{};
    std::array<uint32_t, SL_WIFI_EVENT_GROUP_COUNT> registrations{};
    std::array<std::array<Running, kRunningSlots>, SL_WIFI_EVENT_GROUP_COUNT> running{};
    std::array<sl_net_wifi_client_profile_t, kProfiles> profiles{};
    std::array<bool, kProfiles> profile_set{};
    std::array<std::string, kCredentials> credentials{};
    // The boot count that the profiles and credentials belong to, compared by settle_boot.
    uint32_t boot = 0;
};

Station g_station;

extern "C" void assertEFM(const char* file, int line);
// A false condition goes to assertEFM with this file and line.
void sdk_check(bool condition) {
    if(!condition) assertEFM(__FILE__, __LINE__);
}

// Station calls accept either client interface value.
bool client_interface(sl_wifi_interface_t interface) {
    return interface == SL_WIFI_CLIENT_INTERFACE || interface == SL_WIFI_CLIENT_2_4GHZ_INTERFACE;
}

// Drops what an earlier boot left behind.
void settle_boot() {
    // This runs lazily, before each profile or credential access, so a profile set before a reboot
    // reads as NOT_FOUND after it.
    const uint32_t boot = nwp_sim::boot_count();
    if(g_station.boot == boot) return;
    g_station.boot = boot;
    g_station.profiles = {};
    g_station.profile_set = {};
    // Overwrites each credential's bytes with zeros before the strings are reset.
    for(std::string& c : g_station.credentials) c.assign(c.size(), '\0');
    g_station.credentials = {};
}

// Overwrites the status of the newest call record, so the log holds the final outcome rather than
// only the armed status that record() stored.
sl_status_t finish(sl_status_t status) {
    wifi_model::set_status_of_last(status);
    return status;
}

// The plan is made on the caller's thread; only its application runs on the engine.
struct JoinCommand {
    wifi_model::JoinPlan plan;
};

// A radio test command: recorded with its request, run on the NWP, the
// request passed back (for reads).
template <typename T> struct RadioCommand {
    T request;
    sl_status_t (*body)(T& request);
};

// Records the raw request bytes, runs `body` on the NWP over a copy of the request, and copies
// that copy back to `result` only on SL_STATUS_OK. An armed failure is returned before the null
// check, so a null request is still recorded.
template <typename T>
sl_status_t radio_command(Call call, const T* request, sl_status_t (*body)(T&), T* result = nullptr) {
    CallRecord r{};
    if(request) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(request);
        r.request.assign(bytes, bytes + sizeof(T));
    }
    // A nonzero armed status skips the command; record() has already logged that status.
    if(const sl_status_t armed = wifi_model::record(call, r)) return armed;
    if(!request) return finish(SL_STATUS_NULL_POINTER);
    RadioCommand<T> command{*request, body};
    const sl_status_t status = nwp_sdk_command(
        [](void* context) {
            auto* c = static_cast<RadioCommand<T>*>(context);
            return c->body(c->request);
        },
        &command, kCommandNs);
    if(status == SL_STATUS_OK && result) *result = command.request;
    return finish(status);
}

// The same record-then-run path for commands with one logged value and no request bytes.
sl_status_t plain_command(Call call, uint32_t value, nwp_model::FamilyFn body, void* context = nullptr) {
    CallRecord r{};
    r.value = value;
    if(const sl_status_t armed = wifi_model::record(call, r)) return armed;
    return finish(nwp_sdk_command(body, context, kCommandNs));
}

// A simulator reset drops callbacks and registrations as well as the profiles and credentials.
void reset_hook(void*) {
    g_station = Station{};
}

struct Registration {
    Registration() { sim_reset_hook_add(&reset_hook, nullptr); }
} registration;

} // namespace

// Runs callbacks on the caller's thread (the model posts events to the SDK's rx thread). Under the
// kernel lock it copies the callback and claims a running slot stamped with the current
// registration. The callback itself then runs without the lock, and the slot is freed afterwards,
// so sl_wifi_set_callback can wait for runs that began under an older registration.
void wifi_sdk_deliver(sl_wifi_event_group_t group, uint32_t event, const void* data, uint32_t length) {
    // Out-of-range groups are dropped.
    if(group >= SL_WIFI_EVENT_GROUP_COUNT) return;
    int32_t lock = osKernelLock();
    const Callback cb = g_station.callbacks[group];
    Running* slot = nullptr;
    if(cb.function) {
        for(Running& r : g_station.running[group]) {
            // Takes the first free slot.
            if(!r.active && !slot) slot = &r;
        }
        sdk_check(slot != nullptr);
        *slot = {true, g_station.registrations[group], osThreadGetId()};
    }
    osKernelRestoreLock(lock);
    // With no callback registered, the event is dropped.
    if(!cb.function) return;
    cb.function(event, const_cast<void*>(data), length, cb.arg);
    lock = osKernelLock();
    slot->active = false;
    osKernelRestoreLock(lock);
}

extern "C" {

// Active scan; the other two fields are passed as given.
const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {SL_WIFI_SCAN_TYPE_ACTIVE, 0, 0x1FFF};

// Counted and armable but not entered in the call log. A null function is accepted and clears the
// group.
sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function, void* arg) {
    if(const sl_status_t armed = wifi_model::count_armed(Call::SetCallback)) return armed;
    if(group >= SL_WIFI_EVENT_GROUP_COUNT) return SL_STATUS_INVALID_PARAMETER;
    int32_t lock = osKernelLock();
    g_station.callbacks[group] = {function, arg};
    // Each registration gets a higher number. For example, a run stamped 3 on another thread keeps
    // a new registration numbered 4 waiting until that run frees its slot.
    const uint32_t registration = ++g_station.registrations[group];
    osKernelRestoreLock(lock);
    // Runs that began before still hold the old argument: wait until they have
    // returned (a callback may re-register from its own thread).
    for(;;) {
        lock = osKernelLock();
        bool earlier = false;
        for(const Running& r : g_station.running[group]) {
            // Runs on the calling thread are skipped; otherwise a callback that re-registers would
            // wait for itself forever.
            earlier = earlier || (r.active && r.registration < registration && r.thread != osThreadGetId());
        }
        osKernelRestoreLock(lock);
        if(!earlier) return SL_STATUS_OK;
        // Polls every tick until the earlier runs are gone.
        osDelay(1);
    }
}

// The optional SSID is not used. The command answers SL_STATUS_IN_PROGRESS, and the results arrive
// later as a scan event.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration) {
    (void)optional_ssid;
    CallRecord r{};
    r.value = configuration ? configuration->type : 0;
    if(const sl_status_t armed = wifi_model::record(Call::StartScan, r)) return armed;
    if(!configuration) return finish(SL_STATUS_NULL_POINTER);
    if(!client_interface(interface)) return finish(SL_STATUS_INVALID_PARAMETER);
    const sl_status_t status = nwp_sdk_command([](void*) { return wifi_model::scan_start(); }, nullptr, kCommandNs);
    return finish(status);
}

// Answered on the caller's thread from the list the last scan stored; array_length caps how many
// entries are written.
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters) {
    if(const sl_status_t armed = wifi_model::record(Call::GetScanResults, {})) return armed;
    if(!nwp_sdk_is_up()) return finish(SL_STATUS_NOT_INITIALIZED);
    if(!client_interface(interface)) return finish(SL_STATUS_INVALID_PARAMETER);
    if(!parameters || !parameters->scan_results || !parameters->result_count) {
        return finish(SL_STATUS_NULL_POINTER);
    }
    *parameters->result_count = wifi_model::scan_results(parameters->scan_results, parameters->array_length);
    return SL_STATUS_OK;
}

void sli_wifi_flush_scan_results_database(void) {
    wifi_model::scan_flush();
}

// The SSID is clamped to its field before being recorded, because the length check comes only
// after record().
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile) {
    CallRecord r{};
    if(profile) {
        r.ssid.assign(reinterpret_cast<const char*>(profile->config.ssid.value),
                      std::min<size_t>(profile->config.ssid.length, sizeof(profile->config.ssid.value)));
        r.value = profile->config.security;
    }
    if(const sl_status_t armed = wifi_model::record(Call::SetProfile, r)) return armed;
    if(!nwp_sdk_is_up()) return finish(SL_STATUS_NOT_INITIALIZED);
    // Only client interface 1 is accepted, with profile ids 0 or 1.
    if(interface != SL_NET_WIFI_CLIENT_1_INTERFACE || id >= kProfiles) return finish(SL_STATUS_INVALID_PARAMETER);
    if(!profile) return finish(SL_STATUS_NULL_POINTER);
    if(profile->config.ssid.length > sizeof(profile->config.ssid.value)) return finish(SL_STATUS_INVALID_PARAMETER);
    settle_boot();
    // Kept in host memory for the current boot only.
    g_station.profiles[id] = *profile;
    g_station.profile_set[id] = true;
    return SL_STATUS_OK;
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile) {
    if(const sl_status_t armed = wifi_model::record(Call::GetProfile, {})) return armed;
    if(!nwp_sdk_is_up()) return finish(SL_STATUS_NOT_INITIALIZED);
    if(interface != SL_NET_WIFI_CLIENT_1_INTERFACE || id >= kProfiles) return finish(SL_STATUS_INVALID_PARAMETER);
    if(!profile) return finish(SL_STATUS_NULL_POINTER);
    settle_boot();
    // NOT_FOUND also covers a profile set in an earlier boot, because settle_boot has just dropped
    // it.
    if(!g_station.profile_set[id]) return finish(SL_STATUS_NOT_FOUND);
    *profile = g_station.profiles[id];
    return SL_STATUS_OK;
}

// Only PSK credentials of 8 to 63 bytes are accepted. The exact byte count is kept, so a
// passphrase is not cut at a zero byte.
sl_status_t sl_net_set_credential(sl_wifi_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length) {
    CallRecord r{};
    r.value = credential_length;
    if(const sl_status_t armed = wifi_model::record(Call::SetCredential, r)) return armed;
    if(!nwp_sdk_is_up()) return finish(SL_STATUS_NOT_INITIALIZED);
    if(id >= kCredentials || type != SL_NET_WIFI_PSK) return finish(SL_STATUS_INVALID_PARAMETER);
    if(!credential) return finish(SL_STATUS_NULL_POINTER);
    if(credential_length < 8 || credential_length > 63) return finish(SL_STATUS_INVALID_PARAMETER);
    settle_boot();
    g_station.credentials[id].assign(static_cast<const char*>(credential), credential_length);
    return SL_STATUS_OK;
}

sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    CallRecord r{};
    r.value = profile_id;
    if(const sl_status_t armed = wifi_model::record(Call::NetUp, r)) return armed;
    if(!nwp_sdk_is_up()) return finish(SL_STATUS_NOT_INITIALIZED);
    if(interface != SL_NET_WIFI_CLIENT_1_INTERFACE) return finish(SL_STATUS_INVALID_PARAMETER);
    // The weak default fetches the profile and connects; each of those calls records its own
    // entry.
    const sl_status_t status = sl_net_wifi_client_up(interface, profile_id);
    // The NWP's own IP stack takes the lease for a DHCP profile.
    if(status == SL_STATUS_OK && profile_id < kProfiles && g_station.profile_set[profile_id]) {
        wifi_model::apply_lease(g_station.profiles[profile_id]);
    }
    return finish(status);
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
    if(const sl_status_t armed = wifi_model::record(Call::NetDown, {})) return armed;
    if(!nwp_sdk_is_up()) return finish(SL_STATUS_NOT_INITIALIZED);
    if(interface != SL_NET_WIFI_CLIENT_1_INTERFACE) return finish(SL_STATUS_INVALID_PARAMETER);
    return finish(sl_net_wifi_client_down(interface));
}

sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* ap,
                            uint32_t timeout_ms) {
    CallRecord r{};
    if(ap) {
        r.ssid.assign(reinterpret_cast<const char*>(ap->ssid.value),
                      std::min<size_t>(ap->ssid.length, sizeof(ap->ssid.value)));
        r.value = ap->security;
    }
    r.timeout_ms = timeout_ms;
    if(const sl_status_t armed = wifi_model::record(Call::Connect, r)) return armed;
    if(!nwp_sdk_is_up()) return finish(SL_STATUS_NOT_INITIALIZED);
    if(!client_interface(interface)) return finish(SL_STATUS_INVALID_PARAMETER);
    if(!ap) return finish(SL_STATUS_NULL_POINTER);
    if(ap->ssid.length == 0 || ap->ssid.length > sizeof(ap->ssid.value)) return finish(SL_STATUS_INVALID_PARAMETER);
    // An existing association still costs a command's time and answers
    // SL_STATUS_WIFI_ALREADY_CONNECTED.
    if(nwp_sim_wifi::associated()) {
        return finish(nwp_sdk_command([](void*) { return SL_STATUS_WIFI_ALREADY_CONNECTED; }, nullptr, kCommandNs));
    }
    settle_boot();
    // An out-of-range credential id falls back to slot 0. An empty slot becomes a null passphrase,
    // which join_plan refuses for any secured access point.
    const std::string& psk = g_station.credentials[ap->credential_id < kCredentials ? ap->credential_id : 0];
    // The plan's latency becomes the command's simulated time: 350 ms for a found access point, 2
    // s for a missing one, and the whole time-out for a silent one.
    JoinCommand join{wifi_model::join_plan(*ap, psk.empty() ? nullptr : psk.c_str(), timeout_ms)};
    const sl_status_t status = nwp_sdk_command(
        [](void* context) {
            auto* j = static_cast<JoinCommand*>(context);
            wifi_model::join_apply(j->plan);
            return j->plan.status;
        },
        &join, join.plan.latency_ns);
    return finish(status);
}

// There is no is_up check; the NWP model's leave() drops the association unconditionally.
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
    if(const sl_status_t armed = wifi_model::record(Call::Disconnect, {})) return armed;
    if(!client_interface(interface)) return finish(SL_STATUS_INVALID_PARAMETER);
    const sl_status_t status = nwp_sdk_command(
        [](void*) {
            wifi_model::leave();
            return SL_STATUS_OK;
        },
        nullptr, kDisconnectNs);
    return finish(status);
}

// Only counted, not logged or armable. It runs on the caller's thread and returns the model's
// queueing status directly.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t data_length) {
    wifi_model::count(Call::SendRaw);
    if(!nwp_sdk_is_up()) return SL_STATUS_NOT_INITIALIZED;
    if(!client_interface(interface)) return SL_STATUS_INVALID_PARAMETER;
    if(!data) return SL_STATUS_NULL_POINTER;
    return wifi_model::send(static_cast<const uint8_t*>(data), data_length);
}

// The caller's struct is the context the engine fills.
sl_status_t sl_wifi_get_association_info(sl_wifi_interface_t interface, sl_wifi_association_info_t* info) {
    if(const sl_status_t armed = wifi_model::count_armed(Call::GetAssociation)) return armed;
    if(!client_interface(interface)) return SL_STATUS_INVALID_PARAMETER;
    if(!info) return SL_STATUS_NULL_POINTER;
    return nwp_sdk_command(
        [](void* context) { return wifi_model::association(*static_cast<sl_wifi_association_info_t*>(context)); }, info,
        kCommandNs);
}

sl_status_t sl_si91x_transmit_test_start(const sl_si91x_request_tx_test_info_t* request) {
    return radio_command<sl_si91x_request_tx_test_info_t>(
        Call::TransmitStart, request, [](sl_si91x_request_tx_test_info_t& r) { return wifi_model::transmit_start(r); });
}

// Logs the value 0 with no request bytes.
sl_status_t sl_si91x_transmit_test_stop(void) {
    return plain_command(Call::TransmitStop, 0, [](void*) { return wifi_model::transmit_stop(); });
}

sl_status_t sl_si91x_frequency_offset(const sl_si91x_freq_offset_t* offset) {
    return radio_command<sl_si91x_freq_offset_t>(Call::FrequencyOffset, offset, [](sl_si91x_freq_offset_t& r) {
        return wifi_model::frequency_offset(r.frequency_offset_in_khz);
    });
}

// The struct arrives by value, so its address is the request.
sl_status_t sl_si91x_calibration_write(sl_si91x_calibration_write_t calibration) {
    return radio_command<sl_si91x_calibration_write_t>(Call::CalibrationWrite, &calibration,
        [](sl_si91x_calibration_write_t& r) { return wifi_model::calibration_write(r); });
}

sl_status_t sl_si91x_calibration_read(sl_si91x_calibration_read_t target, sl_si91x_calibration_read_t* result) {
    // Logged with no request bytes before being refused, because radio_command only checks the
    // request pointer.
    if(!result) {
        wifi_model::record(Call::CalibrationRead, {});
        return finish(SL_STATUS_NULL_POINTER);
    }
    return radio_command<sl_si91x_calibration_read_t>(Call::CalibrationRead, &target,
        [](sl_si91x_calibration_read_t& r) { return wifi_model::calibration_read(r.target, r); }, result);
}

sl_status_t sl_si91x_evm_offset(const sl_si91x_evm_offset_t* offset) {
    return radio_command<sl_si91x_evm_offset_t>(
        Call::EvmOffset, offset, [](sl_si91x_evm_offset_t& r) { return wifi_model::evm_offset(r); });
}

sl_status_t sl_si91x_evm_write(const sl_si91x_evm_write_t* evm) {
    return radio_command<sl_si91x_evm_write_t>(
        Call::EvmWrite, evm, [](sl_si91x_evm_write_t& r) { return wifi_model::evm_write(r); });
}

sl_status_t sl_si91x_dpd_calibration(const sl_si91x_get_dpd_calib_data_t* dpd) {
    return radio_command<sl_si91x_get_dpd_calib_data_t>(
        Call::Dpd, dpd, [](sl_si91x_get_dpd_calib_data_t& r) { return wifi_model::dpd_calibration(r); });
}

sl_status_t sl_wifi_start_statistic_report(sl_wifi_interface_t interface, sl_wifi_channel_t channel) {
    if(!client_interface(interface)) {
        wifi_model::record(Call::StatsStart, {});
        return finish(SL_STATUS_INVALID_PARAMETER);
    }
    // The channel number travels as the context pointer's integer value, so nothing is allocated
    // for the command.
    auto number = static_cast<uintptr_t>(channel.channel);
    return plain_command(Call::StatsStart, channel.channel,
        [](void* context) { return wifi_model::stats_start(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(context))); },
        reinterpret_cast<void*>(number));
}

sl_status_t sl_wifi_stop_statistic_report(sl_wifi_interface_t interface) {
    if(!client_interface(interface)) {
        wifi_model::record(Call::StatsStop, {});
        return finish(SL_STATUS_INVALID_PARAMETER);
    }
    return plain_command(Call::StatsStop, 0, [](void*) { return wifi_model::stats_stop(); });
}

sl_status_t sl_wifi_set_antenna(sl_wifi_interface_t interface, sl_wifi_antenna_t antenna) {
    // Antenna values above the external antenna are refused. The accepted command does nothing but
    // costs a command's time.
    if(!client_interface(interface) || antenna > SL_WIFI_ANTENNA_EXTERNAL) {
        wifi_model::record(Call::Antenna, {});
        return finish(SL_STATUS_INVALID_PARAMETER);
    }
    return plain_command(Call::Antenna, antenna, [](void*) { return SL_STATUS_OK; });
}

void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length) {
    // An offset equal to the length is allowed and gives the end of the data with a length of 0.
    if(!buffer || offset > buffer->length) {
        if(data_length) *data_length = 0;
        return nullptr;
    }
    if(data_length) *data_length = static_cast<uint16_t>(buffer->length - offset);
    return buffer->data + offset;
}

// Defaults until the firmware's data path supplies its own.
__attribute__((weak)) sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                                                   sl_wifi_buffer_t* buffer) {
    (void)interface;
    (void)buffer;
    return SL_STATUS_OK;
}

// This default reads the profile through sl_net_get_profile and joins with a 120 s time-out, which
// join_plan charges in full for a silent access point.
__attribute__((weak)) sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    sl_net_wifi_client_profile_t profile{};
    const sl_status_t status = sl_net_get_profile(interface, profile_id, &profile);
    if(status != SL_STATUS_OK) return status;
    return sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
}

__attribute__((weak)) sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface) {
    (void)interface;
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

} // extern "C"
