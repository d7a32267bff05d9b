#pragma once
// CMSIS-RTOS2 for the vendor SDKs, mapped straight onto the core runtime.
//
// No object of its own: every handle is a core object, except the thread
// handle, which is a small adapter record binding the SDK's thread function
// to a core thread. Statuses, flag options and flag errors have the core's
// values and pass through unchanged, as do time-outs (ticks of 1 ms).

#include "mivo/core/check.h"
#include "mivo/core/event_flag.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t osWaitForever = MivoWaitForever;

constexpr uint32_t osFlagsWaitAny = MivoFlagWaitAny;
constexpr uint32_t osFlagsWaitAll = MivoFlagWaitAll;
constexpr uint32_t osFlagsNoClear = MivoFlagNoClear;
constexpr uint32_t osFlagsError = MivoFlagError;
constexpr uint32_t osFlagsErrorUnknown = MivoFlagErrorUnknown;
constexpr uint32_t osFlagsErrorTimeout = MivoFlagErrorTimeout;
constexpr uint32_t osFlagsErrorResource = MivoFlagErrorResource;
constexpr uint32_t osFlagsErrorParameter = MivoFlagErrorParameter;
constexpr uint32_t osFlagsErrorISR = MivoFlagErrorISR;

// Mutex attribute bit: recursive. The other bits are not used.
constexpr uint32_t osMutexRecursive = 0x00000001u;

enum osStatus_t : int32_t {
    osOK = MivoStatusOk,
    osError = MivoStatusError,
    osErrorTimeout = MivoStatusErrorTimeout,
    osErrorResource = MivoStatusErrorResource,
    osErrorParameter = MivoStatusErrorParameter,
    osErrorNoMemory = MivoStatusErrorNoMemory,
    osErrorISR = MivoStatusErrorISR,
    osStatusReserved = 0x7FFFFFFF,
};

enum osKernelState_t : int32_t {
    osKernelInactive = 0,
    osKernelReady = 1,
    osKernelRunning = 2,
    osKernelLocked = 3,
    osKernelSuspended = 4,
    osKernelError = -1,
    osKernelReserved = 0x7FFFFFFF,
};

// On the kernel's 32-level scale, so a value passes unchanged as a
// MivoThreadPriority; each band of eight CMSIS levels is squeezed into five.
enum osPriority_t : int32_t {
    osPriorityNone = 66,
    osPriorityIdle = 0,
    osPriorityLow = 1,
    osPriorityLow1 = 2,
    osPriorityLow2 = 3,
    osPriorityLow3 = 4,
    osPriorityLow4 = 5,
    osPriorityLow5 = 5,
    osPriorityLow6 = 5,
    osPriorityLow7 = 5,
    osPriorityBelowNormal = 6,
    osPriorityBelowNormal1 = 7,
    osPriorityBelowNormal2 = 8,
    osPriorityBelowNormal3 = 9,
    osPriorityBelowNormal4 = 10,
    osPriorityBelowNormal5 = 10,
    osPriorityBelowNormal6 = 10,
    osPriorityBelowNormal7 = 10,
    osPriorityNormal = 11,
    osPriorityNormal1 = 12,
    osPriorityNormal2 = 13,
    osPriorityNormal3 = 14,
    osPriorityNormal4 = 15,
    osPriorityNormal5 = 15,
    osPriorityNormal6 = 15,
    osPriorityNormal7 = 15,
    osPriorityAboveNormal = 16,
    osPriorityAboveNormal1 = 17,
    osPriorityAboveNormal2 = 18,
    osPriorityAboveNormal3 = 19,
    osPriorityAboveNormal4 = 20,
    osPriorityAboveNormal5 = 20,
    osPriorityAboveNormal6 = 20,
    osPriorityAboveNormal7 = 20,
    osPriorityHigh = 21,
    osPriorityHigh1 = 22,
    osPriorityHigh2 = 23,
    osPriorityHigh3 = 24,
    osPriorityHigh4 = 25,
    osPriorityHigh5 = 25,
    osPriorityHigh6 = 25,
    osPriorityHigh7 = 25,
    osPriorityRealtime = 26,
    osPriorityRealtime1 = 27,
    osPriorityRealtime2 = 28,
    osPriorityRealtime3 = 29,
    osPriorityRealtime4 = 29,
    osPriorityRealtime5 = 29,
    osPriorityRealtime6 = 29,
    osPriorityRealtime7 = 29,
    osPriorityISR = 31,
    osPriorityError = -1,
    osPriorityReserved = 0x7FFFFFFF,
};

