// The SDK's Bluetooth LE calls: each is one command to the NWP through the
// command engine thread, run on the controller model after its latency.
// Events come back on the receive thread, where the registered callbacks run.
#include "ble_model.h"
#include "nwp_sdk.h"

#include "sl_si91x_radio.h"
#include "sl_utility.h"

#include <cstdio>
#include <cstring>

// The SDK prints through the firmware's standard output, as its own code does.
extern "C" int __wrap_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace {

using nwp_sim_ble::BleCall;

// One copy of each of the three callback tables. A zeroed table means no callbacks, and
// ble_sdk_deliver skips any null entry.
struct Callbacks {
    rsi_ble_gap_callbacks_t gap;
    rsi_ble_gap_extended_callbacks_t extended;
    rsi_ble_gatt_callbacks_t gatt;
};

// Registrations belong to one boot of the NWP: its shutdown clears them.
struct Registered {
    Callbacks callbacks;
    // The nwp_sim::boot_count() value the tables were registered under. Once the live count moves
    // past it, registered() drops the tables.
    uint32_t boot;
};

Registered g_registered;

// Returns the tables for the current boot. If the NWP has booted since they were stamped, it first
// swaps in empty tables and stamps the new count. For example, callbacks set during boot 3 are
// seen while boot_count() is 3, and the first call after it reads 4 empties them.
const Callbacks& registered() {
    if(g_registered.boot != nwp_sim::boot_count()) g_registered = {{}, nwp_sim::boot_count()};
    return g_registered.callbacks;
}

// Runs the boot check before handing the tables out for writing. A registration made early in a
// new boot is then stamped with that boot, so the next read does not wipe it.
Callbacks& registering() {
    (void)registered();
    return g_registered.callbacks;
}

// One BLE command on its way to the engine: the call, its numeric arguments and payload for
// ble_model::execute, and the operation run on the model. It lives on command()'s stack, which
// stays valid because the caller blocks until the NWP answers.
struct Pending {
    BleCall call;
    std::vector<uint32_t> args;
    std::vector<uint8_t> data;
    const ble_model::Op* op;
};

// Runs on the command engine thread as the family function. It moves the arguments and payload out
// of the Pending, so each Pending is executed once.
sl_status_t run_on_model(void* context) {
    auto* p = static_cast<Pending*>(context);
    return static_cast<sl_status_t>(ble_model::execute(p->call, std::move(p->args), std::move(p->data), *p->op));
}

// Wraps the call into a Pending and issues it with the call's model latency. The sl_status_t
// result comes back as the SDK's int32_t, including SL_STATUS_NOT_INITIALIZED when the SDK is
// down.
int32_t command(BleCall call, std::vector<uint32_t> args, std::vector<uint8_t> data, const ble_model::Op& op) {
    Pending pending{call, std::move(args), std::move(data), &op};
    return static_cast<int32_t>(nwp_sdk_command(&run_on_model, &pending, ble_model::latency(call)));
}

// Snapshots size bytes at call time. The operation lambdas instead keep the caller's pointers and
// read through them only when the model runs.
std::vector<uint8_t> bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return {p, p + size};
}

} // namespace

// Zeroes the tables and the boot stamp, so the next registered() call resets them again unless
// boot_count() is zero.
void ble_sdk_reset() {
    g_registered = {};
}

// Hands one event to the matching callback of the current boot, and kinds with no registered
// callback are dropped. The local copy exists because the callbacks take non-const pointers.
void ble_sdk_deliver(const ble_model::Event& event) {
    using ble_model::EventKind;
    ble_model::Event e = event; // the callbacks take mutable records
    const Callbacks& c = registered();
    switch(e.kind) {
    case EventKind::AdvReport:
        if(c.gap.adv_report) c.gap.adv_report(&e.adv_report);
        break;
    case EventKind::Connect:
        if(c.gap.connect) c.gap.connect(&e.connect);
        break;
    case EventKind::EnhanceConnect:
        if(c.gap.enhance_connect) c.gap.enhance_connect(&e.enhance_connect);
        break;
    case EventKind::Disconnect:
        // Disconnect callbacks also get the reason, taken from the event's own record.
        if(c.gap.disconnect) c.gap.disconnect(&e.disconnect, e.disconnect.reason);
        break;
    case EventKind::PhyUpdate:
        if(c.gap.phy_update) c.gap.phy_update(&e.phy);
        break;
    case EventKind::DataLength:
        if(c.gap.data_length_update) c.gap.data_length_update(&e.data_length);
        break;
    case EventKind::ConnUpdate:
        // The status comes from the event's shared status field, not from the update record.
        if(c.gap.conn_update_complete) c.gap.conn_update_complete(&e.conn_update, e.status);
        break;
    case EventKind::RemoteFeatures:
        if(c.extended.remote_features) c.extended.remote_features(&e.features);
        break;
    case EventKind::MoreData:
        if(c.extended.more_data_request) c.extended.more_data_request(&e.more_data);
        break;
    case EventKind::Write:
        // The first argument is always passed as 0.
        if(c.gatt.write) c.gatt.write(0, &e.write);
        break;
    case EventKind::Mtu:
        if(c.gatt.mtu) c.gatt.mtu(&e.mtu);
        break;
    }
}

