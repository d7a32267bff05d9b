/*
 * Describes the battery service, with two readable, notifiable characteristics: a 1-byte value at
 * link index 0 and a 3-byte value at index 1.
 */
#include "services/ble/service/ble_service_config.h"

namespace {

constexpr uint8_t kReadNotify = BleCharPropertyRead | BleCharPropertyNotify;

constexpr BleCharacteristicDescriptor kChars[] = {
    {0, ble_uuid16(0x2A19), 2, kReadNotify, 1, 0, "Battery Level"},
    {1, ble_uuid16(0x2BED), 2, kReadNotify, 3, 0, "Battery Status"},
};

} // namespace

const BleServiceDescriptor ble_service_battery = {
    ble_uuid16(0x180F), 2, BleServiceIndexBattery, 2, kChars, "Battery Service"};
