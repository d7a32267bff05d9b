/*
 * Wraps a kernel semaphore in one heap object whose first member is the kernel's static control
 * block, so the kernel handle and the object address are the same value; alloc checks this after
 * creation. Acquire and release each choose the interrupt or thread kernel call by reading IPSR.
 * After a successful call they notify the event-loop link: Out after a take, since a unit can now
 * be given back, and In after a give. The get_level function behind the contract answers from
 * get_count and get_space. Free requires both link slots to be empty.
 */
#include "mivo/core/semaphore.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <cmsis_sim.h>

#include <cstddef>

struct MivoSemaphore {
    StaticSemaphore_t container;
    MivoEventLoopLink event_loop_link;
};

// handle() casts the address of container to the kernel handle, so it must sit at offset 0 for
// that cast and the creation check to agree.
static_assert(offsetof(MivoSemaphore, container) == 0, "the kernel block opens the object");
static_assert(offsetof(MivoSemaphore, event_loop_link) == sizeof(StaticSemaphore_t), "the link follows it");

namespace {

SemaphoreHandle_t handle(MivoSemaphore* instance) {
    return reinterpret_cast<SemaphoreHandle_t>(&instance->container);
}

// Semaphores only look at whether an interrupt handler runs.
bool in_interrupt_handler() {
    // IPSR holds the active exception number; it is zero only in thread mode.
    return __get_IPSR() != 0;
}

} // namespace

MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    // Allocation and static creation run only from threads.
    mivo_check(!in_interrupt_handler());
    mivo_check(max_count > 0);
    mivo_check(initial_count <= max_count);

    auto* instance = static_cast<MivoSemaphore*>(mivo_malloc(sizeof(MivoSemaphore)));
    SemaphoreHandle_t created;
    // The kernel creates a binary semaphore empty, so an initial count of 1 needs one give. For
    // example, alloc(1, 1) creates it at 0, and the give raises it to 1. The counting path takes
    // the initial count directly: alloc(5, 2) starts with count 2 and space 3.
    if(max_count == 1) {
        created = xSemaphoreCreateBinaryStatic(&instance->container);
        mivo_check(created == handle(instance));
        if(initial_count == 1) mivo_check(xSemaphoreGive(created) == pdTRUE);
    } else {
        created = xSemaphoreCreateCountingStatic(max_count, initial_count, &instance->container);
        mivo_check(created == handle(instance));
    }
    return instance;
}

void mivo_semaphore_free(MivoSemaphore* instance) {
    mivo_check(!in_interrupt_handler());
    mivo_check(instance);
    // Both event-loop link slots must be null before the kernel object is deleted and its block
    // freed.
    mivo_check(instance->event_loop_link.item_in == nullptr);
    mivo_check(instance->event_loop_link.item_out == nullptr);
    vSemaphoreDelete(handle(instance));
    mivo_free(instance);
}

MivoStatus mivo_semaphore_acquire(MivoSemaphore* instance, uint32_t timeout) {
    mivo_check(instance);
    if(in_interrupt_handler()) {
        // An interrupt handler cannot block, so a nonzero timeout is rejected outright rather than
        // treated as a poll.
        if(timeout != 0) return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xSemaphoreTakeFromISR(handle(instance), &woken) != pdTRUE) {
            return MivoStatusErrorResource;
        }
        // Switches on exit from the interrupt if the take woke a higher-priority task.
        portYIELD_FROM_ISR(woken);
    } else if(xSemaphoreTake(handle(instance), timeout) != pdTRUE) {
        // A failed poll (timeout 0) reports Resource, and an expired wait reports Timeout.
        return timeout == 0 ? MivoStatusErrorResource : MivoStatusErrorTimeout;
    }
    // Taking a unit makes room to give one back, so waiters on Out are woken.
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

MivoStatus mivo_semaphore_release(MivoSemaphore* instance) {
    mivo_check(instance);
    if(in_interrupt_handler()) {
        BaseType_t woken = pdFALSE;
        if(xSemaphoreGiveFromISR(handle(instance), &woken) != pdTRUE) {
            return MivoStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else if(xSemaphoreGive(handle(instance)) != pdTRUE) {
        return MivoStatusErrorResource;
    }
    // A unit can now be taken, so waiters on In are woken.
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

uint32_t mivo_semaphore_get_count(MivoSemaphore* instance) {
    mivo_check(instance);
    // A semaphore's count is the message count of its kernel queue; this variant may be called
    // from an interrupt.
    if(in_interrupt_handler()) return uxQueueMessagesWaitingFromISR(handle(instance));
    return uxSemaphoreGetCount(handle(instance));
}

uint32_t mivo_semaphore_get_space(MivoSemaphore* instance) {
    mivo_assert(instance);
    if(mivo_kernel_is_irq_or_masked()) {
        // The kernel's free-space query is for threads: read the block under
        // the kernel interrupt mask instead.
        MivoCriticalSection critical;
        // Free space is the length minus the units held. For alloc(5, 2) this is 5 - 2 = 3.
        return static_cast<uint32_t>(instance->container.uxLength -
                                     instance->container.uxMessagesWaiting);
    }
    return uxQueueSpacesAvailable(handle(instance));
}

MivoEventLoopLink* mivo_semaphore_event_loop_get_link(MivoEventLoopObject* object) {
    mivo_assert(object);
    return &static_cast<MivoSemaphore*>(object)->event_loop_link;
}

bool mivo_semaphore_event_loop_get_level(
    MivoEventLoopObject* object, MivoEventLoopEvent event) {
    mivo_assert(object);
    auto* instance = static_cast<MivoSemaphore*>(object);
    switch(event) {
    case MivoEventLoopEventIn:
        return mivo_semaphore_get_count(instance) > 0;
    case MivoEventLoopEventOut:
        return mivo_semaphore_get_space(instance) > 0;
    default:
        // Only In and Out are answered; any other event stops the system.
        mivo_crash();
    }
}

// The event loop reaches a semaphore only through these two functions, each of which casts the
// generic object back to MivoSemaphore.
const MivoEventLoopContract mivo_semaphore_event_loop_contract = {
    .get_link = mivo_semaphore_event_loop_get_link,
    .get_level = mivo_semaphore_event_loop_get_level,
};
