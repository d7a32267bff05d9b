/*
 * Wraps a kernel event group, kept in static storage inside a heap block, together with an
 * event-loop link. After a change, set, clear and wait notify that link: set sends an In
 * notification, clear and a successful wait send Out. Set and clear also work in interrupt
 * handlers, where the kernel defers the change and the results are worked out differently.
 * Allocation, freeing and waiting are refused in interrupt context, and freeing requires that no
 * loop item is still linked in either direction.
 */
#include "mivo/core/event_flag.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_link.h"
#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <cmsis_sim.h>

#include <cstddef>

// Event flags carry a link like the other waitable objects, though no event
// loop subscribes to them.
struct MivoEventFlag {
    // Must stay first: handle() casts the block's address to the kernel handle.
    StaticEventGroup_t container;
    MivoEventLoopLink event_loop_link;
};

static_assert(offsetof(MivoEventFlag, container) == 0, "the kernel block opens the object");
static_assert(offsetof(MivoEventFlag, event_loop_link) == sizeof(StaticEventGroup_t), "the link follows it");

namespace {

// The kernel keeps its own control bits above these.
constexpr uint32_t kUsableBits = 0x00FFFFFFu;

// The handle is the container's address; alloc checks that the kernel returns this same value.
EventGroupHandle_t handle(MivoEventFlag* instance) {
    return reinterpret_cast<EventGroupHandle_t>(&instance->container);
}

bool in_interrupt_handler() {
    return __get_IPSR() != 0;
}

void check_arguments(MivoEventFlag* instance, uint32_t flags) {
    mivo_check(instance);
    // Bits above 23 belong to the kernel and crash the caller.
    mivo_check((flags & ~kUsableBits) == 0);
}

// Error results carry the MivoFlagError bit, which is never one of the usable bits.
bool is_error(uint32_t result) {
    return (result & MivoFlagError) != 0;
}

} // namespace

MivoEventFlag* mivo_event_flag_alloc() {
    mivo_check(!in_interrupt_handler());
    auto* instance = static_cast<MivoEventFlag*>(mivo_malloc(sizeof(MivoEventFlag)));
    EventGroupHandle_t created = xEventGroupCreateStatic(&instance->container);
    mivo_check(created == handle(instance));
    return instance;
}

void mivo_event_flag_free(MivoEventFlag* instance) {
    mivo_check(!in_interrupt_handler());
    mivo_check(instance);
    // A linked loop item would otherwise keep pointing into freed memory.
    mivo_check(instance->event_loop_link.item_in == nullptr);
    mivo_check(instance->event_loop_link.item_out == nullptr);
    vEventGroupDelete(handle(instance));
    mivo_free(instance);
}

uint32_t mivo_event_flag_set(MivoEventFlag* instance, uint32_t flags) {
    check_arguments(instance, flags);
    // Held across the kernel call and the notification, so that both see
    // the same state.
    MivoCriticalSection critical;
    uint32_t result;
    if(in_interrupt_handler()) {
        // Carried out later on the timer task; the answer is what was asked.
        BaseType_t woken = pdFALSE;
        // The deferred request can fail, and then no notification is sent.
        if(xEventGroupSetBitsFromISR(handle(instance), flags, &woken) != pdPASS) {
            return MivoFlagErrorResource;
        }
        // The change has not happened yet, so the requested bits are reported. This makes the test
        // below pass for any nonzero flags.
        result = flags;
        portYIELD_FROM_ISR(woken);
    } else {
        // Returns the bits at return time. A waiter woken with clear-on-exit may already have
        // removed them, and then no In notification is sent.
        result = xEventGroupSetBits(handle(instance), flags);
    }
    // Example: flags 0x3 and result 0x5 share bit 0, so the In notification goes out.
    if(!is_error(result) && (result & flags) != 0) {
        mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventIn);
    }
    return result;
}

uint32_t mivo_event_flag_clear(MivoEventFlag* instance, uint32_t flags) {
    check_arguments(instance, flags);
    MivoCriticalSection critical;
    uint32_t result;
    if(in_interrupt_handler()) {
        // Read before the deferred clear, so the result and the test below describe the bits as
        // they were before clearing.
        result = xEventGroupGetBitsFromISR(handle(instance));
        // Carried out later on the timer task, which must get to run.
        if(xEventGroupClearBitsFromISR(handle(instance), flags) != pdPASS) {
            return MivoFlagErrorResource;
        }
        // Always yields, so the timer task can run the deferred clear.
        portYIELD_FROM_ISR(pdTRUE);
    } else {
        // The kernel returns the bits as they were before clearing.
        result = xEventGroupClearBits(handle(instance), flags);
    }
    // Out is notified only if some of the cleared bits were actually set.
    if(!is_error(result) && (result & flags) != 0) {
        mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventOut);
    }
    return result;
}

uint32_t mivo_event_flag_wait(
    MivoEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout) {
    check_arguments(instance, flags);
    mivo_check(!in_interrupt_handler());

    const bool wait_all = (options & MivoFlagWaitAll) != 0;
    // Bits are cleared on exit unless MivoFlagNoClear is given.
    const bool clear = (options & MivoFlagNoClear) == 0;
    const uint32_t bits = xEventGroupWaitBits(
        handle(instance), flags, clear ? pdTRUE : pdFALSE, wait_all ? pdTRUE : pdFALSE, timeout);

    // The kernel returns the bits as they were before the auto-clear, so this test sees the bits
    // that woke the waiter.
    const bool satisfied = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
    // With timeout 0 the call is a poll, and a miss reports a resource error rather than a
    // timeout.
    if(!satisfied) return timeout == 0 ? MivoFlagErrorResource : MivoFlagErrorTimeout;
    // A successful wait may have consumed bits, so Out subscribers are told.
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventOut);
    return bits;
}
