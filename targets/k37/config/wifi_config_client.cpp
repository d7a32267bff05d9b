#include "wifi_config_client.h"

// Each bit's meaning is the SDK's; the values are passed unchanged.
const sl_wifi_device_configuration_t wifi_config_client = {
    .boot_option = 0x31,
    .mac_address = nullptr,
    .band = SL_WIFI_BAND_MODE_2_4GHZ,
    .region_code = SL_WIFI_REGION_WORLD_DOMAIN,
    .boot_config =
        {
            .oper_mode = SL_WIFI_CLIENT_MODE,
            .coex_mode = SL_WIFI_SYSTEM_WLAN_BLE_MODE,
            .feature_bit_map = 0x37,
            .tcp_ip_feature_bit_map = 0x80000001u,
            .custom_feature_bit_map = 0x81000000u,
            .ext_custom_feature_bit_map = 0xA0402000u,
            .bt_feature_bit_map = 0xC0000000u,
            .ext_tcp_ip_feature_bit_map = 0x80000000u,
            .ble_feature_bit_map = 0xC81E1A50u,
            .ble_ext_feature_bit_map = 0x802,
            .config_feature_bit_map = 0x1,
        },
    .ta_pool = {.tx_ratio_in_buffer_pool = 1, .rx_ratio_in_buffer_pool = 1, .global_ratio_in_buffer_pool = 1},
    .efuse_data_type = 0,
    .nwp_fw_image_number = 0,
};
