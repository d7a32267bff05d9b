/*
 * Holds the service table used at allocation and the UUID comparison. The comparison treats 16-bit
 * UUIDs as integers and compares 128-bit ones byte by byte.
 */
#include "services/ble/service/ble_service_config.h"

#include <cstring>

// The position of each entry is its BleServiceIndex, because ble_alloc builds services[i] from
// entry i.
const std::array<const BleServiceDescriptor*, BleServiceIndexCount> service_config = {
    &ble_service_device_info, &ble_service_battery, &ble_service_uart, &ble_service_hm10_uart};

bool ble_compare_uuid(const BleUuid& a, const BleUuid& b) {
    if(a.uuid_size != b.uuid_size) return false;
    if(a.uuid_size == 2) return a.uuid.Char_UUID_16 == b.uuid.Char_UUID_16;
    if(a.uuid_size == 16) return std::memcmp(a.uuid.Char_UUID_128, b.uuid.Char_UUID_128, 16) == 0;
    return false;
}