typedef void (*osThreadFunc_t)(void* argument);

// An adapter record from osThreadNew, or a core thread id from osThreadGetId
// and osMutexGetOwner: the two are different kinds of value.
typedef void* osThreadId_t;
typedef MivoMutex* osMutexId_t;
typedef MivoSemaphore* osSemaphoreId_t;
typedef MivoEventFlag* osEventFlagsId_t;

struct osThreadAttr_t {
    const char* name;
    uint32_t attr_bits;
    void* cb_mem; // caller-supplied memory is ignored
    uint32_t cb_size;
    void* stack_mem;
    uint32_t stack_size; // bytes
    osPriority_t priority;
    uint32_t tz_module;
    uint32_t reserved;
};

struct osMutexAttr_t {
    const char* name;
    uint32_t attr_bits;
    void* cb_mem;
    uint32_t cb_size;
};

struct osSemaphoreAttr_t {
    const char* name;
    uint32_t attr_bits;
    void* cb_mem;
    uint32_t cb_size;
};

struct osEventFlagsAttr_t {
    const char* name;
    uint32_t attr_bits;
    void* cb_mem;
    uint32_t cb_size;
};

// Binds a CMSIS thread function to the core thread that runs it.
struct MivoThreadAdapter {
    uint32_t magic; // tells a record from a core thread id handed in by mistake
    MivoThread* thread;
    osThreadFunc_t callback;
    void* context;
};

constexpr uint32_t kMivoThreadAdapterMagic = 0x43534F32u;
// Without attributes (the SDKs always pass them).
constexpr uint32_t kMivoCmsisDefaultStackSize = 1024;
constexpr const char* kMivoCmsisDefaultName = "cmsis";

inline int32_t mivo_cmsis_thread_callback(void* context) {
    auto* adapter = static_cast<MivoThreadAdapter*>(context);
    adapter->callback(adapter->context);
    return 0;
}

// Kernel.

inline osKernelState_t osKernelGetState() {
    return mivo_kernel_is_running() ? osKernelRunning : osKernelInactive;
}

inline int32_t osKernelLock() {
    return mivo_kernel_lock();
}

inline int32_t osKernelRestoreLock(int32_t lock) {
    return mivo_kernel_restore_lock(lock);
}

inline uint32_t osKernelGetTickCount() {
    return mivo_get_tick();
}

// A delay of 0 yields.
inline osStatus_t osDelay(uint32_t ticks) {
    mivo_delay_tick(ticks);
    return osOK;
}

// Threads.

inline osThreadId_t osThreadNew(osThreadFunc_t func, void* argument, const osThreadAttr_t* attr) {
    mivo_check(func);
    const int32_t priority = attr ? static_cast<int32_t>(attr->priority) : osPriorityNormal;
    // None and Error are no kernel level; a narrowing cast would make them one.
    if(priority < osPriorityIdle || priority > osPriorityISR) mivo_crash("CMSIS priority out of range");
    const char* name = (attr && attr->name) ? attr->name : kMivoCmsisDefaultName;
    const size_t stack_size =
        (attr && attr->stack_size) ? attr->stack_size : kMivoCmsisDefaultStackSize;

    auto* adapter = static_cast<MivoThreadAdapter*>(mivo_malloc(sizeof(MivoThreadAdapter)));
    adapter->magic = kMivoThreadAdapterMagic;
    adapter->callback = func;
    adapter->context = argument;
    adapter->thread = mivo_thread_alloc_ex(name, stack_size, mivo_cmsis_thread_callback, adapter);
    mivo_thread_set_priority(adapter->thread, static_cast<MivoThreadPriority>(priority));
    mivo_thread_start(adapter->thread);
    return adapter;
}

