// Tasks, the scheduler, notifications, time-outs and the port layer.
//
// Scheduling: strict priority over 32 levels (bitmap + one list per level),
// round robin among equals. Each level's list is a ring with a cursor on the
// task last selected there: a task made ready joins just before the cursor
// (last in turn), and every selection moves the cursor on. So a yield, the
// end of a time slice and a preemption by a higher level all let the equals
// that were ready run before the task that had the core. Before the
// scheduler starts, the current task is the highest-priority task created so
// far (the latest of equals), and it is the first to run. Every switch
// happens in PendSV, so a switch requested inside a critical section or an
// interrupt happens when the mask is lowered or the outermost handler
// returns.
#include <cstring>
#include <new>

#include "kernel.h"
#include "sim_harness.h"

namespace simk {

// Single kernel state shared by every function in this file. kernel_reset destroys it and rebuilds
// it in place.
Kernel K;

namespace {

// A state node is on a ready list exactly when its list pointer lies inside K.ready. Other lists,
// such as delayed and pending_ready, need no cursor or bitmap upkeep.
bool is_ready_list(const List* l) { return l >= &K.ready[0] && l < &K.ready[configMAX_PRIORITIES]; }

// Takes the task off whatever state list holds it, and does nothing when it is on none. For a
// ready list it also keeps the cursor valid and clears the level's bit once the level empties, so
// top_priority never names an empty level.
void detach_state(Tcb* t) {
    List* l = t->state_node.list;
    if(!l) return;
    if(is_ready_list(l)) {
        const size_t level = static_cast<size_t>(l - &K.ready[0]);
        // The cursor steps back, so the next selection lands on the task after.
        if(K.ready_index[level] == &t->state_node) K.ready_index[level] = t->state_node.prev;
        list_remove(&t->state_node);
        if(list_empty(l)) K.ready_bits &= ~(1u << level);
        return;
    }
    list_remove(&t->state_node);
}

// Moves a ready level's cursor to the next task in turn, past the end.
Tcb* select_next(UBaseType_t level) {
    // A null cursor, or a cursor on the last node, wraps to first. With A, B, C and the cursor on
    // C, A comes next. A null cursor can come from detach_state stepping back from the first node,
    // and first is then the task after the removed one.
    Node*& index = K.ready_index[level];
    index = index && index->next ? index->next : K.ready[level].first;
    return index->owner;
}

// Gives the highest set bit. With bits 0 and 5 set, clz is 26 and 31-26 = 5. __builtin_clz is
// undefined for 0, so each caller checks ready_bits first.
UBaseType_t top_priority() { return 31u - static_cast<UBaseType_t>(__builtin_clz(K.ready_bits)); }

// Appends at the tail, so uxTaskGetSystemState lists tasks in creation order.
void registry_add(Tcb* t) {
    t->all_next = nullptr;
    t->all_prev = K.all_last;
    if(K.all_last) K.all_last->all_next = t;
    else K.all_first = t;
    K.all_last = t;
    ++K.n_tasks;
}

void registry_remove(Tcb* t) {
    if(t->all_prev) t->all_prev->all_next = t->all_next;
    else K.all_first = t->all_next;
    if(t->all_next) t->all_next->all_prev = t->all_prev;
    else K.all_last = t->all_prev;
    t->all_prev = t->all_next = nullptr;
    --K.n_tasks;
}

// K.current is null before any task exists and after vTaskEndScheduler, and then the published
// name is main.
void publish_current() {
    current_name.store(K.current ? K.current->name : "main", std::memory_order_relaxed);
    if(g.tracing) trace_push(sim::TraceKind::Switch, 0, K.current ? K.current->name : "main");
}

// True only when a task runs under a started scheduler, nothing suspends it, no critical nesting
// or PRIMASK is active, the basepri saved by the caller's crit is 0, and the code is not in an
// interrupt. block_current and self-deletion require this.
bool can_switch_now(const KCrit& crit) {
    return K.started && K.current && K.suspended == 0 && K.crit_nesting == 0 && crit.saved == 0 &&
           sim_cpu_get_primask() == 0 && !in_isr();
}

// Body of every task fiber; arg is the Tcb that xTaskCreateStatic handed to fiber_create.
void task_entry(void* arg) {
    Tcb* t = static_cast<Tcb*>(arg);
    cpu_exception_return_fresh();
    t->fn(t->param);
    configTASK_RETURN_ADDRESS();
    sim_halt(); // the return catch came back: nothing sane is left to do
}

// Runs one queued run_on_idle call at a time. It yields while other idle-priority tasks are ready,
// and otherwise calls idle_step.
void idle_task(void*) {
    for(;;) {
        if(K.idle_call) {
            // The call is moved out and the slot cleared before it runs, so a call that queues a
            // new one through run_on_idle is not wiped afterwards.
            const std::function<void()> call = std::move(K.idle_call);
            K.idle_call = nullptr;
            call();
        }
        // The running task stays on its ready list, so the idle task counts itself here.
        if(K.ready[tskIDLE_PRIORITY].count > 1) { // another idle-level task is ready
            vPortYield();
            continue;
        }
        idle_step();
    }
}

// K.current is reported as running whatever its state field says. PendingReady tasks, woken while
// the scheduler was suspended, count as ready.
eTaskState state_of(const Tcb* t) {
    if(t == K.current) return eRunning;
    switch(t->state) {
    case TState::Ready:
    case TState::PendingReady: return eReady;
    case TState::Delayed:
    case TState::Blocked: return eBlocked;
    case TState::Suspended: return eSuspended;
    case TState::Deleted: return eDeleted;
    }
    return eInvalid;
}

UBaseType_t high_water(const Tcb* t) {
    // Host frames are about twice the size of the target's: 8-byte host
    // words are set against the declared 4-byte words.
    const size_t used_words = fiber_stack_used(t->fiber) / 8u;
    // Clamps at 0 when host use passes the declared depth. With depth 256, 1024 host bytes give
    // 128 words used and a mark of 128, while 2400 bytes give 300 words used and a mark of 0.
    return used_words >= t->depth ? 0u : static_cast<UBaseType_t>(t->depth - used_words);
}

// Before the scheduler starts: the current task left the ready lists.
void reselect_before_start(const Tcb* t) {
    // Only matters before start, when K.current is just the task that will run first. Once
    // started, the caller's pended switch picks the next task in vTaskSwitchContext.
    if(K.started || t != K.current) return;
    K.current = K.ready_bits ? select_next(top_priority()) : nullptr;
    publish_current();
}

} // namespace

// ---- scheduling helpers --------------------------------------------------------

void ready_add(Tcb* t) {
    // The task goes in relative to the cursor, so it runs after every equal already waiting. With
    // A, B, C and the cursor on B, a new D goes between A and B, and turns then run C, A, D, B.
    t->state = TState::Ready;
    List* l = &K.ready[t->prio];
    Node* cursor = K.ready_index[t->prio];
    Node* n = &t->state_node;
    // With no cursor the next selection starts at first, so the back of the list is the last turn.
    if(!cursor) {
        list_push_back(l, n);
    } else {
        // Just before the cursor: the last of the level to get its turn.
        n->list = l;
        n->next = cursor;
        n->prev = cursor->prev;
        // When the cursor was the first node, the new task becomes the head.
        if(cursor->prev) cursor->prev->next = n;
        else l->first = n;
        cursor->prev = n;
        ++l->count;
    }
    // detach_state clears this bit again once the level empties.
    K.ready_bits |= 1u << t->prio;
}

// Only pends PendSV. The switch itself runs in xPortPendSVHandler once the simulated core takes
// that exception.
void request_switch() { cpu_set_pending_raw(SIM_EXC_PENDSV); }

// Takes t off any event waiter list and its state list, then makes it ready. While the scheduler
// is suspended it goes to pending_ready instead, for xTaskResumeAll to move. Only a strictly
// higher priority than the running task sets yield_pending and returns true; an equal one never
// preempts.
bool wake(Tcb* t) {
    list_remove(&t->event_node);
    detach_state(t);
    if(K.suspended) {
        t->state = TState::PendingReady;
        list_push_back(&K.pending_ready, &t->state_node);
    } else {
        ready_add(t);
    }
    const bool higher = K.current && t->prio > K.current->prio;
    if(higher) K.yield_pending = true;
    return higher;
}

// Waiter lists are sorted ascending by key configMAX_PRIORITIES minus prio, the same ordering the
// delayed list relies on. With 32 levels, priorities 5 and 9 get keys 27 and 23, so the priority-9
// task is first.
bool wake_first(List* waiters) {
    if(!waiters->first) return false;
    return wake(waiters->first->owner);
}

void assert_can_block(const KCrit& crit) { kassert(can_switch_now(crit)); }

// With the scheduler started and suspended no switch can happen, so only a zero-tick poll is
// allowed then.
void assert_not_suspended_with_ticks(TickType_t ticks) {
    kassert(!(ticks != 0 && K.started && K.suspended != 0));
}

// Moves the running task from its ready list onto the waiter list, if one is given. It then goes
// either onto the delayed list, keyed by wake tick, or onto no time list for an unbounded wait.
// Only the switch is requested: the task leaves when the caller's crit ends, and resumes after it
// was woken or timed out.
void block_current(const KCrit& crit, List* waiters, TickType_t ticks, bool forever_ok) {
    if(!can_switch_now(crit)) {
        kassert(false); // blocking where no switch can happen
        return;
    }
    Tcb* t = K.current;
    detach_state(t);
    if(waiters) {
        t->event_node.key = configMAX_PRIORITIES - t->prio;
        list_insert_sorted(waiters, &t->event_node);
    }
    // portMAX_DELAY means forever only with forever_ok. vTaskDelay passes false, so even a
    // portMAX_DELAY delay ends after that many ticks.
    if(ticks == portMAX_DELAY && forever_ok) {
        t->state = TState::Blocked;
    } else {
        t->state = TState::Delayed;
        // For example, at tick 1000 with 50 ticks the key is 1050, and xTaskIncrementTick readies
        // the task when the tick reaches 1050.
        t->state_node.key = K.tick + ticks;
        list_insert_sorted(&K.delayed, &t->state_node);
    }
    request_switch();
}

// A ready task is requeued under its new level, keeping the bitmap and cursors right. In any other
// state only the number changes, and ready_add uses it later. A task on a waiter list is re-sorted
// so its place follows the new priority.
void set_effective_priority(Tcb* t, UBaseType_t prio) {
    if(t->prio == prio) return;
    if(t->state == TState::Ready) {
        detach_state(t);
        t->prio = prio;
        ready_add(t);
    } else {
        t->prio = prio;
    }
    if(List* l = t->event_node.list) {
        list_remove(&t->event_node);
        t->event_node.key = configMAX_PRIORITIES - prio;
        list_insert_sorted(l, &t->event_node);
    }
}

// Raises a lower holder to the caller's priority and returns true. Otherwise it returns whether
// the holder's own base is below the caller's, that is, whether the holder sits at or above the
// caller only through earlier inheritance.
bool priority_inherit(Tcb* holder) {
    Tcb* cur = K.current;
    if(!holder || !cur) return false;
    if(holder->prio < cur->prio) {
        set_effective_priority(holder, cur->prio);
        return true;
    }
    return holder->base_prio < cur->prio;
}

// Called for the running holder when it gives a mutex. The priority drops back to base only when
// the last held mutex goes, and true then reports that the running task's priority fell.
bool priority_disinherit(Tcb* holder) {
    if(!holder) return false;
    kassert(holder == K.current);
    kassert(holder->mutexes_held > 0);
    if(holder->mutexes_held) --holder->mutexes_held;
    if(holder->prio != holder->base_prio && holder->mutexes_held == 0) {
        set_effective_priority(holder, holder->base_prio);
        return true;
    }
    return false;
}

void priority_disinherit_after_timeout(Tcb* holder, UBaseType_t highest_waiter) {
    if(!holder) return;
    kassert(holder->mutexes_held > 0);
    // The holder goes to the highest remaining waiter's priority but never below its base. With
    // base 2, a waiter of 4 gives 4 and a waiter of 1 gives 2.
    const UBaseType_t target = highest_waiter > holder->base_prio ? highest_waiter : holder->base_prio;
    // Only a holder of this one mutex can be lowered: others may need it high.
    if(holder->prio != target && holder->mutexes_held == 1) {
        kassert(holder != K.current);
        set_effective_priority(holder, target);
    }
}

// Destroys K and rebuilds it in place, dropping every task, list and counter, then resets the
// timer state and the published name.
void kernel_reset() {
    K.~Kernel();
    new(&K) Kernel{};
    timers_reset();
    current_name.store("main", std::memory_order_relaxed);
}

// Only valid before the scheduler starts.
void kernel_set_tick(uint64_t ticks) {
    kassert(!K.started);
    K.tick = ticks;
}

const char* kernel_current_name() { return K.current ? K.current->name : "main"; }

// Returns how many ticks can be skipped at once. It is 0 unless the idle task runs alone with
// nothing pending. With no delayed task it is kNever; otherwise it is the gap before the first
// wake tick. At tick 100 with a first key of 105 it gives 4, leaving tick 104, so the next
// ordinary tick wakes that task.
uint64_t kernel_idle_ticks() {
    if(!K.started || K.current != K.idle || K.suspended || K.pended_ticks || K.yield_pending) return 0;
    if(K.ready[tskIDLE_PRIORITY].count > 1) return 0; // time slicing has work
    if(!K.delayed.first) return kNever;
    const uint64_t key = K.delayed.first->key;
    return key > K.tick + 1 ? key - K.tick - 1 : 0;
}

// Adds ticks without xTaskIncrementTick, so no task wakes here. kernel_idle_ticks keeps the step
// short of the first wake tick.
void kernel_step_ticks(uint64_t ticks) { K.tick += ticks; }

} // namespace simk

