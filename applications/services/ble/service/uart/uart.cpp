// The two UART-style services: the same layout under two sets of UUIDs.
#include "services/ble/service/ble_service_config.h"

namespace {

// Property masks shared by both services: each receive characteristic is read/write and each
// transmit characteristic is read/notify.
constexpr uint8_t kReadWrite = BleCharPropertyRead | BleCharPropertyWrite;
constexpr uint8_t kReadNotify = BleCharPropertyRead | BleCharPropertyNotify;

// Each entry's first value matches its array position, and 16 is the UUID size in bytes.
constexpr BleCharacteristicDescriptor kUartChars[] = {
    {0, ble_uuid128("6e400002-b5a3-f393-e0a9-e50e24dcca9e"), 16, kReadWrite, 5, 0, "Uart Rx"},
    {1, ble_uuid128("6e400003-b5a3-f393-e0a9-e50e24dcca9e"), 16, kReadNotify, 5, 0, "Uart Tx"},
};

// Both characteristics carry the same UUID.
constexpr BleCharacteristicDescriptor kHm10Chars[] = {
    {0, ble_uuid128("0000ffe1-0000-1000-8000-00805f9b34fb"), 16, kReadWrite, 5, 0, "HM10 Rx"},
    {1, ble_uuid128("0000ffe1-0000-1000-8000-00805f9b34fb"), 16, kReadNotify, 5, 0, "HM10 Tx"},
};

} // namespace

// Both services declare 2 characteristics, matching their arrays, and differ only in UUIDs, index
// and name; because Tx notifies, registration adds a CCCD after its value.
const BleServiceDescriptor ble_service_uart = {
    ble_uuid128("6e400001-b5a3-f393-e0a9-e50e24dcca9e"), 16, BleServiceIndexUart, 2, kUartChars, "Nordic UART"};
const BleServiceDescriptor ble_service_hm10_uart = {
    ble_uuid128("0000ffe0-0000-1000-8000-00805f9b34fb"), 16, BleServiceIndexSilabsUart, 2, kHm10Chars,
    "HM10 UART"};
