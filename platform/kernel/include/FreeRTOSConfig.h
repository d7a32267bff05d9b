/* Kernel configuration of the simulated application core.
 *
 * The kernel under it is our own host implementation of the FreeRTOS API
 * (platform/kernel), running every task as a fiber on one simulated core. */
#ifndef FREERTOS_CONFIG_H
#define FREERTOS_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* configCPU_CLOCK_HZ expands to this variable, so any file using that macro needs this
   declaration. */
extern uint32_t SystemCoreClock;
/* configASSERT and configTASK_RETURN_ADDRESS name these functions, declared with C linkage so that
   C and C++ files reach the same symbols. */
void vAssertCalled(const char* file, int line);
void mivo_thread_catch(void);
#ifdef __cplusplus
}
#endif

#define configUSE_PREEMPTION                    1
#define configUSE_TIME_SLICING                  1
#define configUSE_PORT_OPTIMISED_TASK_SELECTION 1
#define configUSE_TICKLESS_IDLE                 0
#define configCPU_CLOCK_HZ                      (SystemCoreClock)
/* At 1000 ticks per second a tick is one millisecond: pdMS_TO_TICKS(250) gives 250, and
   pdTICKS_TO_MS gives back the same number. */
#define configTICK_RATE_HZ                      1000
#define configMAX_PRIORITIES                    32
#define configMINIMAL_STACK_SIZE                128
#define configMAX_TASK_NAME_LEN                 32 /* 31 characters + NUL */
#define configIDLE_SHOULD_YIELD                 1
#define configUSE_TASK_NOTIFICATIONS            1
#define configTASK_NOTIFICATION_ARRAY_ENTRIES   3
#define configUSE_MUTEXES                       1
#define configUSE_RECURSIVE_MUTEXES             1
#define configUSE_COUNTING_SEMAPHORES           1
#define configQUEUE_REGISTRY_SIZE               0
#define configSUPPORT_STATIC_ALLOCATION         1
/* With dynamic allocation off, every kernel object lives in a caller-supplied static block, as
   FreeRTOS.h describes. */
#define configSUPPORT_DYNAMIC_ALLOCATION        0
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 3
#define configSTACK_DEPTH_TYPE                  uint32_t
#define configUSE_TRACE_FACILITY                1
#define configGENERATE_RUN_TIME_STATS           1
#define configRUN_TIME_COUNTER_TYPE             uint32_t
#define configUSE_IDLE_HOOK                     0
#define configUSE_TICK_HOOK                     0
#define configCHECK_FOR_STACK_OVERFLOW          0
#define configUSE_TIMERS                        1
/* Priorities run from 0 to configMAX_PRIORITIES - 1, which is 31, so the timer task at 30 sits one
   level below the top. */
#define configTIMER_TASK_PRIORITY               30
#define configTIMER_QUEUE_LENGTH                10
#define configTIMER_TASK_STACK_DEPTH            512
#define configIDLE_TASK_NAME                    "(-_-)"
#define configTIMER_SERVICE_TASK_NAME           "TimersSrv"

/* Six implemented priority bits: level n is stored as n << 2. */
#define configPRIO_BITS                              6
/* These library levels are unshifted; 63 is the largest value six bits can hold. */
#define configLIBRARY_LOWEST_INTERRUPT_PRIORITY      63
#define configLIBRARY_KERNEL_INTERRUPT_PRIORITY      15
#define configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY 5
/* Shifted into the top six bits of a byte: 15 << 2 = 60 = 0x3C, and below, 5 << 2 = 20 = 0x14. */
#define configKERNEL_INTERRUPT_PRIORITY      (configLIBRARY_KERNEL_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))      /* 0x3C */
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY << (8 - configPRIO_BITS)) /* 0x14 */
#define configMAX_API_CALL_INTERRUPT_PRIORITY configMAX_SYSCALL_INTERRUPT_PRIORITY

/* The do-while(0) makes the macro a single statement, so an else after `if(a) configASSERT(b);`
   still pairs with the if. */
#define configASSERT(x)                            \
    do {                                           \
        if(!(x)) vAssertCalled(__FILE__, __LINE__); \
    } while(0)

/* A task function that returns lands here. */
#define configTASK_RETURN_ADDRESS mivo_thread_catch

/* Each INCLUDE_ flag set to 1 compiles in the matching optional API call. */
#define INCLUDE_vTaskPrioritySet            1
#define INCLUDE_uxTaskPriorityGet           1
#define INCLUDE_vTaskDelete                 1
#define INCLUDE_vTaskSuspend                1
#define INCLUDE_xTaskDelayUntil             1
#define INCLUDE_vTaskDelayUntil             1
#define INCLUDE_vTaskDelay                  1
#define INCLUDE_xTaskGetSchedulerState      1
#define INCLUDE_xTaskGetCurrentTaskHandle   1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_xTaskGetIdleTaskHandle      1
#define INCLUDE_eTaskGetState               1
#define INCLUDE_xTimerPendFunctionCall      1
#define INCLUDE_xSemaphoreGetMutexHolder    1
#define INCLUDE_xQueueGetMutexHolder        1

#endif
