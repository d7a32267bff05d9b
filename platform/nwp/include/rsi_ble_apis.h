/* Wireless SDK: the Bluetooth LE peripheral calls and their events. Every
 * call returns 0 on success, an SDK status otherwise; per-connection calls
 * name the peer by its 6-byte address. Event callbacks run on the SDK's
 * receive thread. */
#ifndef RSI_BLE_APIS_H
#define RSI_BLE_APIS_H

#include "rsi_bt_common_apis.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSI_DEV_ADDR_LEN 6
#define RSI_BLE_MAX_ATT_DATA 240
#define RSI_BLE_MAX_ADV_DATA 31
#define RSI_BLE_WRITE_VALUE_MAX 240

/* Statuses of the BLE calls. */
/* The NWP was booted with a coex mode without BLE (neither 12 nor 13). */
#define RSI_BLE_STATUS_NOT_ENABLED     ((int32_t)0x4E01)
#define RSI_BLE_STATUS_INVALID_HANDLE  ((int32_t)0x4A01)
#define RSI_BLE_STATUS_INVALID_REQUEST ((int32_t)0x4A02)
#define RSI_BLE_STATUS_NOT_CONNECTED   ((int32_t)0x4E02)
#define RSI_BLE_STATUS_BUSY            ((int32_t)0x4E03)

typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} uuid128_t;

/* size: 2 or 16. */
typedef struct {
    uint8_t size;
    uint8_t reserved[3];
    union {
        uint16_t val16;
        uuid128_t val128;
    } val;
} uuid_t;

typedef struct {
    void* serv_handler;
    uint16_t start_handle;
} rsi_ble_resp_add_serv_t;

typedef struct {
    void* serv_handler;
    uint16_t handle;
    uuid_t att_uuid;
    uint8_t property;
    uint8_t config_bitmap;
    uint16_t data_len;
    uint8_t data[RSI_BLE_MAX_ATT_DATA];
} rsi_ble_req_add_att_t;

typedef struct {
    uint16_t handle;
    uint16_t data_len;
    uint8_t data[RSI_BLE_MAX_ATT_DATA];
} rsi_ble_resp_local_att_value_t;

/* Event records. */
typedef struct {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t adv_data_len;
    uint8_t adv_data[RSI_BLE_MAX_ADV_DATA];
    int8_t rssi;
    uint8_t report_type;
} rsi_ble_event_adv_report_t;

typedef struct {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t status;
} rsi_ble_event_conn_status_t;

typedef struct {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t role;
    uint16_t status;
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t supervision_timeout;
} rsi_ble_event_enhance_conn_status_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_type;
    uint16_t reason;
} rsi_ble_event_disconnect_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t TxPhy;
    uint8_t RxPhy;
} rsi_ble_event_phy_update_t;

typedef struct {
    uint8_t remote_dev_address[RSI_DEV_ADDR_LEN];
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
} rsi_ble_event_data_length_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t timeout;
} rsi_ble_event_conn_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t remote_features[8];
} rsi_ble_event_remote_features_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t available_buf_count;
} rsi_ble_event_le_dev_buf_ind_t;

/* 251 bytes. `length` is what the peer wrote (up to 255); `att_value` holds
 * at most its first 240 bytes. */
typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t reserved;
    uint8_t pkt_type;
    uint8_t handle[2];
    uint8_t length;
    uint8_t att_value[RSI_BLE_WRITE_VALUE_MAX];
} rsi_ble_event_write_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t mtu_size;
} rsi_ble_event_mtu_t;

typedef void (*rsi_ble_on_adv_report_event_t)(rsi_ble_event_adv_report_t* event);
typedef void (*rsi_ble_on_connect_t)(rsi_ble_event_conn_status_t* event);
typedef void (*rsi_ble_on_enhance_connect_t)(rsi_ble_event_enhance_conn_status_t* event);
typedef void (*rsi_ble_on_disconnect_t)(rsi_ble_event_disconnect_t* event, uint16_t reason);
typedef void (*rsi_ble_on_phy_update_complete_t)(rsi_ble_event_phy_update_t* event);
typedef void (*rsi_ble_on_data_length_update_t)(rsi_ble_event_data_length_update_t* event);
typedef void (*rsi_ble_on_conn_update_complete_t)(rsi_ble_event_conn_update_t* event, uint16_t status);
typedef void (*rsi_ble_on_remote_features_t)(rsi_ble_event_remote_features_t* event);
typedef void (*rsi_ble_on_le_more_data_req_t)(rsi_ble_event_le_dev_buf_ind_t* event);
typedef void (*rsi_ble_on_gatt_write_event_t)(uint16_t event_id, rsi_ble_event_write_t* event);
typedef void (*rsi_ble_on_mtu_event_t)(rsi_ble_event_mtu_t* event);

/* Unset members receive no events. */
typedef struct {
    rsi_ble_on_adv_report_event_t adv_report;
    rsi_ble_on_connect_t connect;
    rsi_ble_on_disconnect_t disconnect;
    rsi_ble_on_phy_update_complete_t phy_update;
    rsi_ble_on_data_length_update_t data_length_update;
    rsi_ble_on_enhance_connect_t enhance_connect;
    rsi_ble_on_conn_update_complete_t conn_update_complete;
} rsi_ble_gap_callbacks_t;

