/*
 * Runs each MivoThread as a static kernel task built inside the thread object, so the object
 * address is also the task handle. The lifecycle runs in order. Alloc yields a Stopped object, and
 * setters configure it while it stays Stopped. Start creates the task on mivo_thread_body, which
 * stores the object in a thread-local slot, sets Running and calls the callback. When the callback
 * returns, the body flushes output, sets Stopping and queues the thread on the scrub queue.
 * mivo_thread_scrub deletes the task and sets Stopped, after which join returns and free is
 * allowed. Thread flags use task notification index 1.
 */
#include "mivo/core/thread.h"

#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/mivo_string.h"
#include "mivo_hal_memory.h"

#include <cmsis_sim.h>

#include <cstring>

// task_of() and the creation check treat the object address as the task handle, so this only holds
// while the control block is at offset 0.
static_assert(offsetof(MivoThread, container) == 0, "the control block must come first");
static_assert(sizeof(MivoThreadState) == 1 && sizeof(MivoThreadPriority) == 1);
static_assert(sizeof(MivoSignal) == 1);

namespace {

constexpr const char* kTag = "MivoThread";
// Upper bound on stack_size in bytes; it is itself a multiple of 4.
constexpr size_t kStackSizeMax = 0x3FFFC;
constexpr uint32_t kPriorityMax = 31;
// At most 8 stopping threads wait for the reaper; any more block in their put until it drains the
// queue.
constexpr uint32_t kScrubQueueLength = 8;
// Flags use a notification index of their own, apart from index 0, which the plain task-notify
// calls use.
constexpr UBaseType_t kFlagsNotifyIndex = 1;
// mivo_thread_join rechecks the state every 2 ticks.
constexpr uint32_t kJoinPollTicks = 2;
constexpr uint32_t kHeapBalanceDelayMs = 33;

// Stopping threads queue themselves here; the start-up thread reaps them.
MivoMessageQueue* mivo_thread_scrub_message_queue;

bool in_interrupt() {
    return __get_IPSR() != 0;
}

bool scheduler_started() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

TaskHandle_t task_of(MivoThreadId thread_id) {
    return reinterpret_cast<TaskHandle_t>(thread_id);
}

// A handle of a task that exists now: a stopped or never started thread's
// handle names no task.
bool task_alive(TaskHandle_t task) {
    const eTaskState state = eTaskGetState(task);
    return state != eDeleted && state != eInvalid;
}

MivoThread* thread_of_task(TaskHandle_t task) {
    // A null task means the calling task. The slot holds what mivo_thread_body stored: null for
    // tasks never started here, and null again once the reaper clears it.
    return static_cast<MivoThread*>(pvTaskGetThreadLocalStoragePointer(task, kMivoThreadLocalSlot));
}

char* copy_text(const char* text) {
    // A null text stays null, so a setter can clear its field.
    return text ? mivo_strdup(text) : nullptr;
}

void check_stopped(const MivoThread* thread) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
}

bool inherit_heap_trace(const MivoThread* current) {
    // Under All, every new thread is traced. Under Tree, a new thread is traced only if the thread
    // creating it is, so tracing spreads from parent to child. Any other mode traces nothing.
    switch(mivo_hal_memory_get_heap_track_mode()) {
    case MivoHalMemoryHeapTrackModeAll: return true;
    case MivoHalMemoryHeapTrackModeTree: return current && current->heap_trace_enabled;
    default: return false;
    }
}

// What every allocation shares; the object arrives zero-filled, so Stopped.
void thread_setup(MivoThread* thread) {
    thread->output.buffer = mivo_string_alloc();
    thread->input.unread_buffer = mivo_string_alloc();

    MivoThread* current = mivo_thread_get_current();
    const char* appid = "driver";
    // Before the scheduler runs there is no current thread, so the appid is "driver". Afterwards
    // the new thread takes its creator's appid, or "unknown" when the creator is a plain kernel
    // task.
    if(scheduler_started()) appid = current && current->appid ? current->appid : "unknown";
    thread->appid = mivo_strdup(appid);

    thread->priority = MivoThreadPriorityNormal;
    thread->heap_trace_enabled = inherit_heap_trace(current);
}

void report_heap_balance(MivoThread* thread) {
    mivo_delay_ms(kHeapBalanceDelayMs);
    // Bytes this thread allocated and still holds; any nonzero balance is logged as an error.
    thread->heap_size = memmgr_heap_get_thread_memory(thread);
    mivo_log_print_format(
        thread->heap_size ? MivoLogLevelError : MivoLogLevelInfo,
        kTag,
        "%s allocation balance: %zu",
        thread->name ? thread->name : "Thread",
        thread->heap_size);
    memmgr_heap_disable_thread_trace(thread);
}

