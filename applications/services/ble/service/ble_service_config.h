#pragma once
// The four GATT services the peripheral offers, as constant tables, and the
// UUID type they are written in.

#include "services/ble/ble_intercom.h"

#include <array>
#include <cstddef>
#include <cstdint>

// 16-bit, or 128-bit in text order (most significant byte first).
union Char_UUID_t {
    uint16_t Char_UUID_16;
    uint8_t Char_UUID_128[16];
};

struct BleUuid {
    Char_UUID_t uuid;
    uint8_t uuid_size; // 2 or 16
};

// Sizes other than 2 and 16 never compare equal.
bool ble_compare_uuid(const BleUuid& a, const BleUuid& b);

enum BleCharProperty : uint8_t {
    BleCharPropertyRead = 0x02,
    BleCharPropertyWrite = 0x08,
    BleCharPropertyNotify = 0x10,
    BleCharPropertyIndicate = 0x20,
};

struct BleCharacteristicDescriptor {
    uint16_t intercom_index;
    Char_UUID_t uuid;
    uint8_t uuid_size;
    uint8_t char_properties;
    uint8_t initial_data_size; // 0: the first value sets it
    uint8_t security_permissions;
    const char* name;
};

struct BleServiceDescriptor {
    Char_UUID_t uuid;
    uint8_t uuid_size;
    BleServiceIndex index;
    uint8_t char_count;
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
};

// "6e400001-b5a3-f393-e0a9-e50e24dcca9e" as 16 bytes in text order.
consteval Char_UUID_t ble_uuid128(const char (&text)[37]) {
    Char_UUID_t u{.Char_UUID_128 = {}};
    auto nibble = [](char c) -> uint8_t {
        return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    size_t at = 0;
    for(size_t i = 0; i < 16; i++) {
        if(text[at] == '-') at++;
        u.Char_UUID_128[i] = static_cast<uint8_t>(nibble(text[at]) << 4 | nibble(text[at + 1]));
        at += 2;
    }
    return u;
}

consteval Char_UUID_t ble_uuid16(uint16_t value) {
    Char_UUID_t u{};
    u.Char_UUID_16 = value;
    return u;
}

extern const BleServiceDescriptor ble_service_device_info;
extern const BleServiceDescriptor ble_service_battery;
extern const BleServiceDescriptor ble_service_uart;
extern const BleServiceDescriptor ble_service_hm10_uart;

// Indexed by BleServiceIndex.
extern const std::array<const BleServiceDescriptor*, BleServiceIndexCount> service_config;