using namespace simk;

// ---- port layer -------------------------------------------------------------------

extern "C" {

void vPortRaiseBASEPRI(void) { (void)sim_cpu_raise_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY); }

uint32_t ulPortRaiseBASEPRI(void) { return sim_cpu_raise_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY); }

void vPortSetBASEPRI(uint32_t ulNewMaskValue) { sim_cpu_set_basepri(ulNewMaskValue); }

// Nestable, and only allowed in task code. Each entry raises basepri to the syscall level.
void vPortEnterCritical(void) {
    point();
    vPortRaiseBASEPRI();
    ++K.crit_nesting;
    // The task-level critical section is not for interrupts: they use the
    // _FROM_ISR form.
    if(K.crit_nesting == 1) kassert(!in_isr());
}

void vPortExitCritical(void) {
    kassert(K.crit_nesting > 0);
    if(K.crit_nesting == 0) return;
    // The outermost exit sets basepri to 0 rather than to any earlier value.
    if(--K.crit_nesting == 0) sim_cpu_set_basepri(0);
}

// The switch takes place once the pended PendSV is taken, which a raised mask or an active handler
// postpones.
void vPortYield(void) {
    request_switch();
    point();
}

BaseType_t xPortIsInsideInterrupt(void) { return in_isr() ? pdTRUE : pdFALSE; }