bool flags_satisfied(uint32_t value, uint32_t flags, bool wait_all) {
    // For flags 0b101 and value 0b100, any-mode returns true and all-mode returns false.
    return wait_all ? (value & flags) == flags : (value & flags) != 0;
}

} // namespace

// Must run before any thread finishes, because mivo_thread_body puts into this queue.
void mivo_thread_init() {
    // Made afresh at every start of the core: nothing survives from before.
    mivo_thread_scrub_message_queue =
        mivo_message_queue_alloc(kScrubQueueLength, sizeof(MivoThread*));
}

MivoThread* mivo_thread_alloc() {
    auto* thread = static_cast<MivoThread*>(mivo_malloc(sizeof(MivoThread)));
    thread_setup(thread);
    return thread;
}

MivoThread* mivo_thread_alloc_ex(
    const char* name, size_t stack_size, MivoThreadCallback callback, void* context) {
    MivoThread* thread = mivo_thread_alloc();
    mivo_thread_set_name(thread, name);
    mivo_thread_set_stack_size(thread, stack_size);
    mivo_thread_set_callback(thread, callback);
    mivo_thread_set_context(thread, context);
    return thread;
}

MivoThread* mivo_thread_alloc_service(
    const char* name, size_t stack_size, MivoThreadCallback callback, void* context) {
    // A service thread takes both its object and its stack from the pool. The stack is assigned
    // here because mivo_thread_set_stack_size rejects service threads.
    auto* thread = static_cast<MivoThread*>(memmgr_alloc_from_pool(sizeof(MivoThread)));
    // A board pool need not hand out cleared memory.
    memset(static_cast<void*>(thread), 0, sizeof(MivoThread));
    thread->stack_buffer = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_size));
    thread_setup(thread);
    thread->stack_size = stack_size;
    thread->is_service = true;
    mivo_thread_set_name(thread, name);
    mivo_thread_set_callback(thread, callback);
    mivo_thread_set_context(thread, context);
    return thread;
}

void mivo_thread_free(MivoThread* thread) {
    mivo_check(thread);
    // Service threads are never freed. Other threads must be Stopped, so the task is already
    // deleted and nothing still runs on the stack being released.
    mivo_check(!thread->is_service);
    mivo_check(thread->state == MivoThreadStateStopped);
    mivo_free(thread->name);
    mivo_free(thread->appid);
    mivo_free(thread->stack_buffer);
    mivo_string_free(thread->output.buffer);
    mivo_string_free(thread->input.unread_buffer);
    mivo_free(thread);
}

void mivo_thread_set_name(MivoThread* thread, const char* name) {
    check_stopped(thread);
    mivo_free(thread->name);
    thread->name = copy_text(name);
}

void mivo_thread_set_appid(MivoThread* thread, const char* appid) {
    check_stopped(thread);
    mivo_free(thread->appid);
    thread->appid = copy_text(appid);
}

void mivo_thread_set_stack_size(MivoThread* thread, size_t size) {
    check_stopped(thread);
    // The kernel takes the stack depth in 4-byte words (start divides by 4), so the size must be a
    // nonzero multiple of 4. For example, 2048 bytes become 512 words.
    mivo_check(size != 0);
    mivo_check(size <= kStackSizeMax);
    mivo_check(size % 4 == 0);
    mivo_check(!thread->is_service);
    // Replaces any earlier stack with a new buffer.
    mivo_free(thread->stack_buffer);
    thread->stack_buffer = static_cast<StackType_t*>(mivo_malloc(size));
    thread->stack_size = size;
}

void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void mivo_thread_set_context(MivoThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority) {
    check_stopped(thread);
    mivo_check(static_cast<uint32_t>(priority) <= kPriorityMax);
    thread->priority = priority;
}

void mivo_thread_set_signal_callback(
    MivoThread* thread, MivoThreadSignalCallback callback, void* context) {
    mivo_check(thread);
    // While the thread runs, only the thread itself may swap its signal handler.
    mivo_check(thread->state == MivoThreadStateStopped || mivo_thread_get_current() == thread);
    thread->signal_callback = callback;
    thread->signal_context = context;
}

