/* Kernel API of the simulated application core: the FreeRTOS names, types
 * and semantics the firmware uses, implemented by our own host kernel
 * (platform/kernel/src). Everything is created static in caller memory; a
 * handle is the address of the caller's static block. Bookkeeping that the
 * block cannot hold (fiber contexts, host stacks) lives in host memory,
 * never in the firmware's heap. */
#ifndef INC_FREERTOS_H
#define INC_FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#ifdef __cplusplus
extern "C" {
#endif

#define pdFALSE ((BaseType_t)0)
#define pdTRUE  ((BaseType_t)1)
#define pdPASS  (pdTRUE)
#define pdFAIL  (pdFALSE)

#define errQUEUE_EMPTY                        ((BaseType_t)0)
#define errQUEUE_FULL                         ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
#define errQUEUE_BLOCKED                      (-4)
#define errQUEUE_YIELD                        (-5)

#define pdMS_TO_TICKS(xTimeInMs) \
    ((TickType_t)(((uint64_t)(xTimeInMs) * (uint64_t)configTICK_RATE_HZ) / (uint64_t)1000U))
#define pdTICKS_TO_MS(xTicks) \
    ((TickType_t)(((uint64_t)(xTicks) * (uint64_t)1000U) / (uint64_t)configTICK_RATE_HZ))

typedef void (*TaskFunction_t)(void*);

typedef struct tskTaskControlBlock* TaskHandle_t;
typedef struct QueueDefinition* QueueHandle_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;
typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef TickType_t EventBits_t;

/* Static blocks. Their contents are the kernel's, except the fields named
 * public below, which the firmware may read directly. */

/* Task control block; the task handle is its address. */
typedef struct xSTATIC_TCB {
    void* pvDummy[44];
} StaticTask_t;

/* Queue, semaphore or mutex block; the handle is its address. */
typedef struct xSTATIC_QUEUE {
    UBaseType_t uxLength;                   /* public: capacity in items (max count) */
    UBaseType_t uxItemSize;                 /* public: item size in bytes (0 for semaphores) */
    volatile UBaseType_t uxMessagesWaiting; /* public: items held (semaphore count) */
    uint8_t ucQueueType;                    /* public: queueQUEUE_TYPE_* */
    uint8_t ucDummy[7];
    void* pvDummy[12];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

/* Stream buffer block; the handle is its address. */
typedef struct xSTATIC_STREAM_BUFFER {
    size_t xLength;                     /* public: storage size (usable size + 1) */
    volatile size_t xTriggerLevelBytes; /* public: trigger level */
    void* pvDummy[10];
} StaticStreamBuffer_t;
typedef StaticStreamBuffer_t StaticMessageBuffer_t;

/* Event group block; the handle is its address. */
typedef struct xSTATIC_EVENT_GROUP {
    void* pvDummy[6];
} StaticEventGroup_t;

#ifdef __cplusplus
}
#endif

#endif