// basepri is saved and restored around the tick, so a mask raised before the tick survives it.
void xPortSysTickHandler(void) {
    point();
    const uint32_t saved = ulPortRaiseBASEPRI();
    if(xTaskIncrementTick() != pdFALSE) request_switch();
    vPortSetBASEPRI(saved);
}

void xPortPendSVHandler(void) {
    if(!K.started) return;
    // PendSV has the lowest urgency: it can only have preempted thread code.
    kassert(g.cpu.active_depth == 1);
    // vTaskSwitchContext picks the next task. The fiber switch happens only when that choice
    // changed, so a lone task that yields goes on at once.
    const Tcb* prev = K.current;
    vTaskSwitchContext();
    if(K.current != prev) fiber_switch_to(K.current->fiber);
}

void vPortSVCHandler(void) {}

// ---- tasks ----------------------------------------------------------------------

TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, uint32_t ulStackDepth,
                               void* pvParameters, UBaseType_t uxPriority, StackType_t* puxStackBuffer,
                               StaticTask_t* pxTaskBuffer) {
    point();
    kassert(pxTaskCode != nullptr && puxStackBuffer != nullptr && pxTaskBuffer != nullptr);
    // Bad arguments are also answered with nullptr, for when kassert lets execution continue; an
    // out-of-range priority is clamped to the top level.
    if(!pxTaskCode || !puxStackBuffer || !pxTaskBuffer) return nullptr;
    kassert(uxPriority < configMAX_PRIORITIES);
    if(uxPriority >= configMAX_PRIORITIES) uxPriority = configMAX_PRIORITIES - 1;

    std::memset(pxTaskBuffer, 0, sizeof(*pxTaskBuffer));
    Tcb* t = new(pxTaskBuffer) Tcb{};
    t->magic = kTaskMagic;
    // The nodes point back to their task, so list walks such as first->owner find the Tcb.
    t->state_node.owner = t;
    t->event_node.owner = t;
    t->prio = t->base_prio = uxPriority;
    t->fn = pxTaskCode;
    t->param = pvParameters;
    t->stack = puxStackBuffer;
    t->depth = ulStackDepth;
    if(pcName) {
        // At most configMAX_TASK_NAME_LEN minus 1 characters are kept and the last byte is always
        // NUL. With a limit of 16, a longer name keeps 15 characters.
        std::strncpy(t->name, pcName, configMAX_TASK_NAME_LEN - 1);
        t->name[configMAX_TASK_NAME_LEN - 1] = '\0';
    }
    std::memset(puxStackBuffer, 0xA5, static_cast<size_t>(ulStackDepth) * sizeof(StackType_t));
    t->fiber = fiber_create(&task_entry, t);

    KCrit crit;
    // Numbers count up from 1 through the kernel's lifetime and are not reused after a deletion.
    t->number = ++K.next_number;
    registry_add(t);
    ready_add(t);
    // Before start, K.current only names the task that runs first. After start, a new task pends a
    // switch only when it outranks the running task; an equal one waits behind the cursor.
    if(!K.started) {
        if(!K.current || K.current->prio <= t->prio) {
            K.current = t;
            publish_current();
        }
    } else if(K.current && t->prio > K.current->prio) {
        request_switch();
    }
    return t;
}

