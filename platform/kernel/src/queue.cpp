// Queues and the semaphores and mutexes built on them. A waiting task is
// woken in priority order and then re-checks the queue itself, so a task of
// higher priority that gets there first wins (as on the target).
#include <cstring>
#include <new>

#include "kernel.h"

using namespace simk;
using Queue = QueueDefinition;

namespace {

// The magic is set by init_queue and cleared by vQueueDelete, so a deleted or never-created handle
// fails the kernel assertion. The handle is returned unchanged.
Queue* queue_of(QueueHandle_t h) {
    kassert(h != nullptr && h->magic == kQueueMagic);
    return h;
}

// Only these two types keep a holder and take part in priority inheritance.
bool is_mutex(const Queue* q) {
    return q->ucQueueType == queueQUEUE_TYPE_MUTEX || q->ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// Zeroes the caller's whole StaticQueue_t, not just the smaller kernel struct, then constructs the
// definition in place. The count starts at zero; the mutex and semaphore creators set it
// afterwards.
void init_queue(Queue* q, UBaseType_t length, UBaseType_t item_size, uint8_t* storage, uint8_t type) {
    std::memset(static_cast<void*>(q), 0, sizeof(StaticQueue_t));
    new(q) Queue{};
    q->uxLength = length;
    q->uxItemSize = item_size;
    q->uxMessagesWaiting = 0;
    q->ucQueueType = type;
    q->magic = kQueueMagic;
    q->storage = storage;
}

// Address of item `index` in the ring; callers keep index below uxLength. With item size 0 it is
// always storage.
uint8_t* slot(Queue* q, UBaseType_t index) { return q->storage + index * q->uxItemSize; }

// Copies an item in; true when giving a mutex dropped an inherited priority.
bool copy_in(Queue* q, const void* item, BaseType_t position) {
    // Sizeless items are semaphore or mutex gives: only the count moves, and a mutex holder also
    // loses ownership and any inherited priority.
    bool yield = false;
    if(q->uxItemSize == 0) {
        if(is_mutex(q)) {
            yield = priority_disinherit(q->holder);
            q->holder = nullptr;
        }
    } else if(position == queueOVERWRITE && q->uxMessagesWaiting > 0) {
        // Replaces the item at read_index in place and keeps the count. On an empty queue,
        // overwrite falls through to the back-of-queue branch instead and the count becomes 1.
        std::memcpy(slot(q, q->read_index), item, q->uxItemSize);
        return false;
    } else if(position == queueSEND_TO_FRONT) {
        // Steps read_index back one, wrapping, so the next receive takes this item first: length
        // 4, read_index 0 gives (0+4-1)%4 = 3.
        q->read_index = (q->read_index + q->uxLength - 1) % q->uxLength;
        std::memcpy(slot(q, q->read_index), item, q->uxItemSize);
    } else {
        // The slot after the last held item: read_index 2, 3 waiting, length 4 gives (2+3)%4 = 1.
        std::memcpy(slot(q, (q->read_index + q->uxMessagesWaiting) % q->uxLength), item, q->uxItemSize);
    }
    q->uxMessagesWaiting = q->uxMessagesWaiting + 1;
    return yield;
}

// Reads the item at read_index. Removing advances read_index modulo length and drops the count;
// peeking changes neither. Sizeless items only change the count.
void copy_out(Queue* q, void* buffer, bool remove) {
    if(q->uxItemSize != 0) {
        std::memcpy(buffer, slot(q, q->read_index), q->uxItemSize);
        if(remove) q->read_index = (q->read_index + 1) % q->uxLength;
    }
    if(remove) q->uxMessagesWaiting = q->uxMessagesWaiting - 1;
}

// Before the scheduler starts K.current is null, so no holder is recorded then.
void take_mutex_ownership(Queue* q) {
    if(is_mutex(q) && K.current) {
        q->holder = K.current;
        ++K.current->mutexes_held;
    }
}

// The receive side of xQueueReceive, xQueuePeek and xQueueSemaphoreTake.
BaseType_t receive(QueueHandle_t xQueue, void* buffer, TickType_t ticks, bool remove) {
    point();
    Queue* q = queue_of(xQueue);
    // A null buffer is allowed only for sizeless items.
    kassert(!(buffer == nullptr && q->uxItemSize != 0));
    assert_not_suspended_with_ticks(ticks);
    // One Wait spans all passes, so the deadline is fixed at the first pass that must wait and is
    // not renewed by each wake.
    Wait wait(ticks);
    bool inherited = false;
    for(;;) {
        // A fresh mask each pass: a block requested by block_current switches away when this KCrit
        // ends at the loop's end. After the wake, the queue is checked again, since a
        // higher-priority task may have taken the item first.
        KCrit crit;
        if(q->uxMessagesWaiting > 0) {
            copy_out(q, buffer, remove);
            if(remove) {
                // Removing an item frees a slot, so the first waiting sender is woken. A switch is
                // requested only if that sender outranks the running task.
                take_mutex_ownership(q);
                if(wake_first(&q->tx_waiters)) request_switch();
            } else if(wake_first(&q->rx_waiters)) { // the item is still there for others
                request_switch();
            }
            return pdPASS;
        }
        if(wait.timed_out()) {
            // Undo this wait's inheritance, letting the holder keep the priority of the highest
            // waiter still queued.
            if(inherited) priority_disinherit_after_timeout(q->holder, waiter_priority(&q->rx_waiters));
            return errQUEUE_EMPTY;
        }
        // Each blocking pass raises the holder to this task's priority if needed; inherited stays
        // true once any pass raised it.
        if(is_mutex(q) && q->holder) inherited = priority_inherit(q->holder) || inherited;
        block_current(crit, &q->rx_waiters, wait.remaining());
    }
}

} // namespace

extern "C" {

QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength, const UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        const uint8_t ucQueueType) {
    point();
    kassert(uxQueueLength > 0);
    kassert(pxStaticQueue != nullptr);
    // Storage exactly when items have a size.
    kassert(!(pucQueueStorage != nullptr && uxItemSize == 0));
    kassert(!(pucQueueStorage == nullptr && uxItemSize != 0));
    // Repeats the checks as a return, so a null block or zero length yields null even if the
    // assertion returns.
    if(!pxStaticQueue || uxQueueLength == 0) return nullptr;
    Queue* q = reinterpret_cast<Queue*>(pxStaticQueue);
    init_queue(q, uxQueueLength, uxItemSize, pucQueueStorage, ucQueueType);
    return q;
}

QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
    point();
    kassert(ucQueueType == queueQUEUE_TYPE_MUTEX || ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    kassert(pxStaticQueue != nullptr);
    if(!pxStaticQueue) return nullptr;
    Queue* q = reinterpret_cast<Queue*>(pxStaticQueue);
    // A mutex is a length-1 sizeless queue whose one present item means free; a take removes it
    // and records the holder.
    init_queue(q, 1, 0, nullptr, ucQueueType);
    q->uxMessagesWaiting = 1; // free
    return q;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(const UBaseType_t uxMaxCount, const UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue) {
    point();
    kassert(uxMaxCount != 0 && uxInitialCount <= uxMaxCount);
    kassert(pxStaticQueue != nullptr);
    if(!pxStaticQueue || uxMaxCount == 0 || uxInitialCount > uxMaxCount) return nullptr;
    Queue* q = reinterpret_cast<Queue*>(pxStaticQueue);
    // Length is the maximum count and uxMessagesWaiting the current count: max 5 with initial 2
    // leaves room for three gives.
    init_queue(q, uxMaxCount, 0, nullptr, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    q->uxMessagesWaiting = uxInitialCount;
    return q;
}

BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* const pvItemToQueue, TickType_t xTicksToWait,
                             const BaseType_t xCopyPosition) {
    point();
    Queue* q = queue_of(xQueue);
    kassert(!(pvItemToQueue == nullptr && q->uxItemSize != 0));
    kassert(!(xCopyPosition == queueOVERWRITE && q->uxLength != 1));
    assert_not_suspended_with_ticks(xTicksToWait);
    Wait wait(xTicksToWait);
    for(;;) {
        KCrit crit;
        // Overwrite never waits; the assertion above limits it to length-1 queues, where it always
        // succeeds.
        if(q->uxMessagesWaiting < q->uxLength || xCopyPosition == queueOVERWRITE) {
            bool yield = copy_in(q, pvItemToQueue, xCopyPosition);
            // A switch is asked for if the woken receiver outranks the running task or a mutex
            // give dropped an inherited priority.
            if(wake_first(&q->rx_waiters)) yield = true;
            if(yield) request_switch();
            return pdPASS;
        }
        if(wait.timed_out()) return errQUEUE_FULL;
        block_current(crit, &q->tx_waiters, wait.remaining());
    }
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* const pvItemToQueue,
                                    BaseType_t* const pxHigherPriorityTaskWoken, const BaseType_t xCopyPosition) {
    point();
    assert_isr_priority();
    Queue* q = queue_of(xQueue);
    kassert(!(pvItemToQueue == nullptr && q->uxItemSize != 0));
    kassert(!(xCopyPosition == queueOVERWRITE && q->uxLength != 1));
    kassert(!is_mutex(q)); // a mutex has an owner task
    KCrit crit;
    // Never blocks: a full queue fails at once. A woken receiver that outranks the running task is
    // reported through the optional flag, which is only ever set to true.
    if(q->uxMessagesWaiting >= q->uxLength && xCopyPosition != queueOVERWRITE) return errQUEUE_FULL;
    (void)copy_in(q, pvItemToQueue, xCopyPosition);
    if(wake_first(&q->rx_waiters) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return pdPASS;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* const pxHigherPriorityTaskWoken) {
    point();
    assert_isr_priority();
    Queue* q = queue_of(xQueue);
    kassert(q->uxItemSize == 0);
    kassert(!(is_mutex(q) && q->holder != nullptr));
    KCrit crit;
    if(q->uxMessagesWaiting >= q->uxLength) return errQUEUE_FULL;
    // Gives directly on the count, skipping copy_in; a mutex may be given here only while no task
    // holds it.
    q->uxMessagesWaiting = q->uxMessagesWaiting + 1;
    if(wake_first(&q->rx_waiters) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return pdPASS;
}

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
    return receive(xQueue, pvBuffer, xTicksToWait, true);
}

BaseType_t xQueuePeek(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
    return receive(xQueue, pvBuffer, xTicksToWait, false);
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
    kassert(xQueue != nullptr && xQueue->uxItemSize == 0);
    return receive(xQueue, nullptr, xTicksToWait, true);
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* const pvBuffer,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
    point();
    assert_isr_priority();
    Queue* q = queue_of(xQueue);
    kassert(!(pvBuffer == nullptr && q->uxItemSize != 0));
    kassert(!is_mutex(q));
    KCrit crit;
    if(q->uxMessagesWaiting == 0) return pdFAIL;
    copy_out(q, pvBuffer, true);
    if(wake_first(&q->tx_waiters) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return pdPASS;
}

BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* const pvBuffer) {
    point();
    assert_isr_priority();
    Queue* q = queue_of(xQueue);
    kassert(pvBuffer != nullptr && q->uxItemSize != 0);
    KCrit crit;
    if(q->uxMessagesWaiting == 0) return pdFAIL;
    copy_out(q, pvBuffer, false);
    return pdPASS;
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
    point();
    Queue* q = queue_of(xMutex);
    kassert(q->ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // Before the scheduler starts there is no current task: the holder is
    // then NULL, and the reset context is its owner.
    if(q->recursion > 0 && q->holder == K.current) {
        ++q->recursion;
        return pdPASS;
    }
    const BaseType_t r = receive(xMutex, nullptr, xTicksToWait, true);
    if(r == pdPASS) ++q->recursion;
    return r;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
    point();
    Queue* q = queue_of(xMutex);
    kassert(q->ucQueueType == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // Only the holder may give. Only the give that brings recursion to zero releases the mutex,
    // through a zero-wait send that also drops inherited priority and wakes a waiter.
    if(q->recursion == 0 || q->holder != K.current) return pdFAIL;
    if(--q->recursion == 0) (void)xQueueGenericSend(xMutex, nullptr, 0, queueSEND_TO_BACK);
    return pdPASS;
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
    point();
    Queue* q = queue_of(xSemaphore);
    KCrit crit;
    return is_mutex(q) ? q->holder : nullptr;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
    point();
    Queue* q = queue_of(xSemaphore);
    // Same as above but read without the kernel mask.
    return is_mutex(q) ? q->holder : nullptr;
}

UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t xQueue) {
    point();
    return queue_of(xQueue)->uxMessagesWaiting;
}

UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t xQueue) {
    point();
    return queue_of(xQueue)->uxMessagesWaiting;
}

UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t xQueue) {
    point();
    const Queue* q = queue_of(xQueue);
    // A taken mutex has one space and a free one none.
    return q->uxLength - q->uxMessagesWaiting;
}

BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t xQueue) {
    point();
    return queue_of(xQueue)->uxMessagesWaiting == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t xQueue) {
    point();
    const Queue* q = queue_of(xQueue);
    return q->uxMessagesWaiting == q->uxLength ? pdTRUE : pdFALSE;
}

BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) {
    point();
    Queue* q = queue_of(xQueue);
    KCrit crit;
    // Items are dropped by resetting the count and index; the ring's bytes are left as they were.
    q->uxMessagesWaiting = 0;
    q->read_index = 0;
    if(xNewQueue) {
        // A new queue must have no waiters; its lists are just re-initialised.
        kassert(list_empty(&q->rx_waiters) && list_empty(&q->tx_waiters));
        list_init(&q->rx_waiters);
        list_init(&q->tx_waiters);
    } else if(wake_first(&q->tx_waiters)) { // there is room now
        // An existing queue wakes only the first sender by priority.
        request_switch();
    }
    return pdPASS;
}

void vQueueDelete(QueueHandle_t xQueue) {
    point();
    Queue* q = queue_of(xQueue);
    KCrit crit;
    kassert(list_empty(&q->rx_waiters) && list_empty(&q->tx_waiters));
    // Only the magic is cleared, so later use of the handle fails queue_of. Storage belongs to the
    // caller and nothing is freed; no task may still be waiting.
    q->magic = 0;
}

} // extern "C"
