// Kernel internals shared by the task, queue, stream-buffer, event-group and
// timer units. Every kernel operation runs under the kernel's interrupt mask
// (BASEPRI 0x14), so lists are only ever changed from one place at a time;
// interrupts at levels 0..4 may still run but must not call the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "FreeRTOS.h"
#include "core.h"
#include "event_groups.h"
#include "queue.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

struct tskTaskControlBlock;

namespace simk {

using Tcb = tskTaskControlBlock;

// ---- intrusive lists --------------------------------------------------------

struct List;
struct Node {
    Node* prev;
    Node* next;
    List* list;
    Tcb* owner;
    uint64_t key;
};

struct List {
    Node* first;
    Node* last;
    uint32_t count;
};

inline void list_init(List* l) { *l = List{nullptr, nullptr, 0}; }
inline bool list_empty(const List* l) { return l->count == 0; }

inline void list_remove(Node* n) {
    List* l = n->list;
    if(!l) return;
    if(n->prev) n->prev->next = n->next;
    else l->first = n->next;
    if(n->next) n->next->prev = n->prev;
    else l->last = n->prev;
    n->prev = n->next = nullptr;
    n->list = nullptr;
    --l->count;
}

inline void list_push_back(List* l, Node* n) {
    n->list = l;
    n->next = nullptr;
    n->prev = l->last;
    if(l->last) l->last->next = n;
    else l->first = n;
    l->last = n;
    ++l->count;
}

// Sorted by key, after any node of equal key (FIFO among equals).
inline void list_insert_sorted(List* l, Node* n) {
    Node* at = l->last;
    while(at && at->key > n->key) at = at->prev;
    n->list = l;
    n->prev = at;
    n->next = at ? at->next : l->first;
    if(n->next) n->next->prev = n;
    else l->last = n;
    if(at) at->next = n;
    else l->first = n;
    ++l->count;
}

// ---- objects ----------------------------------------------------------------

enum class TState : uint8_t {
    Ready,        // in a ready list (the running task too)
    Delayed,      // in the delayed list, maybe also waiting on an object
    Blocked,      // waiting without time-out
    Suspended,    // vTaskSuspend
    PendingReady, // made ready while the scheduler was suspended
    Deleted,
};

enum NotifyState : uint8_t { kNotWaiting = 0, kWaiting = 1, kReceived = 2 };

constexpr uint32_t kTaskMagic = 0x7A5C0B1Eu;
constexpr uint32_t kQueueMagic = 0x0E0E51A7u;
constexpr uint32_t kStreamMagic = 0x57AEA3B1u;
constexpr uint32_t kGroupMagic = 0xE6E47B17u;

constexpr uint8_t kEvClearOnExit = 1;
constexpr uint8_t kEvWaitAll = 2;

} // namespace simk

struct tskTaskControlBlock {
    uint32_t magic;
    simk::TState state;
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ev_flags;
    bool ev_unblocked;
    simk::Node state_node;
    simk::Node event_node;
    tskTaskControlBlock* all_prev;
    tskTaskControlBlock* all_next;
    UBaseType_t prio;
    UBaseType_t base_prio;
    UBaseType_t mutexes_held;
    UBaseType_t number;
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint32_t runtime;
    EventBits_t ev_bits;
    StackType_t* stack;
    uint32_t depth;
    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    simk::Fiber* fiber;
    TaskFunction_t fn;
    void* param;
    char name[configMAX_TASK_NAME_LEN];
};
static_assert(sizeof(tskTaskControlBlock) <= sizeof(StaticTask_t), "StaticTask_t too small");

struct QueueDefinition {
    // Public part, the same as StaticQueue_t.
    UBaseType_t uxLength;
    UBaseType_t uxItemSize;
    volatile UBaseType_t uxMessagesWaiting;
    uint8_t ucQueueType;
    uint8_t pad[7];
    // Kernel part.
    uint32_t magic;
    UBaseType_t read_index;
    uint8_t* storage;
    simk::List rx_waiters;
    simk::List tx_waiters;
    tskTaskControlBlock* holder;
    UBaseType_t recursion;
};
static_assert(sizeof(QueueDefinition) <= sizeof(StaticQueue_t), "StaticQueue_t too small");
static_assert(offsetof(QueueDefinition, uxLength) == offsetof(StaticQueue_t, uxLength));
static_assert(offsetof(QueueDefinition, uxItemSize) == offsetof(StaticQueue_t, uxItemSize));
static_assert(offsetof(QueueDefinition, uxMessagesWaiting) == offsetof(StaticQueue_t, uxMessagesWaiting));
static_assert(offsetof(QueueDefinition, ucQueueType) == offsetof(StaticQueue_t, ucQueueType));

