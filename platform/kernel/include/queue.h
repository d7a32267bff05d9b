/* Queues, and the queue-based semaphores and mutexes of semphr.h. */
#ifndef INC_QUEUE_H
#define INC_QUEUE_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copy positions for xQueueGenericSend; queueOVERWRITE replaces the stored item instead of
   failing, meant for queues of length 1. */
#define queueSEND_TO_BACK  ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE     ((BaseType_t)2)

/* StaticQueue_t.ucQueueType */
#define queueQUEUE_TYPE_BASE               ((uint8_t)0U)
/* Shares the value 0 with the base type, so ucQueueType alone does not tell a set from a plain
   queue. */
#define queueQUEUE_TYPE_SET                ((uint8_t)0U)
#define queueQUEUE_TYPE_MUTEX              ((uint8_t)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE   ((uint8_t)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX    ((uint8_t)4U)

/* The caller owns both buffers and they must outlive the queue: the StaticQueue_t control block
   and pucQueueStorage of uxQueueLength times uxItemSize bytes; with item size 0, as the semaphores
   in semphr.h use, the storage pointer is NULL. */
QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength,
                                        const UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        const uint8_t ucQueueType);
/* ucQueueType picks between queueQUEUE_TYPE_MUTEX and queueQUEUE_TYPE_RECURSIVE_MUTEX; semphr.h
   passes one of the two. */
QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue);
/* The count starts at uxInitialCount and each give raises it up to uxMaxCount; e.g. max 3, initial
   0 allows three gives before one fails. */
QueueHandle_t xQueueCreateCountingSemaphoreStatic(const UBaseType_t uxMaxCount,
                                                  const UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue);
#define xQueueCreateStatic(len, size, storage, buffer) \
    xQueueGenericCreateStatic((len), (size), (storage), (buffer), queueQUEUE_TYPE_BASE)

/* xTicksToWait 0 returns at once when the queue is full; portMAX_DELAY waits with no time-out. */
BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* const pvItemToQueue,
                             TickType_t xTicksToWait, const BaseType_t xCopyPosition);
/* Never blocks; sets *pxHigherPriorityTaskWoken to pdTRUE when it unblocks a task more urgent than
   the one interrupted, for the caller to pass to portYIELD_FROM_ISR. */
BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* const pvItemToQueue,
                                    BaseType_t* const pxHigherPriorityTaskWoken,
                                    const BaseType_t xCopyPosition);
/* Gives a semaphore from an interrupt without copying an item. */
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* const pxHigherPriorityTaskWoken);
BaseType_t xQueueReceive(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* const pvBuffer,
                                BaseType_t* const pxHigherPriorityTaskWoken);
/* Like xQueueReceive but leaves the item in the queue. */
BaseType_t xQueuePeek(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* const pvBuffer);
/* The task-level take for semaphores and mutexes (item size 0, so there is no buffer). */
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait);
/* Each take by the holder must be matched by one xQueueGiveMutexRecursive before the mutex is free
   again. */
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex);
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore);
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore);
UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t xQueue);
UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t xQueue);
UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t xQueue);
BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t xQueue);
BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t xQueue);
/* xQueueReset passes pdFALSE for xNewQueue. */
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue);
/* Deleting an object that a task still waits on is a kernel assertion. */
void vQueueDelete(QueueHandle_t xQueue);

#define xQueueSend(q, item, ticks)         xQueueGenericSend((q), (item), (ticks), queueSEND_TO_BACK)
#define xQueueSendToBack(q, item, ticks)   xQueueGenericSend((q), (item), (ticks), queueSEND_TO_BACK)
#define xQueueSendToFront(q, item, ticks)  xQueueGenericSend((q), (item), (ticks), queueSEND_TO_FRONT)
/* Passes 0 ticks: overwriting never waits for space. */
#define xQueueOverwrite(q, item)           xQueueGenericSend((q), (item), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, item, w)        xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, item, w)  xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, item, w) xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_FRONT)
#define xQueueOverwriteFromISR(q, item, w)   xQueueGenericSendFromISR((q), (item), (w), queueOVERWRITE)
#define xQueueReset(q)                     xQueueGenericReset((q), pdFALSE)

#ifdef __cplusplus
}
#endif

#endif