void vTaskDelete(TaskHandle_t xTaskToDelete) {
    point();
    Tcb* t = tcb_of(xTaskToDelete);
    bool self = false;
    {
        // Scoped so crit ends before the check below. A switch pended for self-deletion takes
        // place when crit ends, and the deleted task is then never resumed.
        KCrit crit;
        kassert(t != K.idle);
        // A mutex left held would keep a pointer to freed memory.
        kassert(t->mutexes_held == 0);
        // Deleting the current task counts as self-deletion only once started. Before start the
        // task is just unlinked, and reselect_before_start names another.
        self = t == K.current && K.started;
        if(self) kassert(can_switch_now(crit));
        detach_state(t);
        list_remove(&t->event_node);
        registry_remove(t);
        t->state = TState::Deleted;
        t->magic = 0;
        reselect_before_start(t);
        Fiber* f = t->fiber;
        t->fiber = nullptr;
        // The fiber in use is not released here. It is marked dying and recorded in g.zombie
        // before the switch is pended.
        if(self) {
            f->dying = true;
            g.zombie = f;
            request_switch();
        } else {
            fiber_release(f);
        }
    }
    if(self) { // the switch did not happen: the deleted task cannot go on
        kassert(false);
        sim_halt();
    }
}

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
    point();
    Tcb* t = tcb_of(xTaskToSuspend);
    KCrit crit;
    const bool self = t == K.current && K.started;
    if(self) kassert(can_switch_now(crit));
    detach_state(t);
    list_remove(&t->event_node);
    // Waiting notification indices are reset, so a later notify does not wake the suspended task
    // through wake.
    for(uint8_t& s : t->notify_state) {
        if(s == kWaiting) s = kNotWaiting;
    }
    t->state = TState::Suspended;
    reselect_before_start(t);
    // Only the running task pends a switch; suspending another task just takes it off its lists.
    if(self) request_switch();
}

