/*
 * Processes one service's frames in two steps. First, ble_service_process_mailbox copies a frame
 * into frame_buf under frame_lock and queues a ProcessFrame command. Then the BLE loop's queue
 * callback calls ble_service_process, which takes service_lock, parses the frame and releases
 * frame_lock. Requests get a header-only response, and ServiceInit also stores values and
 * registers the service with the radio worker. Notifications store one value and push it to the
 * radio once the service is registered.
 */
#include "services/ble/service/target/ble_service_target.h"

#include "services/ble/ble.h"
#include "services/ble/worker/ble_worker.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/mutex.h"
#include "mivo/core/semaphore.h"

#include <cstring>

namespace {

constexpr const char* kTag = "BleServiceBase";
constexpr uint32_t kWaitMs = 100;

// Takes one entry's value into its characteristic; false when it was skipped.
bool ble_service_set_entry(BleServiceObject* instance, const BleIntercomEntry& entry) {
    // A null result means the service has no characteristic at that link index; get_char checks
    // this before indexing.
    BleCharacteristicObject* characteristic = ble_service_get_char(instance, entry.index);
    if(!characteristic) {
        mivo_log_print_limited(&instance->drop_logs[BleServiceDropLogNoCharacteristic], MivoLogLevelWarn, kTag,
            "%s - no characteristic %u", instance->desc->name,
            static_cast<unsigned>(entry.index));
        return false;
    }
    if(!ble_characteristic_set_data(characteristic, entry.value.data(), entry.value.size())) {
        mivo_log_print_limited(&instance->drop_logs[BleServiceDropLogValueRefused], MivoLogLevelWarn, kTag,
            "%s - %s: value of %u bytes refused", instance->desc->name,
            characteristic->descriptor->name, static_cast<unsigned>(entry.value.size()));
        return false;
    }
    return true;
}

// Entries of `count` within `data`; a cut-off entry ends the walk.
template <typename Visit>
void ble_service_walk(BleServiceObject* instance, std::span<const uint8_t> data, size_t count, Visit&& visit) {
    // Stops at the first entry that does not fit, so the entries before it are applied and the
    // ones after it are not.
    const size_t done = ble_intercom_walk_entries(data, count, visit);
    if(done < count) {
        mivo_log_print_limited(&instance->drop_logs[BleServiceDropLogEntryCut], MivoLogLevelWarn, kTag,
            "%s - entry %u does not fit", instance->desc->name,
            static_cast<unsigned>(done));
    }
}

void ble_service_notify(BleServiceObject* instance, std::span<const uint8_t> data) {
    // Only the first entry of a notification is applied.
    ble_service_walk(instance, data, 1, [&](const BleIntercomEntry& entry) {
        if(!ble_service_set_entry(instance, entry)) return;
        // Non-null here, because ble_service_set_entry has just succeeded for this index.
        BleCharacteristicObject* characteristic = ble_service_get_char(instance, entry.index);
        // Before registration the value waits for it.
        if(characteristic->handle == 0 || !ble_worker_is_ready()) return;
        ble_worker_notify(characteristic->handle, characteristic->data_size, characteristic->data);
    });
}

// Runs `work` under the service's lock; without the lock it does not run.
template <typename Work>
void ble_service_locked(BleServiceObject* instance, Work&& work) {
    // Waits up to 100 ms; if the lock is not taken, the work is skipped entirely.
    if(mivo_mutex_acquire(instance->service_lock, mivo_ms_to_ticks(kWaitMs)) != MivoStatusOk) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "%s - service lock failed", instance->desc->name);
        return;
    }
    work();
    if(mivo_mutex_release(instance->service_lock) != MivoStatusOk) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "%s - service unlock failed", instance->desc->name);
    }
}

// A failed registration stays pending: the next set-up or ServiceInit tries again.
void ble_service_register(BleServiceObject* instance) {
    // A failure keeps registration_pending set, so the next set-up tries again.
    if(!ble_worker_register_service(instance)) return;
    instance->state = BleServiceStateReady;
    instance->registration_pending = false;
}

void ble_service_process_frame(BleServiceObject* instance) {
    BleIntercomFrameHeader header;
    std::memcpy(&header, instance->frame_buf, sizeof(header));
    // data_size fits the buffer because the frame was checked against the 70-byte buffer before
    // being copied in.
    const std::span<const uint8_t> data(instance->frame_buf + sizeof(header), header.data_size);
    switch(header.frame_type) {
    case BleIntercomFrameTypeRequest: {
        if(header.command == BleCommandServiceInit) {
            ble_service_target_init(instance, data);
        }
        // Every request gets its own answer, never a stale one.
        std::memset(instance->output, 0, sizeof(instance->output));
        // The response has data_size 0 and takes its service index from the descriptor, not from
        // the request.
        const BleIntercomFrameHeader reply{
            BleIntercomFrameTypeResponse, header.command, instance->desc->index, 0, 0};
        std::memcpy(instance->output, &reply, sizeof(reply));
        ble_intercom_send_reply(instance->intercom, instance->output, sizeof(reply));
        break;
    }
    case BleIntercomFrameTypeNotification:
        // Notifications get no reply.
        if(header.command == BleCommandServiceNotify) ble_service_notify(instance, data);
        break;
    default:
        break;
    }
}

} // namespace

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* desc, MivoMessageQueue* queue, Intercom* intercom) {
    mivo_check(desc && queue && intercom);
    auto* instance = static_cast<BleServiceObject*>(mivo_calloc(1, sizeof(BleServiceObject)));
    instance->state = BleServiceStateReset;
    instance->desc = desc;
    uint16_t slots = 0;
    // The slot count is the highest link index plus one, so characteristics are found by direct
    // indexing and gaps stay null. For example, indexes 0 and 2 give 3 slots.
    for(uint8_t i = 0; i < desc->char_count; i++) {
        if(desc->char_descriptors[i].intercom_index >= slots) {
            slots = static_cast<uint16_t>(desc->char_descriptors[i].intercom_index + 1);
        }
    }
    instance->chars = static_cast<BleCharacteristicObject**>(mivo_calloc(slots, sizeof(BleCharacteristicObject*)));
    for(uint8_t i = 0; i < desc->char_count; i++) {
        const BleCharacteristicDescriptor* c = &desc->char_descriptors[i];
        instance->chars[c->intercom_index] = ble_characteristic_alloc(c);
    }
    instance->message_queue = queue;
    instance->service_lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    instance->intercom = intercom;
    instance->frame_lock = mivo_semaphore_alloc(1, 1);
    // A frame over 70 bytes, that is more than 62 data bytes, is dropped in
    // ble_service_process_mailbox.
    instance->frame_size = kBleServiceFrameSize;
    return instance;
}

