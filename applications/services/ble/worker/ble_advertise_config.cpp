#include "services/ble/worker/ble_advertise_config.h"

const BleAdvertiseConfig advertise_config = {
    {2, 0x01, 0x06},                                     // LE general discoverable, no BR/EDR
    {3, 0x19, 0x0880},                                   // appearance
    {9, 0x09, {'O', 'r', 'v', 'e', 'l', 'a', 'n', 0}},   // complete local name
    {3, 0xFF, static_cast<uint16_t>(BLE_COMPANY_ID)},    // manufacturer data: company identifier only
    {3, 0x02, 0x308A},                                   // incomplete list of 16-bit service UUIDs
};
