/*
 * Lays out the advertising payload as five packed records of length, type and value, where each
 * length byte counts the type byte plus the value. ble_hw_config hands the whole struct to the
 * radio with sizeof, so the asserts below pin its 25 bytes and the offset of every record.
 */
#pragma once
// The fixed advertising record, handed to the radio as it stands.

#include <cstddef>
#include <cstdint>

#ifndef BLE_COMPANY_ID
// Used only when the build does not define it, and only as the manufacturer record's value.
#define BLE_COMPANY_ID 0xFFFF
#endif

// Seven name characters and the NUL; with the type byte this gives the name record its length of
// 9.
inline constexpr size_t kBleLocalNameSize = 8;

struct __attribute__((packed)) BleAdvertiseConfig {
    struct __attribute__((packed)) {
        uint8_t length;
        uint8_t type;
        uint8_t value;
    } flags;
    struct __attribute__((packed)) {
        uint8_t length;
        uint8_t type;
        uint16_t value;
    } appearance;
    struct __attribute__((packed)) {
        uint8_t length;
        uint8_t type;
        char value[kBleLocalNameSize]; // the name and its NUL
    } local_name;
    struct __attribute__((packed)) {
        uint8_t length;
        uint8_t type;
        uint16_t value;
    } manufacturer;
    struct __attribute__((packed)) {
        uint8_t length;
        uint8_t type;
        uint16_t value;
    } service_class;
};

// Records take 3 + 4 + 10 + 4 + 4 bytes, so they start at offsets 0, 3, 7, 17 and 21.
static_assert(sizeof(BleAdvertiseConfig) == 25);
static_assert(offsetof(BleAdvertiseConfig, appearance) == 3);
static_assert(offsetof(BleAdvertiseConfig, local_name) == 7);
static_assert(offsetof(BleAdvertiseConfig, manufacturer) == 17);
static_assert(offsetof(BleAdvertiseConfig, service_class) == 21);

extern const BleAdvertiseConfig advertise_config;
