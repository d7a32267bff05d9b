/*
 * Describes the device information service: three read-only characteristics at link indexes 0 to
 * 2, each with size 0, so each takes its length from its first value for good.
 */
#include "services/ble/service/ble_service_config.h"

namespace {

constexpr BleCharacteristicDescriptor kChars[] = {
    {0, ble_uuid16(0x2A25), 2, BleCharPropertyRead, 0, 0, "Serial Number"},
    {1, ble_uuid16(0x2A27), 2, BleCharPropertyRead, 0, 0, "Hardware Revision"},
    {2, ble_uuid16(0x2A26), 2, BleCharPropertyRead, 0, 0, "Software Revision"},
};

} // namespace

const BleServiceDescriptor ble_service_device_info = {
    ble_uuid16(0x180A), 2, BleServiceIndexDeviceInfo, 3, kChars, "Device Information"};