// Waits until the thread has ended by itself, then frees it and its record.
inline osStatus_t osThreadTerminate(osThreadId_t thread_id) {
    auto* adapter = static_cast<MivoThreadAdapter*>(thread_id);
    if(!adapter || adapter->magic != kMivoThreadAdapterMagic) mivo_crash("Not a CMSIS thread record");
    mivo_thread_join(adapter->thread);
    mivo_thread_free(adapter->thread);
    adapter->magic = 0;
    mivo_free(adapter);
    return osOK;
}

// The core thread id (the kind osMutexGetOwner gives), not an adapter record.
inline osThreadId_t osThreadGetId() {
    return mivo_thread_get_current_id();
}

inline osStatus_t osThreadYield() {
    mivo_thread_yield();
    return osOK;
}

// Mutexes.

inline osMutexId_t osMutexNew(const osMutexAttr_t* attr) {
    const bool recursive = attr && (attr->attr_bits & osMutexRecursive);
    return mivo_mutex_alloc(recursive ? MivoMutexTypeRecursive : MivoMutexTypeNormal);
}

inline osStatus_t osMutexAcquire(osMutexId_t mutex_id, uint32_t timeout) {
    return static_cast<osStatus_t>(mivo_mutex_acquire(mutex_id, timeout));
}

inline osStatus_t osMutexRelease(osMutexId_t mutex_id) {
    return static_cast<osStatus_t>(mivo_mutex_release(mutex_id));
}

inline osStatus_t osMutexDelete(osMutexId_t mutex_id) {
    mivo_mutex_free(mutex_id);
    return osOK;
}

inline osThreadId_t osMutexGetOwner(osMutexId_t mutex_id) {
    return mivo_mutex_get_owner(mutex_id);
}

// Semaphores.

inline osSemaphoreId_t osSemaphoreNew(
    uint32_t max_count, uint32_t initial_count, const osSemaphoreAttr_t* attr) {
    (void)attr;
    return mivo_semaphore_alloc(max_count, initial_count);
}

inline osStatus_t osSemaphoreAcquire(osSemaphoreId_t semaphore_id, uint32_t timeout) {
    return static_cast<osStatus_t>(mivo_semaphore_acquire(semaphore_id, timeout));
}

inline osStatus_t osSemaphoreRelease(osSemaphoreId_t semaphore_id) {
    return static_cast<osStatus_t>(mivo_semaphore_release(semaphore_id));
}

inline osStatus_t osSemaphoreDelete(osSemaphoreId_t semaphore_id) {
    mivo_semaphore_free(semaphore_id);
    return osOK;
}

// Event flags.

inline osEventFlagsId_t osEventFlagsNew(const osEventFlagsAttr_t* attr) {
    (void)attr;
    return mivo_event_flag_alloc();
}

inline uint32_t osEventFlagsSet(osEventFlagsId_t ef_id, uint32_t flags) {
    return mivo_event_flag_set(ef_id, flags);
}

inline uint32_t osEventFlagsClear(osEventFlagsId_t ef_id, uint32_t flags) {
    return mivo_event_flag_clear(ef_id, flags);
}

inline uint32_t osEventFlagsWait(
    osEventFlagsId_t ef_id, uint32_t flags, uint32_t options, uint32_t timeout) {
    return mivo_event_flag_wait(ef_id, flags, options, timeout);
}

inline osStatus_t osEventFlagsDelete(osEventFlagsId_t ef_id) {
    mivo_event_flag_free(ef_id);
    return osOK;
}