void mivo_thread_set_state(MivoThread* thread, MivoThreadState state) {
    mivo_assert(thread);
    thread->state = state;
    // The callback runs on whichever thread changes the state: the new task for Running and
    // Stopping, and the reaper for Stopped.
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

void mivo_thread_start(MivoThread* thread) {
    mivo_check(thread);
    mivo_check(thread->callback);
    mivo_check(thread->state == MivoThreadStateStopped);
    mivo_check(thread->stack_size != 0);
    mivo_check(thread->stack_buffer);

    // Set before the task exists, so the body's Starting check holds even if the new task runs
    // within xTaskCreateStatic.
    mivo_thread_set_state(thread, MivoThreadStateStarting);
    // A higher-priority thread may run, and even end, inside this call: the
    // object is not touched after it.
    TaskHandle_t task = xTaskCreateStatic(
        mivo_thread_body,
        thread->name,
        static_cast<uint32_t>(thread->stack_size / 4),
        thread,
        thread->priority,
        thread->stack_buffer,
        &thread->container);
    mivo_check(task == task_of(thread));
}

void mivo_thread_body(void* context) {
    auto* thread = static_cast<MivoThread*>(context);
    mivo_check(thread);
    // A fresh task must have an empty slot. Storing the object makes mivo_thread_get_current work
    // from here on.
    mivo_check(thread_of_task(nullptr) == nullptr);
    vTaskSetThreadLocalStoragePointer(nullptr, kMivoThreadLocalSlot, thread);

    mivo_check(thread->state == MivoThreadStateStarting);
    mivo_thread_set_state(thread, MivoThreadStateRunning);

    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);
    // The heap trace is on for the callback only, so report_heap_balance sees just what it left
    // allocated.
    thread->ret = thread->callback(thread->context);
    if(thread->is_service) mivo_crash("Service threads MUST NOT return");
    if(thread->heap_trace_enabled) report_heap_balance(thread);

    mivo_check(thread->state == MivoThreadStateRunning);
    // Sends any unfinished stdout line before the thread leaves Running.
    mivo_thread_stdout_flush();
    mivo_thread_set_state(thread, MivoThreadStateStopping);

    // A full queue only delays this thread: none may be lost.
    MivoThread* message = thread;
    // The queue item is the thread pointer itself, and MivoWaitForever makes the put wait for
    // room.
    mivo_check(mivo_message_queue_put(mivo_thread_scrub_message_queue, &message, MivoWaitForever) ==
               MivoStatusOk);
    // The reaper may delete this task at any moment from here on.
    vTaskSuspend(nullptr);
    // Reached only if something resumes the suspended task, which then stops the system.
    mivo_thread_catch();
}

// Runs forever on the start-up thread. Each loop takes one stopping thread, clears its slot,
// deletes its task and only then reports Stopped.
void mivo_thread_scrub() {
    for(;;) {
        MivoThread* thread = nullptr;
        mivo_check(mivo_message_queue_get(mivo_thread_scrub_message_queue, &thread, MivoWaitForever) ==
                   MivoStatusOk);
        TaskHandle_t task = task_of(thread);
        // Claimed by this thread since its body ran; released before the task
        // goes, so nothing sees a half torn-down task as a thread.
        mivo_check(thread_of_task(task) == thread);
        vTaskSetThreadLocalStoragePointer(task, kMivoThreadLocalSlot, nullptr);
        // The task is deleted before Stopped is set, so a joiner that sees Stopped may free the
        // object and its stack.
        vTaskDelete(task);
        // The Stopped callback may free the thread: it is not touched after.
        mivo_thread_set_state(thread, MivoThreadStateStopped);
    }
}

extern "C" void mivo_thread_catch(void) {
    mivo_crash("You are doing it wrong");
}

bool mivo_thread_join(MivoThread* thread) {
    mivo_check(thread);
    mivo_check(!thread->is_service);
    mivo_check(thread != mivo_thread_get_current());
    while(thread->state != MivoThreadStateStopped) mivo_delay_tick(kJoinPollTicks);
    return true;
}

void mivo_thread_yield() {
    mivo_check(!in_interrupt());
    taskYIELD();
}

void mivo_thread_suspend(MivoThreadId thread_id) {
    mivo_check(thread_id);
    // Takes any task handle, including kernel tasks that are not MivoThreads.
    vTaskSuspend(task_of(thread_id));
}

MivoThreadState mivo_thread_get_state(MivoThread* thread) {
    mivo_check(thread);
    return thread->state;
}

MivoThreadSignalCallback mivo_thread_get_signal_callback(MivoThread* thread) {
    mivo_check(thread);
    return thread->signal_callback;
}