typedef struct {
    rsi_ble_on_remote_features_t remote_features;
    rsi_ble_on_le_more_data_req_t more_data_request;
} rsi_ble_gap_extended_callbacks_t;

typedef struct {
    rsi_ble_on_gatt_write_event_t write;
    rsi_ble_on_mtu_event_t mtu;
} rsi_ble_gatt_callbacks_t;

/* Radio test requests, sent whole; the enable member starts (1) or stops
 * (0) the test. Multi-byte members are stored least significant byte first. */
typedef struct {
    uint8_t cmd_ix; /* RSI_BLE_PER_TRANSMIT_CMD */
    uint8_t transmit_enable;
    uint8_t access_addr[4];
    uint8_t phy_rate; /* 1: 1M, 2: 2M, 4: coded S8, 8: coded S2 */
    uint8_t rx_chnl_num;
    uint8_t tx_chnl_num;
    uint8_t scrambler_seed;
    uint8_t le_chnl_type;
    uint8_t freq_hop_en;
    uint8_t ant_sel;
    uint8_t pll_mode;
    uint8_t rf_type;
    uint8_t rf_chain;
    uint8_t pkt_len[2];
    uint8_t payload_type;
    uint8_t tx_power;
    uint8_t transmit_mode; /* 0 burst, 1 continuous, 2 continuous wave */
    uint8_t inter_pkt_gap;
    uint8_t num_pkts[4]; /* 0: without end */
} rsi_ble_per_transmit_t;

typedef struct {
    uint8_t cmd_ix; /* RSI_BLE_PER_RECEIVE_CMD */
    uint8_t receive_enable;
    uint8_t access_addr[4];
    uint8_t phy_rate;
    uint8_t rx_chnl_num;
    uint8_t tx_chnl_num;
    uint8_t scrambler_seed;
    uint8_t le_chnl_type;
    uint8_t freq_hop_en;
    uint8_t ant_sel;
    uint8_t pll_mode;
    uint8_t rf_type;
    uint8_t rf_chain;
    uint8_t ext_data_len_indication;
    uint8_t loop_back_mode;
    uint8_t duty_cycling_en;
} rsi_ble_per_receive_t;

#define RSI_BLE_PER_TRANSMIT_CMD 0x13
#define RSI_BLE_PER_RECEIVE_CMD  0x14

#ifdef __cplusplus
static_assert(sizeof(rsi_ble_per_transmit_t) == 26, "PER transmit request layout");
static_assert(sizeof(rsi_ble_per_receive_t) == 19, "PER receive request layout");
static_assert(sizeof(rsi_ble_event_write_t) == 251, "write event layout");
#endif

/* Bits of the controller state. */
#define RSI_BLE_STATE_ADVERTISING 0x01
#define RSI_BLE_STATE_CONNECTED   0x04

void rsi_ble_gap_register_callbacks(const rsi_ble_gap_callbacks_t* callbacks);
void rsi_ble_gap_extended_register_callbacks(const rsi_ble_gap_extended_callbacks_t* callbacks);
void rsi_ble_gatt_register_callbacks(const rsi_ble_gatt_callbacks_t* callbacks);

/* A NUL-terminated name of at most 16 letters; also the GAP Device Name. */
int32_t rsi_bt_set_local_name(const uint8_t* name);
/* "AA:BB:CC:DD:EE:FF" (18 bytes with the NUL) from an address stored least
 * significant byte first. */
uint8_t* rsi_6byte_dev_address_to_ascii(uint8_t* ascii, const uint8_t* address);

int32_t rsi_ble_set_advertise_data(const uint8_t* data, uint16_t data_len);
/* The answer to active scans. */
int32_t rsi_ble_set_scan_response_data(const uint8_t* data, uint16_t data_len);
int32_t rsi_ble_start_advertising(void);
int32_t rsi_ble_stop_advertising(void);

/* The service's start handle comes back in `response`. */
int32_t rsi_ble_add_service(uuid_t uuid, rsi_ble_resp_add_serv_t* response);
int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* request);
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data);
int32_t rsi_ble_get_local_att_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response);
int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* data);

int32_t rsi_ble_mtu_exchange_event(const uint8_t* dev_addr, uint8_t mtu_size);
int32_t rsi_ble_conn_params_update(const uint8_t* dev_addr, uint16_t min_interval, uint16_t max_interval,
                                   uint16_t latency, uint16_t timeout);
int32_t rsi_ble_set_data_len(const uint8_t* dev_addr, uint16_t tx_octets, uint16_t tx_time);
int32_t rsi_ble_setphy(const int8_t* dev_addr, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy);
/* Answers the peer's write request (type 0). */
int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t type);
/* RSI_BLE_STATE_* bits. */
int32_t rsi_ble_get_device_state(uint8_t* resp);

int32_t rsi_ble_per_transmit(const rsi_ble_per_transmit_t* request);
int32_t rsi_ble_per_receive(const rsi_ble_per_receive_t* request);
/* LE test mode: channel 0 to 39, PHY 1 to 4; the end reports the packets a
 * receiver test received (0 after a transmitter test). */
int32_t rsi_ble_tx_test_mode(uint8_t channel, uint8_t phy, uint8_t length, uint8_t payload_type);
int32_t rsi_ble_rx_test_mode(uint8_t channel, uint8_t phy, uint8_t modulation_index);
int32_t rsi_ble_end_test_mode(uint16_t* packets);

int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_count);

#ifdef __cplusplus
}
#endif

#endif
