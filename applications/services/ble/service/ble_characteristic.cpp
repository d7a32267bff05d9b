/*
 * Stores a characteristic's value in a heap buffer whose capacity is fixed once. The capacity
 * comes either from the descriptor's initial size or from the first value set, and every later
 * value must fit in it. The handle is recorded once, at registration.
 */
#include "services/ble/service/ble_characteristic.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

#include <cstring>
#include <limits>

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* config) {
    mivo_check(config);
    auto* instance = static_cast<BleCharacteristicObject*>(mivo_calloc(1, sizeof(BleCharacteristicObject)));
    instance->descriptor = config;
    // With a fixed size the value starts as that many zero bytes, so a read before the first set
    // returns zeros at full length. With size 0, data stays null and its size 0.
    if(config->initial_data_size != 0) {
        instance->data = static_cast<uint8_t*>(mivo_calloc(1, config->initial_data_size));
        instance->max_data_size = config->initial_data_size;
        instance->data_size = config->initial_data_size;
    }
    return instance;
}

bool ble_characteristic_set_data(BleCharacteristicObject* instance, const uint8_t* data, size_t data_size) {
    mivo_check(instance);
    if(!data || data_size == 0 || data_size > std::numeric_limits<uint8_t>::max()) return false;
    // The first value's length becomes the capacity. For example, a first value of 10 bytes means
    // a later 12-byte value is refused, while a later 6-byte value is accepted and shrinks
    // data_size.
    if(!instance->data) {
        instance->data = static_cast<uint8_t*>(mivo_calloc(1, data_size));
        instance->max_data_size = static_cast<uint8_t>(data_size);
    }
    if(data_size > instance->max_data_size) return false;
    std::memcpy(instance->data, data, data_size);
    instance->data_size = static_cast<uint8_t>(data_size);
    instance->modified = true;
    return true;
}

const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* instance) {
    mivo_check(instance);
    return instance->data;
}

uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* instance) {
    mivo_check(instance);
    return instance->data_size;
}

const BleCharacteristicDescriptor* ble_characteristic_get_config(const BleCharacteristicObject* instance) {
    mivo_check(instance);
    return instance->descriptor;
}

uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* instance) {
    mivo_check(instance);
    return instance->handle;
}

void ble_characteristic_set_handle(BleCharacteristicObject* instance, uint16_t handle) {
    mivo_check(instance);
    // A second assignment after a nonzero handle fails the check.
    mivo_check(instance->handle == 0);
    instance->handle = handle;
}
