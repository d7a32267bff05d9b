/* Wireless SDK: the Wi-Fi station (security, scan, join, raw data frames and
 * the receive buffers). Included by sl_wifi.h. */
#ifndef SL_WIFI_STATION_H
#define SL_WIFI_STATION_H

#include "sl_status.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_WIFI_OPEN = 0,
    SL_WIFI_WPA = 1,
    SL_WIFI_WPA2 = 2,
    SL_WIFI_WEP = 3,
    SL_WIFI_WPA_ENTERPRISE = 4,
    SL_WIFI_WPA2_ENTERPRISE = 5,
    SL_WIFI_WPA_WPA2_MIXED = 6,
    SL_WIFI_WPA3 = 7,
    SL_WIFI_WPA3_TRANSITION = 8,
    SL_WIFI_WPA3_ENTERPRISE = 9,
    SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
    SL_WIFI_SECURITY_UNKNOWN = 0xFFFF,
} sl_wifi_security_t;

typedef struct {
    uint8_t value[32];
    uint8_t length;
} sl_wifi_ssid_t;

/* Credential ids; 1 is the default Wi-Fi client credential. */
typedef uint32_t sl_wifi_credential_id_t;
#define SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID ((sl_wifi_credential_id_t)1)

typedef struct {
    sl_wifi_ssid_t ssid;
    uint8_t channel;
    uint8_t bssid[6];
    sl_wifi_security_t security;
    sl_wifi_credential_id_t credential_id;
} sl_wifi_client_configuration_t;

/* Scan. */
typedef enum {
    SL_WIFI_SCAN_TYPE_ACTIVE = 0,
    SL_WIFI_SCAN_TYPE_PASSIVE = 1,
    SL_WIFI_SCAN_TYPE_EXTENDED = 2,
} sl_wifi_scan_type_t;

typedef struct {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint16_t channel_bitmap_2g4; /* bit n: channel n + 1 */
} sl_wifi_scan_configuration_t;

/* All 2.4 GHz channels, active scan. */
extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

typedef struct {
    uint8_t rf_channel;
    uint8_t security_mode;
    uint8_t rssi; /* the magnitude of the level in dBm */
    uint8_t network_type;
    uint8_t ssid[34];
    uint8_t bssid[6];
} sl_wifi_extended_scan_result_t;

typedef struct {
    sl_wifi_extended_scan_result_t* scan_results;
    uint16_t array_length;
    uint16_t* result_count;
} sl_wifi_extended_scan_result_parameters_t;

/* Starts a scan; 5 (in progress) when it runs, its end reported to the scan
 * callback on an SDK thread. */
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);
/* The results of the latest extended scan, kept until flushed. */
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
void sli_wifi_flush_scan_results_database(void);

/* What a finished scan hands its callback: the networks found, each entry
 * 46 bytes; `scan_count` of them follow the header (data_length is 8 + 46 x
 * scan_count). */
typedef struct {
    uint8_t rf_channel;
    uint8_t security_mode;
    uint8_t rssi; /* the magnitude of the level in dBm */
    uint8_t network_type;
    uint8_t ssid[34];
    uint8_t bssid[6];
    uint8_t reserved[2];
} sl_wifi_scan_info_t;

typedef struct {
    uint32_t scan_count;
    uint32_t reserved;
    sl_wifi_scan_info_t scan_info[];
} sl_wifi_scan_result_t;

/* Callbacks by event group; bit 31 of an event marks a failure, whose data
 * is then the sl_status_t of the failure. Once a registration with a null
 * function has returned, no callback of the group runs with the earlier
 * argument. */
typedef enum {
    SL_WIFI_SCAN_RESULT_EVENTS = 0,
    SL_WIFI_JOIN_EVENTS = 1,
    SL_WIFI_STATS_RESPONSE_EVENTS = 2,
    SL_WIFI_EVENT_GROUP_COUNT = 3,
} sl_wifi_event_group_t;

#define SL_WIFI_EVENT_FAIL_INDICATION (1u << 31)
#define SL_WIFI_SCAN_RESULT_EVENT ((sl_wifi_event_t)SL_WIFI_SCAN_RESULT_EVENTS)
/* With the failure bit: the station lost its access point (the data is the
 * sl_status_t, SL_STATUS_WIFI_CONNECTION_LOST). */
#define SL_WIFI_JOIN_EVENT ((sl_wifi_event_t)SL_WIFI_JOIN_EVENTS)
/* A receive statistics report (sl_wifi_async_stats_response_t). */
#define SL_WIFI_STATS_ASYNC_EVENT ((sl_wifi_event_t)0x0201)

typedef sl_status_t (*sl_wifi_callback_function_t)(
    uint32_t event, void* data, uint32_t data_length, void* arg);
sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function,
                                 void* arg);

/* Join and leave; the join waits for the access point up to timeout_ms. */
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* ap,
                            uint32_t timeout_ms);
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);

/* The 802.11 standard a link runs on. */
typedef enum {
    SL_WIFI_STANDARD_11B = 1,
    SL_WIFI_STANDARD_11G = 2,
    SL_WIFI_STANDARD_11N = 3,
    SL_WIFI_STANDARD_11AX = 5,
} sl_wifi_standard_t;

/* The station's association as the NWP sees it now. */
typedef struct {
    uint8_t bssid[6];
    uint16_t channel;
    sl_wifi_security_t security;
    sl_wifi_standard_t standard;
    int32_t rssi; /* dBm of the latest beacons */
} sl_wifi_association_info_t;

/* SL_STATUS_WIFI_NOT_CONNECTED while the station is not associated. */
sl_status_t sl_wifi_get_association_info(sl_wifi_interface_t interface, sl_wifi_association_info_t* info);

/* Queues one Ethernet frame for the air; refused when the queue is full or
 * the station is not associated. */
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                        uint16_t data_length);

/* A received-data buffer: a 16-byte descriptor (the frame length in its first
 * little-endian 16-bit word), then the frame. */
typedef struct sl_wifi_buffer sl_wifi_buffer_t;
/* The buffer's bytes from `offset` on; `data_length`, when given, receives how
 * many there are. */
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length);
/* The firmware's hook for every received data frame (command engine thread). */
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer);

#ifdef __cplusplus
}

static_assert(sizeof(sl_wifi_scan_info_t) == 46, "scan entry");
static_assert(sizeof(sl_wifi_scan_result_t) == 8, "scan result header");
#endif

#endif
