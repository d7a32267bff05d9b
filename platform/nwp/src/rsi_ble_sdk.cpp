// The SDK's Bluetooth LE calls: each is one command to the NWP through the
// command engine thread, run on the controller model after its latency.
// Events come back on the receive thread, where the registered callbacks run.
#include "ble_model.h"
#include "nwp_sdk.h"

#include <cstdio>
#include <cstring>

namespace {

using nwp_sim_ble::BleCall;

struct Callbacks {
    rsi_ble_gap_callbacks_t gap;
    rsi_ble_gap_extended_callbacks_t extended;
    rsi_ble_gatt_callbacks_t gatt;
};

Callbacks g_callbacks;

struct Pending {
    BleCall call;
    std::vector<uint32_t> args;
    std::vector<uint8_t> data;
    const ble_model::Op* op;
};

sl_status_t run_on_model(void* context) {
    auto* p = static_cast<Pending*>(context);
    return static_cast<sl_status_t>(ble_model::execute(p->call, std::move(p->args), std::move(p->data), *p->op));
}

int32_t command(BleCall call, std::vector<uint32_t> args, std::vector<uint8_t> data, const ble_model::Op& op) {
    Pending pending{call, std::move(args), std::move(data), &op};
    return static_cast<int32_t>(nwp_sdk_command(&run_on_model, &pending, ble_model::latency(call)));
}

std::vector<uint8_t> bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return {p, p + size};
}

} // namespace

void ble_sdk_reset() {
    g_callbacks = {};
}

void ble_sdk_deliver(const ble_model::Event& event) {
    using ble_model::EventKind;
    ble_model::Event e = event; // the callbacks take mutable records
    const Callbacks& c = g_callbacks;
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
        if(c.gap.disconnect) c.gap.disconnect(&e.disconnect, e.disconnect.reason);
        break;
    case EventKind::PhyUpdate:
        if(c.gap.phy_update) c.gap.phy_update(&e.phy);
        break;
    case EventKind::DataLength:
        if(c.gap.data_length_update) c.gap.data_length_update(&e.data_length);
        break;
    case EventKind::ConnUpdate:
        if(c.gap.conn_update_complete) c.gap.conn_update_complete(&e.conn_update, e.status);
        break;
    case EventKind::RemoteFeatures:
        if(c.extended.remote_features) c.extended.remote_features(&e.features);
        break;
    case EventKind::MoreData:
        if(c.extended.more_data_request) c.extended.more_data_request(&e.more_data);
        break;
    case EventKind::Write:
        if(c.gatt.write) c.gatt.write(0, &e.write);
        break;
    case EventKind::Mtu:
        if(c.gatt.mtu) c.gatt.mtu(&e.mtu);
        break;
    }
}

extern "C" {

void rsi_ble_gap_register_callbacks(const rsi_ble_gap_callbacks_t* callbacks) {
    g_callbacks.gap = callbacks ? *callbacks : rsi_ble_gap_callbacks_t{};
}

void rsi_ble_gap_extended_register_callbacks(const rsi_ble_gap_extended_callbacks_t* callbacks) {
    g_callbacks.extended = callbacks ? *callbacks : rsi_ble_gap_extended_callbacks_t{};
}

void rsi_ble_gatt_register_callbacks(const rsi_ble_gatt_callbacks_t* callbacks) {
    g_callbacks.gatt = callbacks ? *callbacks : rsi_ble_gatt_callbacks_t{};
}

uint8_t* rsi_6byte_dev_address_to_ascii(uint8_t* ascii, const uint8_t* address) {
    if(!ascii || !address) return ascii;
    std::snprintf(reinterpret_cast<char*>(ascii), 18, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4],
                  address[3], address[2], address[1], address[0]);
    return ascii;
}

int32_t rsi_bt_set_local_name(const uint8_t* name) {
    if(!name) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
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
    return command(BleCall::AddService, {uuid.size}, ble_model::on_air(uuid),
                   [=] { return ble_model::add_service(uuid, response); });
}

int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* request) {
    if(!request) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    const uint16_t n = request->data_len <= RSI_BLE_MAX_ATT_DATA ? request->data_len : 0;
    const uint32_t type16 = request->att_uuid.size == 2 ? request->att_uuid.val.val16 : 0;
    return command(BleCall::AddAttribute, {request->handle, type16, request->property, request->data_len},
                   bytes(request->data, n), [=] { return ble_model::add_attribute(*request); });
}

int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data) {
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
    const auto* address = reinterpret_cast<const uint8_t*>(dev_addr);
    return command(BleCall::SetPhy, {tx_phy, rx_phy, coded_phy}, {},
                   [=] { return ble_model::phy(address, tx_phy, rx_phy, coded_phy); });
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_count) {
    if(!dev_addr) return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
    return command(BleCall::SetBufInfo, {buf_mode, buf_count}, {},
                   [=] { return ble_model::buf_info(dev_addr, buf_mode, buf_count); });
}

} // extern "C"