MivoThreadId mivo_thread_get_id(MivoThread* thread) {
    mivo_check(thread);
    return thread;
}

MivoThreadId mivo_thread_get_current_id() {
    // No task is current before the scheduler starts.
    if(!scheduler_started()) return nullptr;
    return reinterpret_cast<MivoThreadId>(xTaskGetCurrentTaskHandle());
}

MivoThread* mivo_thread_get_current() {
    if(!scheduler_started()) return nullptr;
    return thread_of_task(nullptr);
}

const char* mivo_thread_get_appid(MivoThreadId thread_id) {
    // Interrupts, a null id, a task that no longer exists and a task with no MivoThread all report
    // "system".
    if(in_interrupt() || !thread_id || !task_alive(task_of(thread_id))) return "system";
    MivoThread* thread = thread_of_task(task_of(thread_id));
    return thread ? thread->appid : "system";
}

size_t mivo_thread_get_stack_space(MivoThreadId thread_id) {
    if(in_interrupt() || !thread_id || !task_alive(task_of(thread_id))) return 0;
    // The high-water mark is in 4-byte words. For example, 100 words become 400 bytes.
    return static_cast<size_t>(uxTaskGetStackHighWaterMark(task_of(thread_id))) * 4;
}

uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags) {
    // Bits that overlap MivoFlagError are rejected, since results carrying them are error codes.
    if(!thread_id || (flags & MivoFlagError)) return MivoFlagErrorParameter;
    TaskHandle_t task = task_of(thread_id);
    uint32_t value = 0;
    if(in_interrupt()) {
        BaseType_t woken = pdFALSE;
        // The first call ORs in the bits. The eNoAction call changes nothing but reads back the
        // value, which becomes the result.
        xTaskGenericNotifyFromISR(task, kFlagsNotifyIndex, flags, eSetBits, nullptr, &woken);
        xTaskGenericNotifyFromISR(task, kFlagsNotifyIndex, 0, eNoAction, &value, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, kFlagsNotifyIndex, flags, eSetBits, nullptr);
        xTaskGenericNotify(task, kFlagsNotifyIndex, 0, eNoAction, &value);
    }
    return value;
}

uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(in_interrupt()) return MivoFlagErrorISR;
    if(flags & MivoFlagError) return MivoFlagErrorParameter;
    const bool wait_all = (options & MivoFlagWaitAll) != 0;
    // Unless MivoFlagNoClear is given, the waited bits are cleared when the wait succeeds.
    const uint32_t clear_on_exit = (options & MivoFlagNoClear) ? 0 : flags;

    // Flags already set (an earlier wait may have left some, with no
    // notification pending any more) are taken without blocking.
    const uint32_t current = ulTaskGenericNotifyValueClear(nullptr, kFlagsNotifyIndex, 0);
    // The value is read with a clear mask of 0, so the check itself changes nothing.
    if(flags_satisfied(current, flags, wait_all)) {
        // Drops any pending notification, so that a later wait blocks instead of waking on bits
        // already consumed.
        xTaskGenericNotifyStateClear(nullptr, kFlagsNotifyIndex);
        // Only this thread clears its flags, so they are all still set.
        return ulTaskGenericNotifyValueClear(nullptr, kFlagsNotifyIndex, clear_on_exit);
    }

    uint32_t collected = 0;
    uint32_t remaining = timeout;
    const uint32_t start = xTaskGetTickCount();
    for(;;) {
        uint32_t value = 0;
        // Each wake clears the clear_on_exit bits from the task value, so bits seen in earlier
        // rounds survive only in collected. A failed wait reports Timeout, or Resource for a poll.
        if(xTaskGenericNotifyWait(kFlagsNotifyIndex, 0, clear_on_exit, &value, remaining) != pdTRUE) {
            return timeout != 0 ? MivoFlagErrorTimeout : MivoFlagErrorResource;
        }
        // Waiting for all of 0b011: a first wake with 0b001 leaves collected at 0b001. A second
        // wake with 0b010 brings it to 0b011 and returns.
        collected = (collected & flags) | value;
        if(flags_satisfied(collected, flags, wait_all)) return collected;
        // A poll that woke without satisfying the request fails instead of looping.
        if(timeout == 0) return MivoFlagErrorResource;
        if(timeout != MivoWaitForever) {
            // Unsigned subtraction stays correct across tick wraparound. For example, timeout 100,
            // start 50 and now 80 give a remaining wait of 70 ticks.
            const uint32_t elapsed = xTaskGetTickCount() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}