void vTaskResume(TaskHandle_t xTaskToResume) {
    point();
    kassert(xTaskToResume != nullptr);
    if(!xTaskToResume) return;
    Tcb* t = tcb_of(xTaskToResume);
    KCrit crit;
    // The running task and tasks that are not suspended are left alone. A resumed task that
    // outranks the caller gets the core once crit ends.
    if(t != K.current && t->state == TState::Suspended && wake(t)) request_switch();
}

BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
    point();
    assert_isr_priority();
    Tcb* t = tcb_of(xTaskToResume);
    KCrit crit;
    // pdTRUE only when the resumed task outranks the running one; the interrupt code decides on
    // the switch.
    if(t->state == TState::Suspended && wake(t)) return pdTRUE;
    return pdFALSE;
}

void vTaskDelay(TickType_t xTicksToDelay) {
    point();
    // A zero delay is a plain yield: ready equals run first and the caller goes last in its level.
    if(xTicksToDelay == 0) {
        vPortYield();
        return;
    }
    kassert(K.suspended == 0);
    KCrit crit;
    block_current(crit, nullptr, xTicksToDelay, false);
}

BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement) {
    point();
    kassert(pxPreviousWakeTime != nullptr && xTimeIncrement > 0);
    kassert(K.suspended == 0);
    bool delay = false;
    {
        KCrit crit;
        const TickType_t now = static_cast<TickType_t>(K.tick);
        const TickType_t prev = *pxPreviousWakeTime;
        // Without a wrap, with prev 100, an increment of 50 and now 120, wake_at is 150 > now, so
        // the task waits 30 ticks. With now 160 nothing waits.
        const TickType_t wake_at = prev + xTimeIncrement;
        // After a wrap of now, the task waits only if wake_at wrapped too and is still ahead of
        // now.
        if(now < prev) { // the tick wrapped since the last wake
            delay = wake_at < prev && wake_at > now;
        } else {
            delay = wake_at < prev || wake_at > now;
        }
        *pxPreviousWakeTime = wake_at;
        // The previous wake time has already moved on by the increment, even with no delay, so a
        // late task catches up by not waiting instead of drifting.
        if(delay) block_current(crit, nullptr, wake_at - now, false);
    }
    // With no delay the call still yields.
    if(!delay) vPortYield();
    return delay ? pdTRUE : pdFALSE;
}

// nullptr before any task has been created.
TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    point();
    return K.current;
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    point();
    kassert(K.idle != nullptr);
    return K.idle;
}

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
    point();
    return tcb_of(xTaskToQuery)->name;
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
    point();
    return high_water(tcb_of(xTask));
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    point();
    return K.n_tasks;
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* pxTaskStatusArray, UBaseType_t uxArraySize,
                                 configRUN_TIME_COUNTER_TYPE* pulTotalRunTime) {
    point();
    KCrit crit;
    // Fills nothing and returns 0 when the array cannot hold every task.
    if(!pxTaskStatusArray || uxArraySize < K.n_tasks) return 0;
    UBaseType_t n = 0;
    for(Tcb* t = K.all_first; t; t = t->all_next) {
        TaskStatus_t& s = pxTaskStatusArray[n++];
        s.xHandle = t;
        s.pcTaskName = t->name;
        s.xTaskNumber = t->number;
        s.eCurrentState = state_of(t);
        s.uxCurrentPriority = t->prio;
        s.uxBasePriority = t->base_prio;
        s.ulRunTimeCounter = t->runtime;
        s.pxStackBase = t->stack;
        // The last declared word; depth 128 gives stack + 127.
        s.pxEndOfStack = t->stack + t->depth - 1;
        s.usStackHighWaterMark = static_cast<configSTACK_DEPTH_TYPE>(high_water(t));
    }
    // The raw cycle counter, the same clock vTaskSwitchContext charges to each task's runtime.
    if(pulTotalRunTime) *pulTotalRunTime = cpu_cyccnt_raw();
    return n;
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) {
    point();
    KCrit crit;
    // The effective priority, including any inherited raise; uxTaskBasePriorityGet gives the base.
    return tcb_of(xTask)->prio;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask) {
    point();
    assert_isr_priority();
    KCrit crit;
    return tcb_of(xTask)->prio;
}

UBaseType_t uxTaskBasePriorityGet(TaskHandle_t xTask) {
    point();
    KCrit crit;
    return tcb_of(xTask)->base_prio;
}

UBaseType_t uxTaskGetMutexesHeld(TaskHandle_t xTask) {
    point();
    KCrit crit;
    return tcb_of(xTask)->mutexes_held;
}

