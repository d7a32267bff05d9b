/* Semaphores and mutexes over queues (queue.h). */
#ifndef SEMAPHORE_H
#define SEMAPHORE_H

#include "queue.h"

/* Semaphore handles are queue handles, so every call below maps onto a queue.h function. */
typedef QueueHandle_t SemaphoreHandle_t;

/* A binary semaphore is a queue of one item of zero bytes: the number of items waiting is its
   state and no data is ever copied. */
#define semBINARY_SEMAPHORE_QUEUE_LENGTH ((uint8_t)1U)
#define semSEMAPHORE_QUEUE_ITEM_LENGTH   ((uint8_t)0U)
/* Gives never wait: a give on a full semaphore fails at once. */
#define semGIVE_BLOCK_TIME               ((TickType_t)0U)

/* A binary semaphore starts empty (taken). */
#define xSemaphoreCreateBinaryStatic(buffer)                                        \
    xQueueGenericCreateStatic(semBINARY_SEMAPHORE_QUEUE_LENGTH,                     \
                              semSEMAPHORE_QUEUE_ITEM_LENGTH, NULL, (buffer),       \
                              queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCountingStatic(max, initial, buffer) \
    xQueueCreateCountingSemaphoreStatic((max), (initial), (buffer))
#define xSemaphoreCreateMutexStatic(buffer) xQueueCreateMutexStatic(queueQUEUE_TYPE_MUTEX, (buffer))
#define xSemaphoreCreateRecursiveMutexStatic(buffer) \
    xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (buffer))

#define xSemaphoreTake(s, ticks) xQueueSemaphoreTake((s), (ticks))
/* Sends a NULL item to the back; with item size 0 nothing is read from it. */
#define xSemaphoreGive(s) xQueueGenericSend((QueueHandle_t)(s), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
/* Takes by receiving into a NULL buffer, legal because the item size is 0. */
#define xSemaphoreTakeFromISR(s, w) xQueueReceiveFromISR((QueueHandle_t)(s), NULL, (w))
#define xSemaphoreGiveFromISR(s, w) xQueueGiveFromISR((QueueHandle_t)(s), (w))
#define xSemaphoreTakeRecursive(m, ticks) xQueueTakeMutexRecursive((m), (ticks))
#define xSemaphoreGiveRecursive(m) xQueueGiveMutexRecursive((m))
#define xSemaphoreGetMutexHolder(s) xQueueGetMutexHolder((s))
#define xSemaphoreGetMutexHolderFromISR(s) xQueueGetMutexHolderFromISR((s))
/* The count is the number of zero-size items held in the queue. */
#define uxSemaphoreGetCount(s) uxQueueMessagesWaiting((QueueHandle_t)(s))
#define uxSemaphoreGetCountFromISR(s) uxQueueMessagesWaitingFromISR((QueueHandle_t)(s))
#define vSemaphoreDelete(s) vQueueDelete((QueueHandle_t)(s))

#endif
