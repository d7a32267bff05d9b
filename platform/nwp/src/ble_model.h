// Between the BLE controller model and the SDK's BLE calls: commands run on
// the model (simulated context), events go to the SDK's receive thread.
#pragma once

#include "nwp_sim_ble.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"

#include <functional>
#include <vector>

namespace ble_model {

enum class EventKind : uint8_t {
    AdvReport,
    Connect,
    EnhanceConnect,
    Disconnect,
    PhyUpdate,
    DataLength,
    ConnUpdate,
    RemoteFeatures,
    MoreData,
    Write,
    Mtu,
};

struct Event {
    EventKind kind;
    uint16_t status;
    union {
        rsi_ble_event_adv_report_t adv_report;
        rsi_ble_event_conn_status_t connect;
        rsi_ble_event_enhance_conn_status_t enhance_connect;
        rsi_ble_event_disconnect_t disconnect;
        rsi_ble_event_phy_update_t phy;
        rsi_ble_event_data_length_update_t data_length;
        rsi_ble_event_conn_update_t conn_update;
        rsi_ble_event_remote_features_t features;
        rsi_ble_event_le_dev_buf_ind_t more_data;
        rsi_ble_event_write_t write;
        rsi_ble_event_mtu_t mtu;
    };
};

// One call on the model, recorded with its arguments; an armed failure
// answers instead of `op`.
using Op = std::function<int32_t()>;
int32_t execute(nwp_sim_ble::BleCall call, std::vector<uint32_t> args, std::vector<uint8_t> data, const Op& op);
uint64_t latency(nwp_sim_ble::BleCall call);

// Controller operations, on the model.
int32_t set_local_name(const uint8_t* name, size_t size);
int32_t set_advertise_data(const uint8_t* data, uint16_t size);
int32_t set_advertising(bool on);
int32_t add_service(const uuid_t& uuid, rsi_ble_resp_add_serv_t* response);
int32_t add_attribute(const rsi_ble_req_add_att_t& request);
int32_t set_value(uint16_t handle, const uint8_t* data, uint16_t size);
int32_t get_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response);
int32_t notify(const uint8_t* address, uint16_t handle, const uint8_t* data, uint16_t size);
int32_t mtu_exchange(const uint8_t* address, uint8_t mtu);
int32_t conn_params(const uint8_t* address, uint16_t min_interval, uint16_t max_interval, uint16_t latency,
                    uint16_t timeout);
int32_t data_length(const uint8_t* address, uint16_t octets, uint16_t time);
int32_t phy(const uint8_t* address, uint8_t tx, uint8_t rx, uint16_t coded);
int32_t buf_info(const uint8_t* address, uint8_t mode, uint8_t count);

int32_t set_scan_response_data(const uint8_t* data, uint16_t size);
int32_t get_local_name(rsi_bt_resp_get_local_name_t* response);
int32_t get_rssi(const uint8_t* address, int8_t* rssi);
int32_t get_device_state(uint8_t* state);
int32_t write_response(const uint8_t* address, uint8_t type);
// Advertising or connected: the radio is not free for a radio test.
bool link_active();

// Radio tests (ble_model_rf.cpp).
int32_t per_transmit(const rsi_ble_per_transmit_t& request);
int32_t per_receive(const rsi_ble_per_receive_t& request);
int32_t per_stats(uint8_t type, rsi_bt_per_stats_t* stats);
int32_t tx_test_mode(uint8_t channel, uint8_t phy, uint8_t length, uint8_t payload_type);
int32_t rx_test_mode(uint8_t channel, uint8_t phy, uint8_t modulation_index);
int32_t end_test_mode(uint16_t* packets);
bool radio_test_running();
// The WLAN side's region and radio switch, as far as the BLE tools use them.
int32_t set_region(uint32_t mode, uint32_t band, uint32_t region);
int32_t disable_wlan_radio();

// The 16 on-air bytes of a 128-bit UUID in the SDK's form, and back.
std::vector<uint8_t> on_air(const uuid_t& uuid);

} // namespace ble_model

// The SDK's side: runs one event's callback on the receive thread.
void ble_sdk_deliver(const ble_model::Event& event);
// Host-side state of the SDK's BLE part, cleared at a reset.
void ble_sdk_reset();
