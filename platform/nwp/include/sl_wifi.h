/* Wireless SDK: NWP boot and the Wi-Fi calls. */
#ifndef SL_WIFI_H
#define SL_WIFI_H

#include "sl_status.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wrapping the six octets in a struct lets an address be assigned and passed by value as one unit,
   which a bare array cannot be. */
typedef struct {
    uint8_t octet[6];
} sl_mac_address_t;

/* The values combine as bits: 5, the 2.4 GHz client, is CLIENT (1) with 2_4GHZ (4). */
typedef enum {
    SL_WIFI_INVALID_INTERFACE = 0,
    SL_WIFI_CLIENT_INTERFACE = 1,
    SL_WIFI_AP_INTERFACE = 2,
    SL_WIFI_2_4GHZ_INTERFACE = 4,
    SL_WIFI_CLIENT_2_4GHZ_INTERFACE = 5,
} sl_wifi_interface_t;

typedef enum {
    SL_WIFI_BAND_MODE_2_4GHZ = 0,
} sl_wifi_band_mode_t;

typedef enum {
    SL_WIFI_REGION_US = 1,
    SL_WIFI_REGION_WORLD_DOMAIN = 4,
} sl_wifi_region_code_t;

/* Goes into boot_config.oper_mode; 8 is the transmit-test mode that the RF test and correction
   calls require, and in any other mode they answer SL_STATUS_NOT_SUPPORTED. */
typedef enum {
    SL_WIFI_CLIENT_MODE = 0,
    SL_WIFI_ENTERPRISE_CLIENT_MODE = 2,
    SL_WIFI_ACCESS_POINT_MODE = 6,
    SL_WIFI_TRANSMIT_TEST_MODE = 8,
    SL_WIFI_CONCURRENT_MODE = 9,
} sl_wifi_operation_mode_t;

typedef enum {
    SL_WIFI_SYSTEM_WLAN_MODE = 0,
    SL_WIFI_SYSTEM_BLE_MODE = 12,
    SL_WIFI_SYSTEM_WLAN_BLE_MODE = 13,
} sl_wifi_system_coex_mode_t;

typedef struct {
    sl_wifi_operation_mode_t oper_mode;
    sl_wifi_system_coex_mode_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
} sl_wifi_system_boot_configuration_t;

typedef struct {
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
} sl_wifi_system_ta_pool_t;

/* Handed to sl_wifi_init at boot; its band, region and boot_config decide which later calls the
   NWP accepts. */
typedef struct {
    uint8_t boot_option;
    const sl_mac_address_t* mac_address; /* NULL: the NWP's own address */
    sl_wifi_band_mode_t band;
    sl_wifi_region_code_t region_code;
    sl_wifi_system_boot_configuration_t boot_config;
    sl_wifi_system_ta_pool_t ta_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
} sl_wifi_device_configuration_t;

/* With seven single bytes ahead of it, build_num sits at offset 8 on common ABIs, so one padding
   byte precedes it. */
typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
} sl_wifi_firmware_version_t;

/* Events the NWP reports asynchronously; later families add theirs. */
typedef uint32_t sl_wifi_event_t;
/* sl_wifi_default_event_handler has exactly this signature, so it can be passed to sl_wifi_init as
   the handler. */
typedef sl_status_t (*sl_wifi_event_handler_t)(
    sl_wifi_event_t event, sl_status_t status, void* data, uint32_t data_length, void* arg);

sl_status_t sl_wifi_default_event_handler(
    sl_wifi_event_t event, sl_status_t status, void* data, uint32_t data_length, void* arg);

/* The SDK's ready-made configuration for station and access point at once. */
extern const sl_wifi_device_configuration_t sl_wifi_default_concurrent_configuration;

/* Boots the NWP and starts the SDK's threads; 18 when it is up already. */
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void* context,
                         sl_wifi_event_handler_t event_handler);
/* Shuts the NWP down and joins the SDK's threads. */
sl_status_t sl_wifi_deinit(void);

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);
/* The interface picks which address is read, for example SL_WIFI_CLIENT_INTERFACE or
   SL_WIFI_AP_INTERFACE. */
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

#include "sl_wifi_station.h"
#include "sl_wifi_rf_test.h"

#ifdef __cplusplus
}
#endif

#endif