struct StreamBufferDef_t {
    size_t xLength;
    volatile size_t xTriggerLevelBytes;
    uint32_t magic;
    size_t head; // next byte written
    size_t tail; // next byte read
    uint8_t* buffer;
    simk::List rx_waiters;
    simk::List tx_waiters;
};
static_assert(sizeof(StreamBufferDef_t) <= sizeof(StaticStreamBuffer_t), "StaticStreamBuffer_t too small");
static_assert(offsetof(StreamBufferDef_t, xLength) == offsetof(StaticStreamBuffer_t, xLength));
static_assert(offsetof(StreamBufferDef_t, xTriggerLevelBytes) == offsetof(StaticStreamBuffer_t, xTriggerLevelBytes));

struct EventGroupDef_t {
    EventBits_t bits;
    uint32_t magic;
    simk::List waiters;
};
static_assert(sizeof(EventGroupDef_t) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");

namespace simk {

struct PendedCall {
    PendedFunction_t fn;
    void* p1;
    uint32_t p2;
};

struct Kernel {
    List ready[configMAX_PRIORITIES];
    // Each ready list's cursor: the task last selected at that level (null:
    // the list's end). Tasks join just before it and selection moves it on,
    // so equals take turns in the order they became ready.
    Node* ready_index[configMAX_PRIORITIES];
    uint32_t ready_bits;
    List delayed;
    List pending_ready;
    Tcb* current;
    Tcb* all_first;
    Tcb* all_last;
    UBaseType_t n_tasks;
    UBaseType_t next_number;
    uint64_t tick;
    UBaseType_t suspended;     // scheduler suspension depth
    bool started;
    bool yield_pending;
    UBaseType_t pended_ticks;
    UBaseType_t crit_nesting;
    Tcb* idle;
    Tcb* timer_task;
    uint32_t last_switch_cyccnt;
    Fiber* main_fiber;
    StaticQueue_t timer_queue_block;
    PendedCall timer_queue_storage[configTIMER_QUEUE_LENGTH];
    QueueHandle_t timer_queue;
    std::function<void()> idle_call; // sim::run_on_idle
};

extern Kernel K;

// The kernel's interrupt mask, for the length of a scope. Restoring a lower
// mask is a scheduling point, where a requested switch happens.
struct KCrit {
    uint32_t saved;
    KCrit() : saved(sim_cpu_raise_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY)) {}
    ~KCrit() { sim_cpu_set_basepri(saved); }
    KCrit(const KCrit&) = delete;
    KCrit& operator=(const KCrit&) = delete;
};

#define kassert(x) configASSERT(x)

inline bool in_isr() { return sim_cpu_get_ipsr() != 0; }

// Interrupt-side calls are allowed only from levels the kernel masks.
inline void assert_isr_priority() {
    const uint32_t exc = sim_cpu_get_ipsr();
    if(exc >= 16) kassert(sim_cpu_get_priority(exc) >= configMAX_SYSCALL_INTERRUPT_PRIORITY);
}

inline Tcb* tcb_of(TaskHandle_t h) {
    Tcb* t = h ? h : K.current;
    kassert(t != nullptr && t->magic == kTaskMagic);
    return t;
}

// The time-out of a blocking call, in 64-bit ticks: started at the first
// try that has to wait; zero ticks give up at once.
class Wait {
public:
    explicit Wait(TickType_t ticks) : ticks_(ticks) {}
    bool timed_out() {
        if(ticks_ == 0) return true;
        if(!started_) {
            started_ = true;
            at_ = K.tick + ticks_;
            return false;
        }
        return ticks_ != portMAX_DELAY && K.tick >= at_;
    }
    TickType_t remaining() const {
        return ticks_ == portMAX_DELAY ? portMAX_DELAY : static_cast<TickType_t>(at_ - K.tick);
    }

private:
    TickType_t ticks_;
    bool started_ = false;
    uint64_t at_ = 0;
};

// Scheduling helpers (task.cpp).
void ready_add(Tcb* t);
void request_switch();
// Makes a waiting task ready; true when it outranks the running task.
bool wake(Tcb* t);
// Wakes the first waiter of a list, if any; true when it outranks the running task.
bool wake_first(List* waiters);
// Blocks the running task on `waiters` (may be null) for `ticks`; the switch
// happens when the caller's KCrit ends. portMAX_DELAY waits for ever when
// `forever_ok`.
void block_current(const KCrit& crit, List* waiters, TickType_t ticks, bool forever_ok = true);
void assert_can_block(const KCrit& crit);
void assert_not_suspended_with_ticks(TickType_t ticks);
void set_effective_priority(Tcb* t, UBaseType_t prio);
// Priority inheritance (mutexes).
bool priority_inherit(Tcb* holder);
bool priority_disinherit(Tcb* holder);
void priority_disinherit_after_timeout(Tcb* holder, UBaseType_t highest_waiter);
inline UBaseType_t waiter_priority(const List* waiters) {
    return waiters->first ? waiters->first->owner->prio : tskIDLE_PRIORITY;
}

void timers_reset();
void timers_start();

} // namespace simk
