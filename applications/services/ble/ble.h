#pragma once
// The BLE service: runs the co-processor's Bluetooth LE peripheral for the
// main processor over link channel 5. Publishes the record "ble".

#include "services/ble/ble_intercom.h"

#include <cstddef>
#include <cstdint>

struct Intercom;

// Service entry of "BleSrv".
int32_t ble_srv(void* arg);

// Sends one reply on channel 5; a reply that the link does not take whole
// within 100 ms is dropped with a warning.
void ble_intercom_send_reply(Intercom* intercom, const void* data, size_t size);