extern "C" {

void rsi_ble_gap_register_callbacks(const rsi_ble_gap_callbacks_t* callbacks) {
    // A null table unregisters every GAP callback. Otherwise the table is copied, so the caller's
    // struct need not outlive the call. The extended and GATT registrations below follow the same
    // rule.
    registering().gap = callbacks ? *callbacks : rsi_ble_gap_callbacks_t{};
}

void rsi_ble_gap_extended_register_callbacks(const rsi_ble_gap_extended_callbacks_t* callbacks) {
    registering().extended = callbacks ? *callbacks : rsi_ble_gap_extended_callbacks_t{};
}

void rsi_ble_gatt_register_callbacks(const rsi_ble_gatt_callbacks_t* callbacks) {
    registering().gatt = callbacks ? *callbacks : rsi_ble_gatt_callbacks_t{};
}

// Formats the six bytes last-to-first as uppercase hex pairs, and 17 characters plus the
// terminator fill the 18 bytes written. For example, bytes 01 02 03 04 05 06 give
// "06:05:04:03:02:01". A null argument returns ascii untouched.
uint8_t* rsi_6byte_dev_address_to_ascii(uint8_t* ascii, const uint8_t* address) {
    if(!ascii || !address) return ascii;
    std::snprintf(reinterpret_cast<char*>(ascii), 18, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4],
                  address[3], address[2], address[1], address[0]);
    return ascii;
}

int32_t rsi_bt_set_local_name(const uint8_t* name) {
    if(!name) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    // A name with no terminator in its first 64 bytes is taken as 64 bytes long. That length goes
    // both as the argument and as the payload size.
    const size_t size = strnlen(reinterpret_cast<const char*>(name), 64);
    return command(BleCall::SetLocalName, {static_cast<uint32_t>(size)}, bytes(name, size),
                   [=] { return ble_model::set_local_name(name, size); });
}

int32_t rsi_ble_set_advertise_data(const uint8_t* data, uint16_t data_len) {
    if(!data) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::SetAdvertiseData, {data_len}, bytes(data, data_len),
                   [=] { return ble_model::set_advertise_data(data, data_len); });
}

int32_t rsi_ble_start_advertising(void) {
    return command(BleCall::StartAdvertising, {}, {}, [] { return ble_model::set_advertising(true); });
}

int32_t rsi_ble_stop_advertising(void) {
    return command(BleCall::StopAdvertising, {}, {}, [] { return ble_model::set_advertising(false); });
}

int32_t rsi_ble_add_service(uuid_t uuid, rsi_ble_resp_add_serv_t* response) {
    if(!response) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    // The argument is the UUID's size field and the payload its on-air bytes.
    return command(BleCall::AddService, {uuid.size}, ble_model::on_air(uuid),
                   [=] { return ble_model::add_service(uuid, response); });
}

int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* request) {
    if(!request) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    // A data_len over RSI_BLE_MAX_ATT_DATA sends an empty payload, although data_len itself still
    // goes out as an argument.
    const uint16_t n = request->data_len <= RSI_BLE_MAX_ATT_DATA ? request->data_len : 0;
    // Only a 2-byte UUID contributes its 16-bit value. Other sizes send 0.
    const uint32_t type16 = request->att_uuid.size == 2 ? request->att_uuid.val.val16 : 0;
    return command(BleCall::AddAttribute,
                   {request->handle, type16, request->property, request->data_len, request->config_bitmap},
                   bytes(request->data, n), [=] { return ble_model::add_attribute(*request); });
}

int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data) {
    // A zero-length value may come with a null pointer, but any other length needs data.
    if(!data && data_len) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::SetLocalAttValue, {handle, data_len}, bytes(data, data_len),
                   [=] { return ble_model::set_value(handle, data, data_len); });
}

int32_t rsi_ble_get_local_att_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response) {
    if(!response) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::GetLocalAttValue, {handle}, {}, [=] { return ble_model::get_value(handle, response); });
}

int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* data) {
    if(!dev_addr || (!data && data_len)) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::NotifyValue, {handle, data_len}, bytes(data, data_len),
                   [=] { return ble_model::notify(dev_addr, handle, data, data_len); });
}

int32_t rsi_ble_mtu_exchange_event(const uint8_t* dev_addr, uint8_t mtu_size) {
    if(!dev_addr) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::MtuExchange, {mtu_size}, {}, [=] { return ble_model::mtu_exchange(dev_addr, mtu_size); });
}

int32_t rsi_ble_conn_params_update(const uint8_t* dev_addr, uint16_t min_interval, uint16_t max_interval,
                                   uint16_t latency, uint16_t timeout) {
    if(!dev_addr) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::ConnParamsUpdate, {min_interval, max_interval, latency, timeout}, {},
                   [=] { return ble_model::conn_params(dev_addr, min_interval, max_interval, latency, timeout); });
}

