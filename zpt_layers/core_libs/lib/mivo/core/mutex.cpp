/*
 * Builds plain or recursive mutexes on FreeRTOS static semaphores, each in one heap block with an
 * event-loop link next to the kernel block. Only exception handlers count as interrupt context
 * here, tested through IPSR; there, acquire and release return an error. Release first checks that
 * the calling task holds the mutex before it gives it back. Acquire notifies "Out" and release
 * "In", and the scoped lock type turns any failure to take or give into a crash.
 */
#include "mivo/core/mutex.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_link.h"
#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>
#include <cmsis_sim.h>

#include <cstddef>

// Mutexes carry a link like the other waitable objects, though no event loop
// subscribes to them.
struct MivoMutex {
    StaticSemaphore_t container;
    MivoEventLoopLink event_loop_link;
};

static_assert(offsetof(MivoMutex, container) == 0, "the kernel block opens the object");
static_assert(offsetof(MivoMutex, event_loop_link) == sizeof(StaticSemaphore_t), "the link follows it");

namespace {

SemaphoreHandle_t handle(MivoMutex* instance) {
    return reinterpret_cast<SemaphoreHandle_t>(&instance->container);
}

bool in_interrupt_handler() {
    // IPSR is nonzero only while a Cortex-M exception is active; thread code with interrupts
    // masked still counts as a thread here.
    return __get_IPSR() != 0;
}

// The kind lives in the kernel block; it is not kept twice.
bool is_recursive(MivoMutex* instance) {
    // Only the kernel's own type field is read, so the stored kind and the take and give calls
    // used below cannot disagree.
    return instance->container.ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

TaskHandle_t holder(MivoMutex* instance) {
    // Interrupt handlers must use the FromISR variant of the holder query.
    if(in_interrupt_handler()) return xSemaphoreGetMutexHolderFromISR(handle(instance));
    return xSemaphoreGetMutexHolder(handle(instance));
}

} // namespace

MivoMutex* mivo_mutex_alloc(MivoMutexType type) {
    mivo_check(!in_interrupt_handler());
    auto* instance = static_cast<MivoMutex*>(mivo_malloc(sizeof(MivoMutex)));
    SemaphoreHandle_t created;
    // The type is fixed here for the mutex's whole life; an unknown value crashes before any
    // kernel object exists.
    switch(type) {
    case MivoMutexTypeNormal:
        created = xSemaphoreCreateMutexStatic(&instance->container);
        break;
    case MivoMutexTypeRecursive:
        created = xSemaphoreCreateRecursiveMutexStatic(&instance->container);
        break;
    default:
        mivo_crash();
    }
    // A static semaphore's handle equals the address of its StaticSemaphore_t; anything else means
    // creation failed.
    mivo_check(created == handle(instance));
    return instance;
}

void mivo_mutex_free(MivoMutex* instance) {
    mivo_check(!in_interrupt_handler());
    mivo_check(instance);
    // The link must be empty, as for the other waitable objects, before its memory is released.
    mivo_check(instance->event_loop_link.item_in == nullptr);
    mivo_check(instance->event_loop_link.item_out == nullptr);
    // A held mutex would leave its holder with an inherited priority and a
    // dangling release.
    mivo_check(holder(instance) == nullptr);
    vSemaphoreDelete(handle(instance));
    mivo_free(instance);
}

MivoStatus mivo_mutex_acquire(MivoMutex* instance, uint32_t timeout) {
    mivo_check(instance);
    if(in_interrupt_handler()) return MivoStatusErrorISR;
    // Recursive mutexes must be taken with the recursive call so the kernel counts nested takes.
    const BaseType_t taken = is_recursive(instance)
                                 ? xSemaphoreTakeRecursive(handle(instance), timeout)
                                 : xSemaphoreTake(handle(instance), timeout);
    if(taken != pdTRUE) {
        // Zero timeout and busy gives resource; a limited wait that ran out gives timeout.
        return timeout == 0 ? MivoStatusErrorResource : MivoStatusErrorTimeout;
    }
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

MivoStatus mivo_mutex_release(MivoMutex* instance) {
    mivo_check(instance);
    if(in_interrupt_handler()) return MivoStatusErrorISR;
    // Only the holder may give it back: a stranger's give would hand the
    // mutex on while its holder still runs inside.
    if(holder(instance) != xTaskGetCurrentTaskHandle()) return MivoStatusErrorResource;
    const BaseType_t given = is_recursive(instance) ? xSemaphoreGiveRecursive(handle(instance))
                                                    : xSemaphoreGive(handle(instance));
    if(given != pdTRUE) return MivoStatusErrorResource;
    // Signalled only after a successful give; a recursive mutex notifies on every release,
    // including nested ones.
    mivo_event_loop_link_notify(&instance->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

MivoThreadId mivo_mutex_get_owner(MivoMutex* instance) {
    mivo_check(instance);
    // The kernel task handle is handed out as the thread id; null means the mutex is free.
    return reinterpret_cast<MivoThreadId>(holder(instance));
}

MivoMutexLock::MivoMutexLock(MivoMutex* instance) : mutex(instance) {
    // MivoWaitForever means a successful take is the only way this constructor returns normally.
    mivo_check(mivo_mutex_acquire(mutex, MivoWaitForever) == MivoStatusOk);
}

MivoMutexLock::~MivoMutexLock() {
    // Fails if another thread's code or a handler runs the destructor, because release checks the
    // holder.
    mivo_check(mivo_mutex_release(mutex) == MivoStatusOk);
}
