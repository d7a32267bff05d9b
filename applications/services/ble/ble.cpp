/*
 * Runs the BLE service's event loop, which sits between the main processor's link channel and the
 * radio worker. The link's receive thread checks each message and copies it into the single
 * mailbox, which a one-slot semaphore guards. It then raises a custom event, and the loop
 * dispatches the mailbox and releases the semaphore. Enable, Disable and GetStatus are answered
 * here. Every other command goes to the service its header names, and that service queues its own
 * work back to this loop through the shared message queue. A periodic timer retries radio set-up
 * after an Enable that failed while another tool held the network processor.
 */
#include "services/ble/ble.h"

#include "services/ble/service/target/ble_service_target.h"
#include "services/ble/worker/ble_worker.h"
#include "services/intercom/intercom.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/log_limit.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/record.h"
#include "mivo/core/semaphore.h"
#include "mivo_hal_nwp.h"

#include <cstring>

namespace {

constexpr const char* kTag = "BLE";
constexpr uint32_t kWaitMs = 100;
constexpr uint32_t kQueueLength = 4;
constexpr uint32_t kMailboxEvent = 1;
constexpr uint32_t kRetryMs = 500;

// The main processor's junk is logged per kind, limited (a flood would
// fill the log).
struct BleDropLogs {
    // Keyed by the check's reason text.
    struct {
        const char* reason;
        MivoLogLimit limit;
    } messages[4];
    MivoLogLimit unknown_service;
    MivoLogLimit response_status;
    MivoLogLimit mailbox_taken;
};
BleDropLogs drop_logs;

// Slots are matched by pointer identity of the reason string, and the first empty slot claims a
// new one. Each reason from ble_intercom_check_message is a string literal, so repeated drops for
// one cause share one limit. A fifth distinct reason would fall back to slot 0's limit.
MivoLogLimit* ble_message_drop_log(const char* reason) {
    for(auto& kind : drop_logs.messages) {
        if(!kind.reason) kind.reason = reason;
        if(kind.reason == reason) return &kind.limit;
    }
    return &drop_logs.messages[0].limit;
}

} // namespace

struct Ble {
    BleServiceState state;
    MivoMessageQueue* message_queue;
    MivoSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    MivoEventLoop* event_loop;
    Intercom* intercom;
    // Indexed by BleServiceIndex, filled in ble_alloc in the order of service_config.
    BleServiceObject* services[BleServiceIndexCount];
    // An Enable that met a tool running the processor, carried out once the
    // tool has let go.
    bool enable_waiting;
    MivoEventLoopTimer* retry_timer;
};

void ble_intercom_send_reply(Intercom* intercom, const void* data, size_t size) {
    mivo_check(intercom && data && size > 0);
    if(intercom_tx(intercom, IntercomChannelBle, data, size, mivo_ms_to_ticks(kWaitMs)) != size) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Reply of %u bytes dropped: link busy",
            static_cast<unsigned>(size));
    }
}

namespace {

// The header plus the declared data. ble_intercom_check_message has already bounded this by the
// 503-byte message limit, so it never exceeds the 512-byte mailbox.
size_t ble_mailbox_size(const Ble* instance) {
    return kBleIntercomHeaderSize + instance->mailbox.header.data_size;
}

// Enable and Disable come back as they arrived, as Responses.
void ble_echo(Ble* instance) {
    // The request is sent back unchanged, data included; only the frame type is changed.
    instance->mailbox.header.frame_type = BleIntercomFrameTypeResponse;
    ble_intercom_send_reply(instance->intercom, &instance->mailbox, ble_mailbox_size(instance));
}

// The radio set-up decides the state the main processor sees. Services the
// main processor initialised before it are registered with it now.
bool ble_set_up(Ble* instance) {
    const bool ready = ble_worker_init();
    // Only Reset or Error are set here; the main processor reads this through GetStatus.
    instance->state = ready ? BleServiceStateReset : BleServiceStateError;
    if(ready) {
        for(BleServiceObject* service : instance->services) ble_service_register_pending(service);
    }
    return ready;
}

void ble_dispatch(Ble* instance) {
    BleIntercomFrameGeneric& frame = instance->mailbox;
    const bool response = frame.header.frame_type == BleIntercomFrameTypeResponse;
    switch(frame.header.command) {
    case BleCommandEnable:
        // A response-typed Enable from the main processor is ignored, with no echo.
        if(response) return;
        if(ble_set_up(instance)) {
            ble_worker_start();
        } else {
            mivo_log_print_format(MivoLogLevelWarn, kTag, "Radio set-up failed: not advertising");
            // A retry is scheduled only when another tool holds the processor and none is already
            // waiting. Otherwise the failure is just logged. Either way the Enable is still echoed
            // below, so the main processor gets an answer whatever the outcome.
            if(mivo_hal_nwp_is_foreign() && !instance->enable_waiting) {
                instance->enable_waiting = true;
                mivo_event_loop_timer_start(instance->retry_timer, mivo_ms_to_ticks(kRetryMs));
            }
        }
        ble_echo(instance);
        return;
    case BleCommandDisable:
        if(response) return;
        // A pending retry is cancelled first, so a tool letting go of the processor cannot restart
        // advertising after a Disable.
        instance->enable_waiting = false;
        mivo_event_loop_timer_stop(instance->retry_timer);
        ble_worker_stop();
        ble_echo(instance);
        return;
    case BleCommandGetStatus: {
        if(response) {
            mivo_log_print_limited(&drop_logs.response_status, MivoLogLevelWarn, "BLE_917", "No need response");
            return;
        }
        // Each status request reruns the set-up, so the reported state is a fresh result, and
        // services waiting for registration get another try. The 12-byte reply carries data_size
        // 1, which is the state byte.
        ble_set_up(instance);
        BleIntercomFrameStatus reply{};
        reply.header = frame.header;
        reply.header.frame_type = BleIntercomFrameTypeResponse;
        reply.header.padding = 0;
        reply.header.data_size = 1;
        reply.state = instance->state;
        ble_intercom_send_reply(instance->intercom, &reply, sizeof(reply));
        return;
    }
    default:
        break;
    }
    // Anything else is a service command. An index of 4 or more has no service and is dropped.
    if(frame.header.service_index >= BleServiceIndexCount) {
        mivo_log_print_limited(&drop_logs.unknown_service, MivoLogLevelWarn, kTag, "Frame for service %u dropped",
            static_cast<unsigned>(frame.header.service_index));
        return;
    }
    // The service gets the header plus data_size bytes, for example 8 + 10 = 18 for ten data
    // bytes.
    ble_service_process_mailbox(instance->services[frame.header.service_index],
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&frame), ble_mailbox_size(instance)));
}

