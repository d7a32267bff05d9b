/*
 * Runs one thread's event loop, driven by five bits in one task-notification slot: Stop, Event,
 * Timer, Pending and Custom. An object subscribes with a contract and a direction. Its item lives
 * in the tree keyed by the object, and the object's link slot for that direction points at the
 * item. mivo_event_loop_item_notify queues a ready item on the waiting list and sets Event. run
 * waits for bits until the nearer timer or tick deadline, then handles one waiting item, timer
 * requests, pending callbacks and custom events, and then timers or ticks. Only the owner thread
 * touches the tree and the pending queue. The waiting list and custom events are also used from
 * other contexts, so they are accessed in critical sections.
 */
#include "mivo/core/event_loop.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_i.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/stream_buffer.h"
#include "mivo/core/thread.h"

#include <FreeRTOS.h>
#include <task.h>
#include <cmsis_sim.h>

#include <new>

static_assert(sizeof(MivoEventLoopState) == 1 && sizeof(MivoEventLoopFlag) == 1);
static_assert(sizeof(MivoEventLoopProcessStatus) == 1);
static_assert(sizeof(MivoEventLoopEvent) == 4);
// Five flag bits, 0x01 to 0x10, together make 0x1F.
static_assert(kMivoEventLoopFlagAll == 0x1F);