void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
    point();
    kassert(uxNewPriority < configMAX_PRIORITIES);
    if(uxNewPriority >= configMAX_PRIORITIES) uxNewPriority = configMAX_PRIORITIES - 1;
    KCrit crit;
    Tcb* t = tcb_of(xTask);
    // Compared with the base, so a task raised by inheritance to this value still has its base
    // changed.
    if(uxNewPriority == t->base_prio) return;
    bool yield = false;
    // Raising another task pends a switch only when it will outrank the running one. Lowering
    // pends one only when the running task itself drops, so a ready equal or higher task can take
    // over.
    if(uxNewPriority > t->base_prio) {
        yield = t != K.current && K.current && uxNewPriority > K.current->prio;
    } else {
        yield = t == K.current;
    }
    // An inherited priority stays unless the new base is above it.
    if(t->base_prio == t->prio || uxNewPriority > t->prio) set_effective_priority(t, uxNewPriority);
    t->base_prio = uxNewPriority;
    if(yield && K.started) request_switch();
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
    point();
    if(xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) return;
    tcb_of(xTaskToSet)->tls[xIndex] = pvValue;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
    point();
    if(xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) return nullptr;
    return tcb_of(xTaskToQuery)->tls[xIndex];
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
    point();
    kassert(xTask != nullptr);
    if(!xTask) return eInvalid;
    // A deleted task has magic 0 but its block still holds Deleted, so eDeleted is read from it.
    // Any other bad magic gives eInvalid.
    if(xTask->magic != kTaskMagic) return xTask->state == TState::Deleted ? eDeleted : eInvalid;
    KCrit crit;
    return state_of(xTask);
}

// ---- scheduler ---------------------------------------------------------------------

void vTaskStartScheduler(void) {
    point();
    kassert(!K.started);
    if(K.started) return;
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    // The idle task memory comes from the application hook. Both the idle task and K.timer_task
    // must exist after timers_start, or the scheduler does not start.
    vApplicationGetIdleTaskMemory(&tcb, &stack, &depth);
    K.idle = xTaskCreateStatic(&idle_task, configIDLE_TASK_NAME, depth, nullptr, tskIDLE_PRIORITY, stack, tcb);
    timers_start();
    kassert(K.idle != nullptr && K.timer_task != nullptr);
    if(!K.idle || !K.timer_task) return;

    in_model_context([] {
        // Tick at configTICK_RATE_HZ from the core clock; PendSV and SysTick
        // at the kernel's level.
        sim_cpu_set_priority(SIM_EXC_PENDSV, configKERNEL_INTERRUPT_PRIORITY);
        sim_cpu_set_priority(SIM_EXC_SYSTICK, configKERNEL_INTERRUPT_PRIORITY);
        sim_cpu_reg_write(0xE000E010u, 0);
        sim_cpu_reg_write(0xE000E018u, 0);
        sim_cpu_reg_write(0xE000E014u, configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1u);
        sim_cpu_reg_write(0xE000E010u, 7u);
    });
    // Any suspension or critical nesting left over from before start is discarded, and both masks
    // are lowered.
    K.started = true;
    K.suspended = 0;
    K.crit_nesting = 0;
    g.cpu.primask = 0;
    (void)cpu_set_basepri_raw(0);
    flag_irq_check();
    // The current task since the tasks were created runs first.
    publish_current();
    K.last_switch_cyccnt = cpu_cyccnt_raw();
    // The calling fiber is kept so vTaskEndScheduler can switch back to it, which returns from
    // this call.
    K.main_fiber = g.running;
    fiber_switch_to(K.current->fiber);
    // Back here only when the scheduler has ended.
}

// Stops the tick, clears current and returns to the fiber that called vTaskStartScheduler. Tasks
// and lists stay in K until kernel_reset.
void vTaskEndScheduler(void) {
    point();
    kassert(!in_isr());
    in_model_context([] { sim_cpu_reg_write(0xE000E010u, 0); });
    K.started = false;
    K.current = nullptr;
    (void)cpu_set_basepri_raw(0);
    publish_current();
    if(K.main_fiber) fiber_switch_to(K.main_fiber);
}

