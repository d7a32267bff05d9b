#pragma once
// The radio side of the peripheral: set-up of the NWP's BLE part, service
// registration, advertising, and the thread "BleWorker" that tunes each
// connection. Called on the BleSrv thread.

#include "services/ble/service/ble_service_config.h"

#include "rsi_ble_apis.h"

#include <cstdint>

struct BleServiceObject;

// Creates the worker on the first call; runs the radio set-up while it has
// not succeeded. True once the set-up has succeeded.
bool ble_worker_init();
bool ble_worker_is_ready();
// Advertising and the worker thread; nothing while running or not set up.
void ble_worker_start();
// Stops advertising and joins the thread; nothing while stopped.
void ble_worker_stop();
bool ble_worker_register_service(BleServiceObject* service);
// Stores the value in the radio's attribute and notifies a connected central.
void ble_worker_notify(uint16_t handle, uint8_t data_size, const uint8_t* data);
// Stores the value in the radio's attribute only.
void ble_worker_set_value(uint16_t handle, uint8_t data_size, const uint8_t* data);

// UUIDs as the radio SDK takes them: a 128-bit UUID written b0..b15 becomes
// data1 = b0..b3, data2 = b4 b5, data3 = b6 b7 (each most significant
// first) and data4 = b9 b8 b11 b10 b15 b14 b13 b12.
uuid128_t ble_worker_prepare_128bit_uuid(const uint8_t* bytes);
uuid_t ble_prepare_uuid(const Char_UUID_t& uuid, uint8_t size);
// Walks the radio's local attributes 1..last_handle for the characteristic
// `uuid`; true with its value handle when found.
bool ble_find_characteristic_value_handle_by_uiid(const BleUuid& uuid, uint16_t last_handle, uint16_t* output_handle);
