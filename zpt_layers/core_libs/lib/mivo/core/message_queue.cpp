/*
 * Wraps a FreeRTOS static queue in a single heap block: the kernel control block first, then an
 * event-loop link, then the message slots. Put and get pick the interrupt-safe kernel calls
 * whenever the caller is in an interrupt or runs with interrupts masked, and refuse to wait there.
 * Each successful put, get or reset notifies the link with the direction that became possible. The
 * contract table at the end gives an event loop the link and the current readiness level of either
 * direction.
 */
#include "mivo/core/message_queue.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <queue.h>

#include <cstddef>

// The container must be the first member so the object's address doubles as the kernel handle, and
// so one mivo_free releases the control block, link and slots together.
struct MivoMessageQueue {
    StaticQueue_t container;
    // Starts zeroed with the rest of the block; free requires item_in and item_out to be null
    // again.
    MivoEventLoopLink event_loop_link;
    // The message storage follows in the same block.
};

static_assert(offsetof(MivoMessageQueue, container) == 0, "the kernel block opens the object");
static_assert(offsetof(MivoMessageQueue, event_loop_link) == sizeof(StaticQueue_t), "the link follows it");

namespace {

QueueHandle_t handle(MivoMessageQueue* instance) {
    return reinterpret_cast<QueueHandle_t>(&instance->container);
}

// The slots begin exactly sizeof(MivoMessageQueue) bytes in, the same amount alloc adds before the
// storage size.
uint8_t* storage(MivoMessageQueue* instance) {
    return reinterpret_cast<uint8_t*>(instance + 1);
}

// Queues count interrupts-disabled thread code as interrupt context: nothing
// may block there.
bool in_interrupt_context() {
    return mivo_kernel_is_irq_or_masked();
}

} // namespace

// Example: 4 messages of 8 bytes give storage_size 32 and block_size sizeof(MivoMessageQueue) +
// 32, with the slots starting right after the struct.
MivoMessageQueue* mivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    mivo_check(!in_interrupt_context());
    mivo_check(msg_count > 0 && msg_size > 0);

    size_t storage_size = 0;
    size_t block_size = 0;
    // A product that wraps would hand the kernel a block smaller than it fills.
    mivo_check(!__builtin_mul_overflow(size_t{msg_count}, size_t{msg_size}, &storage_size));
    mivo_check(!__builtin_add_overflow(sizeof(MivoMessageQueue), storage_size, &block_size));

    auto* instance = static_cast<MivoMessageQueue*>(mivo_malloc(block_size));
    QueueHandle_t created =
        xQueueCreateStatic(msg_count, msg_size, storage(instance), &instance->container);
    // A static FreeRTOS queue's handle is the address of the StaticQueue_t it was built in, so any
    // other value means creation failed.
    mivo_check(created == handle(instance));
    return instance;
}

void mivo_message_queue_free(MivoMessageQueue* instance) {
    mivo_check(!in_interrupt_context());
    mivo_check(instance);
    // A queue still tied to an event loop must not be freed, or that link would point into
    // released memory.
    mivo_check(instance->event_loop_link.item_in == nullptr);
    mivo_check(instance->event_loop_link.item_out == nullptr);
    vQueueDelete(handle(instance));
    mivo_free(instance);
}

MivoStatus mivo_message_queue_put(
    MivoMessageQueue* instance, const void* msg_ptr, uint32_t timeout) {
    mivo_check(instance);
    if(in_interrupt_context()) {
        // Interrupt context cannot block, so any nonzero timeout is rejected rather than silently
        // treated as zero.
        if(msg_ptr == nullptr || timeout != 0) return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueSendToBackFromISR(handle(instance), msg_ptr, &woken) != pdTRUE) {
            return MivoStatusErrorResource;
        }
        // Switches to a task woken by this send as soon as the interrupt returns, instead of at
        // the next tick.
        portYIELD_FROM_ISR(woken);
    } else {
        if(msg_ptr == nullptr) return MivoStatusErrorParameter;
        if(xQueueSendToBack(handle(instance), msg_ptr, timeout) != pdTRUE) {
            // With no wait, failure means the queue was full now (resource); with a wait, the time
            // ran out.
            return timeout == 0 ? MivoStatusErrorResource : MivoStatusErrorTimeout;
        }
    }
    // Only a message that was really queued signals "In"; the failure returns above skip this
    // notification.
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

MivoStatus mivo_message_queue_get(MivoMessageQueue* instance, void* msg_ptr, uint32_t timeout) {
    mivo_check(instance);
    if(in_interrupt_context()) {
        if(msg_ptr == nullptr || timeout != 0) return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueReceiveFromISR(handle(instance), msg_ptr, &woken) != pdTRUE) {
            return MivoStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else {
        if(msg_ptr == nullptr) return MivoStatusErrorParameter;
        if(xQueueReceive(handle(instance), msg_ptr, timeout) != pdTRUE) {
            return timeout == 0 ? MivoStatusErrorResource : MivoStatusErrorTimeout;
        }
    }
    // Removing a message frees a slot, so waiters for room are told "Out".
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

uint32_t mivo_message_queue_get_count(MivoMessageQueue* instance) {
    mivo_check(instance);
    if(in_interrupt_context()) return uxQueueMessagesWaitingFromISR(handle(instance));
    return uxQueueMessagesWaiting(handle(instance));
}

uint32_t mivo_message_queue_get_space(MivoMessageQueue* instance) {
    mivo_check(instance);
    if(in_interrupt_context()) {
        // The kernel's free-space query is for threads: read the block under
        // the kernel interrupt mask instead.
        MivoCriticalSection critical;
        // The critical section keeps length and waiting count from changing between the two reads,
        // so the difference is one consistent free-slot count.
        return static_cast<uint32_t>(instance->container.uxLength -
                                     instance->container.uxMessagesWaiting);
    }
    return uxQueueSpacesAvailable(handle(instance));
}

MivoStatus mivo_message_queue_reset(MivoMessageQueue* instance) {
    mivo_check(instance);
    if(in_interrupt_context()) return MivoStatusErrorISR;
    xQueueReset(handle(instance));
    // Emptying frees every slot, so it is reported like a get.
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

MivoEventLoopLink* mivo_message_queue_event_loop_get_link(MivoEventLoopObject* object) {
    mivo_assert(object);
    return &static_cast<MivoMessageQueue*>(object)->event_loop_link;
}

bool mivo_message_queue_event_loop_get_level(
    MivoEventLoopObject* object, MivoEventLoopEvent event) {
    mivo_assert(object);
    auto* instance = static_cast<MivoMessageQueue*>(object);
    switch(event) {
    case MivoEventLoopEventIn:
        // In is ready while at least one message waits; Out is ready while at least one slot is
        // free.
        return mivo_message_queue_get_count(instance) > 0;
    case MivoEventLoopEventOut:
        return mivo_message_queue_get_space(instance) > 0;
    default:
        // Only the two directions are defined for a queue; any other event is a caller error.
        mivo_crash();
    }
}

// The event loop reaches a queue only through these two functions.
const MivoEventLoopContract mivo_message_queue_event_loop_contract = {
    .get_link = mivo_message_queue_event_loop_get_link,
    .get_level = mivo_message_queue_event_loop_get_level,
};