namespace {

constexpr const char* kTag = "MivoEventLoop";

// A thread id is the kernel task handle, reinterpreted.
TaskHandle_t task_of(MivoThreadId thread_id) {
    return reinterpret_cast<TaskHandle_t>(thread_id);
}

bool in_interrupt_handler() {
    return __get_IPSR() != 0;
}

uint32_t direction_of(MivoEventLoopEvent event) {
    return event & MivoEventLoopEventMask;
}

// Returns a reference so callers can both test and set the slot. Any direction other than In or
// Out crashes.
MivoEventLoopItem*& link_slot(MivoEventLoopLink* link, uint32_t direction) {
    switch(direction) {
    case MivoEventLoopEventIn:
        return link->item_in;
    case MivoEventLoopEventOut:
        return link->item_out;
    default:
        mivo_crash();
    }
}

// Asks the contract whether the object is ready in the item's direction.
bool level_of(MivoEventLoopItem* item) {
    return item->contract->get_level(
        item->object, static_cast<MivoEventLoopEvent>(direction_of(item->event)));
}

MivoEventLoopProcessStatus process_item(MivoEventLoop* instance, MivoEventLoopItem* item) {
    // Marks the item as running, so an unsubscribe during the callback keeps its memory.
    instance->current_item = item;
    // Only released for later: it is the current item.
    if(item->event & MivoEventLoopEventFlagOnce) mivo_event_loop_unsubscribe(instance, item->object);

    MivoEventLoopProcessStatus status = MivoEventLoopProcessStatusComplete;
    // An edge item is called on every wake-up without checking readiness.
    if(item->event & MivoEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if(level_of(item)) {
        item->callback(item->object, item->callback_context);
        // A callback that dropped its subscription may also have freed the
        // object: it is not asked again.
        if(item->owner != nullptr && level_of(item)) status = MivoEventLoopProcessStatusIncomplete;
    }
    instance->current_item = nullptr;
    // A null owner means the item was unsubscribed while it was running.
    if(item->owner == nullptr) status = MivoEventLoopProcessStatusFreeLater;
    return status;
}

// One waiting object per Event wake-up; a level object that stays ready
// goes to the back of the line.
void process_waiting(MivoEventLoop* instance) {
    MivoEventLoopItem* item;
    {
        MivoCriticalSection critical;
        // Interrupts also push to this list, hence the critical section.
        item = instance->waiting_list.pop_front();
    }
    if(item == nullptr) return;

    switch(process_item(instance, item)) {
    case MivoEventLoopProcessStatusComplete:
        break;
    case MivoEventLoopProcessStatusIncomplete: {
        MivoCriticalSection critical;
        // Requeues at the back. With A and B waiting and A still ready, the next two wake-ups
        // serve B and then A.
        mivo_event_loop_item_notify(item);
        break;
    }
    case MivoEventLoopProcessStatusFreeLater:
        // Resetting released destroys the extracted node and frees the item.
        mivo_assert(!instance->released.empty() && &instance->released.mapped() == item);
        instance->released = MivoEventLoopTree::node_type();
        break;
    default:
        mivo_crash();
    }

    MivoCriticalSection critical;
    // One item per wake-up. Events are posted again while items remain, so timer, pending and
    // custom work can run between items.
    if(!instance->waiting_list.empty()) mivo_event_loop_notify(instance, MivoEventLoopFlagEvent);
}

void process_pending(MivoEventLoop* instance) {
    while(!instance->pending_queue.empty()) {
        // Copied before the call. A callback may pend new entries, and the loop runs until the
        // queue is empty, including those entries.
        const MivoEventLoopPendingQueueItem entry = instance->pending_queue.front();
        entry.callback(entry.context);
        instance->pending_queue.pop_front();
    }
}

void process_custom(MivoEventLoop* instance) {
    if(instance->custom.callback == nullptr) return;
    uint32_t events;
    {
        MivoCriticalSection critical;
        events = instance->custom.events;
        instance->custom.events = 0;
    }
    instance->custom.callback(events, instance->custom.context);
}

// The nearer deadline becomes the timeout for the notification wait.
uint32_t wait_ticks(MivoEventLoop* instance) {
    const uint32_t timer_wait = mivo_event_loop_timer_get_wait(instance);
    const uint32_t tick_wait = mivo_event_loop_tick_get_wait(instance);
    return timer_wait < tick_wait ? timer_wait : tick_wait;
}

// Only the callback this loop installed for itself is removed on Stop.
bool is_own_signal_callback(const MivoThread* thread, const MivoEventLoop* instance) {
    return thread->signal_callback == mivo_event_loop_signal_callback &&
           thread->signal_context == instance;
}

} // namespace

void mivo_event_loop_check_owner(const MivoEventLoop* instance) {
    mivo_check(instance);
    // Loop state that is not guarded by critical sections belongs to the owner thread.
    mivo_check(instance->thread_id == mivo_thread_get_current_id());
}

// eSetBits ORs the flags into the notification value, so repeated notifications merge until run
// takes them.
void mivo_event_loop_notify(MivoEventLoop* instance, uint32_t flags) {
    TaskHandle_t task = task_of(instance->thread_id);
    if(in_interrupt_handler()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(task, kMivoEventLoopNotifyIndex, flags, eSetBits, nullptr, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, kMivoEventLoopNotifyIndex, flags, eSetBits, nullptr);
    }
}

// Both callers in this file hold a critical section, since the waiting list is shared with
// interrupt handlers.
void mivo_event_loop_item_notify(MivoEventLoopItem* item) {
    mivo_assert(item->owner);
    // Repeated notifications of a waiting item merge: it keeps its place.
    if(!MivoEventLoopWaitingList::contains(item)) item->owner->waiting_list.push_back(item);
    mivo_event_loop_notify(item->owner, MivoEventLoopFlagEvent);
}

MivoEventLoop* mivo_event_loop_alloc() {
    MivoThreadId owner = mivo_thread_get_current_id();
    mivo_check(owner);
    // Built in place in mivo_malloc memory; free runs the destructor explicitly before mivo_free.
    auto* instance = new(mivo_malloc(sizeof(MivoEventLoop))) MivoEventLoop();
    instance->thread_id = owner;
    // Whatever an earlier loop of this thread left behind is not ours.
    xTaskGenericNotifyStateClear(nullptr, kMivoEventLoopNotifyIndex);
    // Clears the value too, not only the pending state.
    ulTaskGenericNotifyValueClear(nullptr, kMivoEventLoopNotifyIndex, 0xFFFFFFFFu);
    return instance;
}

void mivo_event_loop_free(MivoEventLoop* instance) {
    mivo_event_loop_check_owner(instance);
    mivo_check(instance->state == MivoEventLoopStateStopped);

    // Applies outstanding timer requests before releasing all timers, so no request is left over.
    mivo_event_loop_timer_apply_requests(instance);
    mivo_event_loop_timer_release_all(instance);
    {
        MivoCriticalSection critical;
        mivo_check(instance->waiting_list.empty());
    }
    // Subscribed objects would keep pointing at items inside this loop.
    mivo_check(instance->tree.empty());
    // Pending callbacks that never ran are dropped without being called.
    instance->pending_queue.clear();

    // Leftover bits are only logged, then cleared.
    const uint32_t bits = ulTaskGenericNotifyValueClear(nullptr, kMivoEventLoopNotifyIndex, 0xFFFFFFFFu);
    xTaskGenericNotifyStateClear(nullptr, kMivoEventLoopNotifyIndex);
    if(bits != 0) {
        mivo_log_print_format(MivoLogLevelDebug, kTag, "Some events were not processed: 0x%lx",
            static_cast<unsigned long>(bits));
    }

    instance->~MivoEventLoop();
    mivo_free(instance);
}

void mivo_event_loop_run(MivoEventLoop* instance) {
    mivo_event_loop_check_owner(instance);
    MivoThread* thread = mivo_thread_get_current();
    mivo_check(thread);
    // A loop runs once at a time: a nested run would lose track of its item.
    mivo_check(instance->state == MivoEventLoopStateStopped);

    // Installed only if the thread has no signal callback, so that an Exit signal stops this loop.
    if(thread->signal_callback == nullptr) {
        mivo_thread_set_signal_callback(thread, mivo_event_loop_signal_callback, instance);
    }
    mivo_event_loop_tick_start(instance);
    instance->state = MivoEventLoopStateRunning;
    // Work that came in with the last Stop is still to be done.
    if(instance->unhandled != 0) {
        mivo_event_loop_notify(instance, instance->unhandled);
        instance->unhandled = 0;
    }

    for(;;) {
        uint32_t bits = 0;
        // Clears every flag bit on exit, so each wake-up handles the bits it received exactly
        // once.
        if(xTaskGenericNotifyWait(kMivoEventLoopNotifyIndex, 0, kMivoEventLoopFlagAll, &bits,
               wait_ticks(instance)) == pdTRUE) {
            bits &= kMivoEventLoopFlagAll;
            if(bits & MivoEventLoopFlagStop) {
                // Stop takes priority. With Stop|Event, unhandled keeps Event, and the next run
                // posts it again.
                instance->unhandled = bits & ~static_cast<uint32_t>(MivoEventLoopFlagStop);
                instance->state = MivoEventLoopStateStopped;
                if(is_own_signal_callback(thread, instance)) {
                    mivo_thread_set_signal_callback(thread, nullptr, nullptr);
                }
                return;
            }
            // Handled in a fixed order each wake-up: waiting item, timer requests, pending
            // callbacks, custom events.
            if(bits & MivoEventLoopFlagEvent) process_waiting(instance);
            if(bits & MivoEventLoopFlagTimer) mivo_event_loop_timer_apply_requests(instance);
            if(bits & MivoEventLoopFlagPending) process_pending(instance);
            if(bits & MivoEventLoopFlagCustom) process_custom(instance);
        }
        // Runs after every wake-up or timeout. Ticks are processed only in turns where
        // mivo_event_loop_timer_process returns false.
        if(!mivo_event_loop_timer_process(instance)) mivo_event_loop_tick_process(instance);
    }
}

void mivo_event_loop_stop(MivoEventLoop* instance) {
    mivo_check(instance);
    // Only posts a bit, so a caller on any thread or in an interrupt handler can ask the loop to
    // stop.
    mivo_event_loop_notify(instance, MivoEventLoopFlagStop);
}

bool mivo_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    // Other signals are left for others to handle, shown by returning false.
    if(signal != MivoSignalExit) return false;
    mivo_event_loop_stop(static_cast<MivoEventLoop*>(context));
    return true;
}