BaseType_t xTaskGetSchedulerState(void) {
    point();
    if(!K.started) return taskSCHEDULER_NOT_STARTED;
    return K.suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

// Nestable counter. While it is nonzero, ticks go to pended_ticks, woken tasks go to
// pending_ready, and switches are deferred through yield_pending.
void vTaskSuspendAll(void) {
    point();
    ++K.suspended;
}

BaseType_t xTaskResumeAll(void) {
    point();
    kassert(K.suspended > 0);
    bool yielded = false;
    {
        KCrit crit;
        if(K.suspended) --K.suspended;
        // Only the outermost resume replays deferred work. Pending tasks come first, then each
        // missed tick in turn.
        if(K.suspended == 0 && K.started) {
            while(K.pending_ready.first) {
                Tcb* t = K.pending_ready.first->owner;
                list_remove(&t->state_node);
                ready_add(t);
                if(K.current && t->prio > K.current->prio) K.yield_pending = true;
            }
            // For example, 3 pended ticks give three xTaskIncrementTick calls, and each can wake
            // delayed tasks whose time came.
            while(K.pended_ticks) {
                if(xTaskIncrementTick() != pdFALSE) K.yield_pending = true;
                --K.pended_ticks;
            }
            // yield_pending may also come from wake or vTaskSwitchContext calls made while
            // suspended.
            if(K.yield_pending) {
                yielded = true;
                request_switch();
            }
        }
    }
    return yielded ? pdTRUE : pdFALSE;
}

TickType_t xTaskGetTickCount(void) {
    point();
    return static_cast<TickType_t>(K.tick);
}

TickType_t xTaskGetTickCountFromISR(void) {
    point();
    assert_isr_priority();
    return static_cast<TickType_t>(K.tick);
}

BaseType_t xTaskIncrementTick(void) {
    if(K.suspended) {
        ++K.pended_ticks;
        return pdFALSE;
    }
    ++K.tick;
    bool sw = false;
    // The delayed list is sorted by wake tick, so the loop stops at the first key still ahead. A
    // timed-out waiter also leaves its event list here, and its wait returns as timed out.
    while(K.delayed.first && K.delayed.first->key <= K.tick) {
        Tcb* t = K.delayed.first->owner;
        list_remove(&t->state_node);
        list_remove(&t->event_node);
        ready_add(t);
        if(K.current && t->prio > K.current->prio) sw = true;
    }
    // The running task is on its own ready list, so a count above 1 means a ready equal exists,
    // and every tick ends the slice.
    if(K.current && K.ready[K.current->prio].count > 1) sw = true; // time slice
    if(K.yield_pending) sw = true;
    return sw ? pdTRUE : pdFALSE;
}

void vTaskSwitchContext(void) {
    // The choice is deferred; yield_pending lets xTaskResumeAll pend PendSV again.
    if(K.suspended) {
        K.yield_pending = true;
        return;
    }
    K.yield_pending = false;
    const uint32_t now = cpu_cyccnt_raw();
    Tcb* cur = K.current;
    // Cycles since the last switch are charged to the outgoing task unless its magic was cleared
    // by deletion. The uint32_t subtraction stays right across counter wrap.
    if(cur && cur->magic == kTaskMagic) cur->runtime += now - K.last_switch_cyccnt;
    K.last_switch_cyccnt = now;
    if(!K.ready_bits) return;
    // The cursor always moves on, even when the same task is picked again.
    Tcb* next = select_next(top_priority());
    if(next != cur) {
        K.current = next;
        publish_current();
    }
}

void vTaskSetTimeOutState(TimeOut_t* const pxTimeOut) {
    point();
    kassert(pxTimeOut != nullptr);
    KCrit crit;
    vTaskInternalSetTimeOutState(pxTimeOut);
}

// The upper 32 bits of the tick serve as the overflow count, and the tick cut to TickType_t serves
// as the entry time.
void vTaskInternalSetTimeOutState(TimeOut_t* const pxTimeOut) {
    pxTimeOut->xOverflowCount = static_cast<BaseType_t>(K.tick >> 32);
    pxTimeOut->xTimeOnEntering = static_cast<TickType_t>(K.tick);
}

BaseType_t xTaskCheckForTimeOut(TimeOut_t* const pxTimeOut, TickType_t* const pxTicksToWait) {
    point();
    kassert(pxTimeOut != nullptr && pxTicksToWait != nullptr);
    KCrit crit;
    const TickType_t now = static_cast<TickType_t>(K.tick);
    const BaseType_t overflows = static_cast<BaseType_t>(K.tick >> 32);
    const TickType_t elapsed = now - pxTimeOut->xTimeOnEntering;
    // An unbounded wait never times out.
    if(*pxTicksToWait == portMAX_DELAY) return pdFALSE;
    if(overflows != pxTimeOut->xOverflowCount && now >= pxTimeOut->xTimeOnEntering) {
        *pxTicksToWait = 0; // a whole tick period has passed
        return pdTRUE;
    }
    // Entered at 100 with 30 to wait and now at 110, elapsed is 10. That leaves 20 to wait, and
    // the entry moves to 110 so the next check counts from there.
    if(elapsed < *pxTicksToWait) {
        *pxTicksToWait -= elapsed;
        vTaskInternalSetTimeOutState(pxTimeOut);
        return pdFALSE;
    }
    *pxTicksToWait = 0;
    return pdTRUE;
}

// ---- notifications -------------------------------------------------------------------

namespace {

// Applies a notification; false when eSetValueWithoutOverwrite found one pending.
bool apply_notify(Tcb* t, UBaseType_t idx, uint32_t value, eNotifyAction action, uint32_t* prev,
                  uint8_t* original) {
    // original keeps the state from before this call. The index is marked received for every
    // action, even eNoAction and a refused eSetValueWithoutOverwrite.
    if(prev) *prev = t->notify_value[idx];
    *original = t->notify_state[idx];
    t->notify_state[idx] = kReceived;
    switch(action) {
    case eSetBits: t->notify_value[idx] |= value; break;
    case eIncrement: ++t->notify_value[idx]; break;
    case eSetValueWithOverwrite: t->notify_value[idx] = value; break;
    case eSetValueWithoutOverwrite:
        // With 7 pending and 9 sent, 7 stays and false is returned.
        if(*original == kReceived) return false;
        t->notify_value[idx] = value;
        break;
    case eNoAction: break;
    }
    return true;
}

// Notifies and wakes a task waiting on the index. A woken task that
// outranks the running one is switched to (task side) or reported (interrupt
// side, `woken` set). False when eSetValueWithoutOverwrite found one pending.
BaseType_t notify(TaskHandle_t task, UBaseType_t idx, uint32_t value, eNotifyAction action, uint32_t* prev,
                  bool from_isr, BaseType_t* woken) {
    point();
    if(from_isr) assert_isr_priority();
    kassert(idx < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    kassert(task != nullptr);
    Tcb* t = tcb_of(task);
    KCrit crit;
    uint8_t original = kNotWaiting;
    const bool ok = apply_notify(t, idx, value, action, prev, &original);
    // Only a task marked waiting on this index is woken. A task delayed or blocked elsewhere just
    // has its value changed.
    if(original == kWaiting && wake(t)) {
        if(!from_isr) request_switch();
        else if(woken) *woken = pdTRUE;
    }
    return ok ? pdPASS : pdFAIL;
}

} // namespace

BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
                              eNotifyAction eAction, uint32_t* pulPreviousNotificationValue) {
    return notify(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, false, nullptr);
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    return notify(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, true,
                  pxHigherPriorityTaskWoken);
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken) {
    (void)xTaskGenericNotifyFromISR(xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr,
                                    pxHigherPriorityTaskWoken);
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait) {
    point();
    kassert(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    assert_not_suspended_with_ticks(xTicksToWait);
    Tcb* t = tcb_of(nullptr);
    {
        KCrit crit;
        // Entry bits are cleared only when nothing is pending, so a notification that came earlier
        // keeps its bits.
        if(t->notify_state[uxIndexToWaitOn] != kReceived) {
            t->notify_value[uxIndexToWaitOn] &= ~ulBitsToClearOnEntry;
            t->notify_state[uxIndexToWaitOn] = kWaiting;
            // No waiter list is passed: notify finds the task by its kWaiting state, and wake
            // takes it off the delayed list. Zero ticks is a poll that does not block.
            if(xTicksToWait > 0) block_current(crit, nullptr, xTicksToWait);
        }
    }
    // A second crit after the first has closed. A switch pended in block_current takes place
    // between the two, so the code below runs once the task was woken or timed out.
    KCrit crit;
    if(pulNotificationValue) *pulNotificationValue = t->notify_value[uxIndexToWaitOn];
    BaseType_t r = pdFALSE;
    // On a time-out or an empty poll, pdFALSE is returned and the exit bits are left as they are.
    if(t->notify_state[uxIndexToWaitOn] == kReceived) {
        t->notify_value[uxIndexToWaitOn] &= ~ulBitsToClearOnExit;
        r = pdTRUE;
    }
    // Reset in both cases, which also consumes a received notification.
    t->notify_state[uxIndexToWaitOn] = kNotWaiting;
    return r;
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait) {
    point();
    kassert(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    assert_not_suspended_with_ticks(xTicksToWait);
    Tcb* t = tcb_of(nullptr);
    {
        KCrit crit;
        // A nonzero count returns at once; only a zero count waits.
        if(t->notify_value[uxIndexToWaitOn] == 0) {
            t->notify_state[uxIndexToWaitOn] = kWaiting;
            if(xTicksToWait > 0) block_current(crit, nullptr, xTicksToWait);
        }
    }
    KCrit crit;
    const uint32_t r = t->notify_value[uxIndexToWaitOn];
    // With a count of 3 the call returns 3 and leaves 0 when clearing, or 2 otherwise.
    if(r != 0) t->notify_value[uxIndexToWaitOn] = xClearCountOnExit ? 0u : r - 1u;
    t->notify_state[uxIndexToWaitOn] = kNotWaiting;
    return r;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
    point();
    kassert(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Tcb* t = tcb_of(xTask);
    KCrit crit;
    // Clears only a received notification that is still pending. Otherwise it returns pdFAIL, even
    // while the task is waiting.
    if(t->notify_state[uxIndexToClear] != kReceived) return pdFAIL;
    t->notify_state[uxIndexToClear] = kNotWaiting;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear, uint32_t ulBitsToClear) {
    point();
    kassert(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Tcb* t = tcb_of(xTask);
    KCrit crit;
    // Returns the value as it was before the bits were cleared.
    const uint32_t r = t->notify_value[uxIndexToClear];
    t->notify_value[uxIndexToClear] &= ~ulBitsToClear;
    return r;
}

} // extern "C"

// Only one call is held: a second call made before the idle task runs replaces the first.
void sim::run_on_idle(std::function<void()> fn) { K.idle_call = std::move(fn); }
