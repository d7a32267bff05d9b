#pragma once
// One GATT service as the main processor drives it: its characteristic
// values, the frame being processed and its registration with the radio.

#include "services/ble/ble_intercom.h"
#include "services/ble/service/ble_characteristic.h"
#include "services/ble/service/ble_service_config.h"

#include "mivo/core/log_limit.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct Intercom;
struct MivoMessageQueue;
struct MivoMutex;
struct MivoSemaphore;

// The queue message of the BLE service's loop.
struct BleServiceCommand {
    BleCommand type;
    uint16_t service_index;
};
static_assert(sizeof(BleServiceCommand) == 4);
static_assert(offsetof(BleServiceCommand, service_index) == 2);

inline constexpr size_t kBleServiceFrameSize = 70;

// What the main processor's frames can get wrong, logged per kind, limited.
enum BleServiceDropLog : uint8_t {
    BleServiceDropLogNoCharacteristic,
    BleServiceDropLogValueRefused,
    BleServiceDropLogEntryCut,
    BleServiceDropLogFrameTooLong,
    BleServiceDropLogFrameBusy,
    BleServiceDropLogQueueFull,
    BleServiceDropLogCount,
};

struct BleServiceObject {
    BleServiceState state; // Ready once registered with the radio
    const BleServiceDescriptor* desc;
    BleCharacteristicObject** chars; // by intercom_index
    MivoMessageQueue* message_queue;
    MivoMutex* service_lock;
    Intercom* intercom;
    MivoSemaphore* frame_lock;
    size_t frame_size;
    uint8_t frame_buf[kBleServiceFrameSize];
    uint8_t output[kBleServiceFrameSize];
    void* service_handler;
    uint16_t start_handle;
    // Given its values by a ServiceInit and not registered yet: registered
    // once the radio is set up (the main processor may init before status).
    bool registration_pending;
    MivoLogLimit drop_logs[BleServiceDropLogCount];
};

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* desc, MivoMessageQueue* queue, Intercom* intercom);
// The characteristic with link index `index`, null when the service has none.
BleCharacteristicObject* ble_service_get_char(BleServiceObject* instance, uint8_t index);
// Hands a checked frame (header and `data_size` bytes) to the service's loop.
void ble_service_process_mailbox(BleServiceObject* instance, std::span<const uint8_t> frame);
// The loop's handling of a queue message for this service.
void ble_service_process(BleServiceObject* instance, const BleServiceCommand& command);
// ServiceInit: sets the values, registers the service (once) and prepares the reply.
void ble_service_target_init(BleServiceObject* instance, std::span<const uint8_t> data);
// Registers a service initialised before the radio was set up; nothing for
// the others. Called on the loop once the set-up has succeeded.
void ble_service_register_pending(BleServiceObject* instance);
