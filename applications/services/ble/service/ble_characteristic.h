#pragma once
// One characteristic's value as the main processor last set it, and the
// handle of its value attribute once the service is registered.

#include "services/ble/service/ble_service_config.h"

#include <cstddef>
#include <cstdint>

struct BleCharacteristicObject {
    uint16_t handle; // value attribute, 0 until registered
    bool modified;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t* data;
    const BleCharacteristicDescriptor* descriptor;
};

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* config);
// False (nothing changes) for an empty value or one longer than the
// characteristic allows; a characteristic of size 0 takes its size from
// its first value, for good.
bool ble_characteristic_set_data(BleCharacteristicObject* instance, const uint8_t* data, size_t data_size);
const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* instance);
uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* instance);
const BleCharacteristicDescriptor* ble_characteristic_get_config(const BleCharacteristicObject* instance);
uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* instance);
// Set once.
void ble_characteristic_set_handle(BleCharacteristicObject* instance, uint16_t handle);