int32_t rsi_ble_set_data_len(const uint8_t* dev_addr, uint16_t tx_octets, uint16_t tx_time) {
    if(!dev_addr) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::SetDataLen, {tx_octets, tx_time}, {},
                   [=] { return ble_model::data_length(dev_addr, tx_octets, tx_time); });
}

int32_t rsi_ble_setphy(const int8_t* dev_addr, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy) {
    if(!dev_addr) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    // The address arrives as signed bytes and is reinterpreted, unchanged, for the model.
    const auto* address = reinterpret_cast<const uint8_t*>(dev_addr);
    return command(BleCall::SetPhy, {tx_phy, rx_phy, coded_phy}, {},
                   [=] { return ble_model::phy(address, tx_phy, rx_phy, coded_phy); });
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_count) {
    if(!dev_addr) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::SetBufInfo, {buf_mode, buf_count}, {},
                   [=] { return ble_model::buf_info(dev_addr, buf_mode, buf_count); });
}

int32_t rsi_bt_get_local_name(rsi_bt_resp_get_local_name_t* resp) {
    if(!resp) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::GetLocalName, {}, {}, [=] { return ble_model::get_local_name(resp); });
}

int32_t rsi_ble_set_scan_response_data(const uint8_t* data, uint16_t data_len) {
    if(!data) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::SetScanResponseData, {data_len}, bytes(data, data_len),
                   [=] { return ble_model::set_scan_response_data(data, data_len); });
}

int32_t rsi_bt_get_rssi(const uint8_t* dev_addr, int8_t* resp) {
    if(!dev_addr || !resp) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    // The payload is the device address itself, RSI_DEV_ADDR_LEN bytes.
    return command(BleCall::GetRssi, {}, bytes(dev_addr, RSI_DEV_ADDR_LEN),
                   [=] { return ble_model::get_rssi(dev_addr, resp); });
}

int32_t rsi_ble_get_device_state(uint8_t* resp) {
    if(!resp) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::GetDeviceState, {}, {}, [=] { return ble_model::get_device_state(resp); });
}

int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t type) {
    if(!dev_addr) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::WriteResponse, {type}, {}, [=] { return ble_model::write_response(dev_addr, type); });
}

int32_t rsi_ble_per_transmit(const rsi_ble_per_transmit_t* request) {
    if(!request) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    const rsi_ble_per_transmit_t copy = *request; // the request as it went out
    return command(BleCall::PerTransmit, {request->transmit_enable}, bytes(request, sizeof(*request)),
                   [=] { return ble_model::per_transmit(copy); });
}

int32_t rsi_ble_per_receive(const rsi_ble_per_receive_t* request) {
    if(!request) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    const rsi_ble_per_receive_t copy = *request;
    return command(BleCall::PerReceive, {request->receive_enable}, bytes(request, sizeof(*request)),
                   [=] { return ble_model::per_receive(copy); });
}

int32_t rsi_bt_per_stats(uint8_t cmd_type, rsi_bt_per_stats_t* stats) {
    if(!stats) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::PerStats, {cmd_type}, {}, [=] { return ble_model::per_stats(cmd_type, stats); });
}

int32_t rsi_ble_tx_test_mode(uint8_t channel, uint8_t phy, uint8_t length, uint8_t payload_type) {
    return command(BleCall::TxTestMode, {channel, phy, length, payload_type}, {},
                   [=] { return ble_model::tx_test_mode(channel, phy, length, payload_type); });
}

int32_t rsi_ble_rx_test_mode(uint8_t channel, uint8_t phy, uint8_t modulation_index) {
    return command(BleCall::RxTestMode, {channel, phy, modulation_index}, {},
                   [=] { return ble_model::rx_test_mode(channel, phy, modulation_index); });
}

int32_t rsi_ble_end_test_mode(uint16_t* packets) {
    if(!packets) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::EndTestMode, {}, {}, [=] { return ble_model::end_test_mode(packets); });
}

sl_status_t sl_si91x_set_device_region(sl_wifi_operation_mode_t mode, sl_wifi_band_mode_t band,
                                       sl_wifi_region_code_t region) {
    // The enums are widened to uint32_t once, so the recorded arguments and the values the model
    // gets are the same numbers.
    const auto m = static_cast<uint32_t>(mode);
    const auto b = static_cast<uint32_t>(band);
    const auto r = static_cast<uint32_t>(region);
    return static_cast<sl_status_t>(
        command(BleCall::SetDeviceRegion, {m, b, r}, {}, [=] { return ble_model::set_region(m, b, r); }));
}

sl_status_t sl_si91x_disable_radio(void) {
    return static_cast<sl_status_t>(
        command(BleCall::DisableRadio, {}, {}, [] { return ble_model::disable_wlan_radio(); }));
}

void print_firmware_version(const sl_wifi_firmware_version_t* version) {
    if(!version) return;
    // chip_id and rom_id print as adjacent hex digits with no separator, so 1 and 2 give "12". The
    // remaining fields print as dot-separated decimals.
    __wrap_printf("Firmware version: %x%x.%d.%d.%d.%d.%d.%d\r\n", version->chip_id, version->rom_id, version->major,
                version->minor, version->security_version, version->patch_num, version->customer_id,
                version->build_num);
}

} // extern "C"