void mivo_event_loop_object_subscribe(MivoEventLoop* instance, MivoEventLoopObject* object,
    const MivoEventLoopContract* contract, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context) {
    mivo_event_loop_check_owner(instance);
    mivo_check(object);
    mivo_assert(contract);
    mivo_check(callback);
    const uint32_t direction = direction_of(event);
    // Only In or Out is accepted as the direction; flag bits outside the mask are allowed.
    if(direction != MivoEventLoopEventIn && direction != MivoEventLoopEventOut) mivo_crash();

    // Only the owner touches the tree, so its node is made here, outside the
    // critical section: the heap must not run with interrupts masked.
    auto [position, inserted] = instance->tree.try_emplace(object);
    // The tree is keyed by object, so one loop holds one subscription per object. Subscribing the
    // same object again, even in the other direction, crashes.
    mivo_check(inserted);
    MivoEventLoopItem* item = &position->second;
    *item = MivoEventLoopItem{
        .owner = instance,
        .event = event,
        .object = object,
        .contract = contract,
        .callback = callback,
        .callback_context = context,
        .WaitingList = {nullptr, nullptr},
    };

    MivoEventLoopLink* link = contract->get_link(object);
    MivoCriticalSection critical;
    MivoEventLoopItem*& slot = link_slot(link, direction);
    // A slot already taken, by this loop or another one, crashes.
    mivo_check(slot == nullptr);
    slot = item;
    // A level item that is already ready is queued at once; an edge item waits for the next
    // notification.
    if(!(event & MivoEventLoopEventFlagEdge) && level_of(item)) mivo_event_loop_item_notify(item);
}