BleCharacteristicObject* ble_service_get_char(BleServiceObject* instance, uint8_t index) {
    mivo_check(instance);
    for(uint8_t i = 0; i < instance->desc->char_count; i++) {
        if(instance->desc->char_descriptors[i].intercom_index == index) return instance->chars[index];
    }
    return nullptr;
}

void ble_service_process_mailbox(BleServiceObject* instance, std::span<const uint8_t> frame) {
    mivo_check(instance);
    if(frame.size() > instance->frame_size) {
        mivo_log_print_limited(&instance->drop_logs[BleServiceDropLogFrameTooLong], MivoLogLevelWarn, kTag,
            "%s - frame of %u bytes dropped", instance->desc->name,
            static_cast<unsigned>(frame.size()));
        return;
    }
    // frame_lock stays taken from this copy until ble_service_process releases it. A second frame
    // for the service before then waits up to 100 ms and is dropped.
    if(mivo_semaphore_acquire(instance->frame_lock, mivo_ms_to_ticks(kWaitMs)) != MivoStatusOk) {
        mivo_log_print_limited(&instance->drop_logs[BleServiceDropLogFrameBusy], MivoLogLevelWarn, kTag,
            "%s - frame lock failed", instance->desc->name);
        return;
    }
    std::memset(instance->frame_buf, 0, sizeof(instance->frame_buf));
    std::memcpy(instance->frame_buf, frame.data(), frame.size());
    const BleServiceCommand command{BleCommandServiceProcessFrame, instance->desc->index};
    if(mivo_message_queue_put(instance->message_queue, &command, mivo_ms_to_ticks(kWaitMs)) != MivoStatusOk) {
        mivo_log_print_limited(&instance->drop_logs[BleServiceDropLogQueueFull], MivoLogLevelWarn, kTag,
            "%s - unable to enqueue for processing", instance->desc->name);
        // If the frame cannot be queued, no processing will release the lock, so it is released
        // here.
        mivo_check(mivo_semaphore_release(instance->frame_lock) == MivoStatusOk);
    }
}

void ble_service_process(BleServiceObject* instance, const BleServiceCommand& command) {
    mivo_check(instance);
    ble_service_locked(instance, [&] {
        if(command.type != BleCommandServiceProcessFrame) return;
        ble_service_process_frame(instance);
        if(mivo_semaphore_release(instance->frame_lock) != MivoStatusOk) {
            mivo_log_print_format(MivoLogLevelWarn, kTag, "%s - frame unlock failed", instance->desc->name);
        }
    });
}

void ble_service_target_init(BleServiceObject* instance, std::span<const uint8_t> data) {
    mivo_check(instance);
    // Read before the walk, so a service registered earlier gets its radio values updated and is
    // not registered again.
    const bool registered = instance->state == BleServiceStateReady;
    // The first data byte is the entry count and the entries follow it. Empty data gives a count
    // of 0, but the service is still marked for registration.
    const size_t count = data.empty() ? 0 : data[0];
    ble_service_walk(instance, data.subspan(data.empty() ? 0 : 1), count, [&](const BleIntercomEntry& entry) {
        if(!ble_service_set_entry(instance, entry)) return;
        if(!registered) return;
        // Registered already: the radio's attribute follows the new value.
        const BleCharacteristicObject* c = ble_service_get_char(instance, entry.index);
        ble_worker_set_value(c->handle, c->data_size, c->data);
    });
    if(registered) return;
    instance->registration_pending = true;
    // Before set-up the registration waits; ble_set_up calls ble_service_register_pending after a
    // successful ble_worker_init.
    if(!ble_worker_is_ready()) {
        mivo_log_print_format(MivoLogLevelInfo, kTag, "%s - registered once the radio is set up", instance->desc->name);
        return;
    }
    ble_service_register(instance);
}

void ble_service_register_pending(BleServiceObject* instance) {
    mivo_check(instance);
    if(!instance->registration_pending) return;
    // The caller, ble_set_up, runs outside service_lock, so the lock is taken here. ServiceInit
    // already holds it through ble_service_process.
    ble_service_locked(instance, [&] { ble_service_register(instance); });
}
