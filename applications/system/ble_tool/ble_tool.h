#pragma once
// What the BLE radio tools share: the shape of their device configuration
// and the firmware version line they print.

#include "sl_wifi.h"

#include <cstdint>
#include <cstdio>

// Client mode on 2.4 GHz in the US region with the BLE stack; the tools
// differ in the coex mode and two feature maps.
constexpr sl_wifi_device_configuration_t ble_tool_configuration(
    sl_wifi_system_coex_mode_t coex_mode, uint32_t tcp_ip_feature_bit_map, uint32_t config_feature_bit_map) {
    sl_wifi_device_configuration_t c{};
    c.boot_option = 0x31;
    c.mac_address = nullptr;
    c.band = SL_WIFI_BAND_MODE_2_4GHZ;
    c.region_code = SL_WIFI_REGION_US;
    c.boot_config.oper_mode = SL_WIFI_CLIENT_MODE;
    c.boot_config.coex_mode = coex_mode;
    c.boot_config.feature_bit_map = 0xB0;
    c.boot_config.tcp_ip_feature_bit_map = tcp_ip_feature_bit_map;
    c.boot_config.custom_feature_bit_map = 0x80000000u;
    c.boot_config.ext_custom_feature_bit_map = 0xA0480000u;
    c.boot_config.bt_feature_bit_map = 0xC0000000u;
    c.boot_config.ext_tcp_ip_feature_bit_map = 0x80000000u;
    c.boot_config.ble_feature_bit_map = 0xC81E1A50u;
    c.boot_config.ble_ext_feature_bit_map = 0x802;
    c.boot_config.config_feature_bit_map = config_feature_bit_map;
    return c;
}

#define BLE_TOOL_VERSION_FORMAT "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d"
#define BLE_TOOL_VERSION_ARGS(v)                                                                            \
    static_cast<unsigned>((v).chip_id), static_cast<unsigned>((v).rom_id), (v).major, (v).minor,           \
        (v).security_version, (v).patch_num, (v).customer_id, (v).build_num

// A setter's argument as its guard judged it; a refusal is followed by the
// setter's usage text.
inline bool ble_tool_usage_unless(bool accepted, const char* usage) {
    if(!accepted) printf("%s", usage);
    return accepted;
}