void mivo_event_loop_subscribe_message_queue(MivoEventLoop* instance,
    MivoMessageQueue* message_queue, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context) {
    // The wrappers differ only in the contract they pass.
    mivo_event_loop_object_subscribe(
        instance, message_queue, &mivo_message_queue_event_loop_contract, event, callback, context);
}

void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* instance,
    MivoStreamBuffer* stream_buffer, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context) {
    mivo_event_loop_object_subscribe(
        instance, stream_buffer, &mivo_stream_buffer_event_loop_contract, event, callback, context);
}

void mivo_event_loop_subscribe_semaphore(MivoEventLoop* instance, MivoSemaphore* semaphore,
    MivoEventLoopEvent event, MivoEventLoopEventCallback callback, void* context) {
    mivo_event_loop_object_subscribe(
        instance, semaphore, &mivo_semaphore_event_loop_contract, event, callback, context);
}

void mivo_event_loop_unsubscribe(MivoEventLoop* instance, MivoEventLoopObject* object) {
    mivo_event_loop_check_owner(instance);
    auto position = instance->tree.find(object);
    mivo_check(position != instance->tree.end());
    MivoEventLoopItem* item = &position->second;
    mivo_check(item->owner == instance);

    MivoEventLoopLink* link = item->contract->get_link(object);
    // True when the item is unsubscribed from inside its own callback.
    const bool current = instance->current_item == item;
    {
        MivoCriticalSection critical;
        MivoEventLoopItem*& slot = link_slot(link, direction_of(item->event));
        mivo_check(slot == item);
        slot = nullptr;
        // Removed from the waiting list so a freed item is never processed.
        if(MivoEventLoopWaitingList::contains(item)) instance->waiting_list.remove(item);
        // A null owner tells process_item to report FreeLater.
        if(current) item->owner = nullptr;
    }
    // Memory is released outside the critical section.
    if(current) {
        // Kept alive in released until process_waiting drops it. Only one released node is held at
        // a time.
        instance->released = instance->tree.extract(position);
    } else {
        instance->tree.erase(position);
    }
}

void mivo_event_loop_maybe_unsubscribe(MivoEventLoop* instance, MivoEventLoopObject* object) {
    // Unlike unsubscribe, no crash when the object is not subscribed.
    if(mivo_event_loop_is_subscribed(instance, object)) mivo_event_loop_unsubscribe(instance, object);
}

bool mivo_event_loop_is_subscribed(MivoEventLoop* instance, MivoEventLoopObject* object) {
    mivo_event_loop_check_owner(instance);
    return instance->tree.find(object) != instance->tree.end();
}

void mivo_event_loop_set_custom_event_callback(
    MivoEventLoop* instance, MivoEventLoopCustomCallback callback, void* context) {
    mivo_event_loop_check_owner(instance);
    mivo_check(callback);
    bool pending;
    {
        MivoCriticalSection critical;
        instance->custom.callback = callback;
        instance->custom.context = context;
        // Events set before any callback was installed are delivered now, by posting the Custom
        // bit.
        pending = instance->custom.events != 0;
    }
    if(pending) mivo_event_loop_notify(instance, MivoEventLoopFlagCustom);
}

void mivo_event_loop_set_custom_event(MivoEventLoop* instance, uint32_t events) {
    mivo_check(instance);
    {
        MivoCriticalSection critical;
        // ORed in, so calls made before the loop runs merge into one callback. No owner check is
        // made here, so any context may call it.
        instance->custom.events |= events;
    }
    mivo_event_loop_notify(instance, MivoEventLoopFlagCustom);
}

void mivo_event_loop_pend_callback(
    MivoEventLoop* instance, MivoEventLoopPendingCallback callback, void* context) {
    mivo_event_loop_check_owner(instance);
    mivo_check(callback);
    // Owner only: the pending queue has no critical section around it.
    instance->pending_queue.push_back({callback, context});
    mivo_event_loop_notify(instance, MivoEventLoopFlagPending);
}