void ble_custom_event_callback(uint32_t events, void* context) {
    Ble* instance = static_cast<Ble*>(context);
    mivo_check(instance);
    if(!(events & kMailboxEvent)) return;
    ble_dispatch(instance);
    // Released only after dispatch. By then a service command has been copied into the service's
    // own frame buffer, so the receive thread may overwrite the mailbox.
    mivo_check(mivo_semaphore_release(instance->mailbox_lock) == MivoStatusOk);
}

void ble_queue_callback(MivoEventLoopObject* object, void* context) {
    Ble* instance = static_cast<Ble*>(context);
    mivo_check(instance && object == instance->message_queue);
    BleServiceCommand command;
    // A timeout of 0 is enough because the loop calls this only on EventIn, when a message is
    // waiting.
    mivo_check(mivo_message_queue_get(instance->message_queue, &command, 0) == MivoStatusOk);
    mivo_check(command.service_index < BleServiceIndexCount);
    ble_service_process(instance->services[command.service_index], command);
}

// On the link's receive thread: check, wait for the mailbox, copy.
void ble_backend_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    Ble* instance = static_cast<Ble*>(context);
    mivo_check(instance && data);
    const char* reason = nullptr;
    const auto header =
        ble_intercom_check_message(std::span<const uint8_t>(static_cast<const uint8_t*>(data), data_size), &reason);
    if(!header) {
        mivo_log_print_limited(ble_message_drop_log(reason), MivoLogLevelWarn, kTag, "Message of %u bytes dropped: %s",
            static_cast<unsigned>(data_size), reason);
        return;
    }
    // Waits up to 100 ms for the loop to finish the previous mailbox; after that the message is
    // lost.
    if(mivo_semaphore_acquire(instance->mailbox_lock, mivo_ms_to_ticks(kWaitMs)) != MivoStatusOk) {
        mivo_log_print_limited(&drop_logs.mailbox_taken, MivoLogLevelWarn, kTag, "Packet lost!");
        return;
    }
    // Zeroing first makes the bytes past data_size zero instead of leftovers from the previous
    // frame.
    std::memset(&instance->mailbox, 0, sizeof(instance->mailbox));
    std::memcpy(&instance->mailbox, data, kBleIntercomHeaderSize + header->data_size);
    mivo_event_loop_set_custom_event(instance->event_loop, kMailboxEvent);
}

// While a tool runs the processor nothing is tried; once it is free, one
// set-up, and advertising if it worked.
void ble_retry_callback(void* context) {
    Ble* instance = static_cast<Ble*>(context);
    // The timer is periodic, so while a tool holds the processor it fires every 500 ms and does
    // nothing.
    if(mivo_hal_nwp_is_foreign()) return;
    // Stopped before the set-up so that only one attempt follows the tool's release.
    mivo_event_loop_timer_stop(instance->retry_timer);
    instance->enable_waiting = false;
    if(ble_set_up(instance)) ble_worker_start();
}

Ble* ble_alloc() {
    auto* instance = static_cast<Ble*>(mivo_calloc(1, sizeof(Ble)));
    instance->state = BleServiceStateReset;
    instance->event_loop = mivo_event_loop_alloc();
    instance->retry_timer =
        mivo_event_loop_timer_alloc(instance->event_loop, ble_retry_callback, MivoEventLoopTimerTypePeriodic, instance);
    // Starts available; the receive thread takes it and the loop gives it back.
    instance->mailbox_lock = mivo_semaphore_alloc(1, 1);
    instance->message_queue = mivo_message_queue_alloc(kQueueLength, sizeof(BleServiceCommand));
    mivo_event_loop_set_custom_event_callback(instance->event_loop, ble_custom_event_callback, instance);
    mivo_event_loop_subscribe_message_queue(
        instance->event_loop, instance->message_queue, MivoEventLoopEventIn, ble_queue_callback, instance);
    instance->intercom = static_cast<Intercom*>(mivo_record_open("intercom"));
    intercom_set_rx_callback(instance->intercom, IntercomChannelBle, ble_backend_intercom_rx_callback, instance);
    // Position i gets service_config[i], so that table's order must follow BleServiceIndex.
    for(size_t i = 0; i < BleServiceIndexCount; i++) {
        instance->services[i] = ble_service_alloc(service_config[i], instance->message_queue, instance->intercom);
    }
    mivo_record_create("ble", instance);
    return instance;
}

} // namespace

int32_t ble_srv(void* arg) {
    (void)arg;
    Ble* instance = ble_alloc();
    mivo_event_loop_run(instance->event_loop);
    // The loop is not expected to return; if it does, the service crashes.
    mivo_crash("BleSrv loop ended");
}
