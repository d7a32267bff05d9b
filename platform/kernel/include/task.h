/* Tasks, scheduler control, notifications and time-outs. */
#ifndef INC_TASK_H
#define INC_TASK_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Priority 0, the lowest value a task priority can take. */
#define tskIDLE_PRIORITY            ((UBaseType_t)0U)
#define tskDEFAULT_INDEX_TO_NOTIFY  (0)
/* The three values xTaskGetSchedulerState returns; suspended is 0, so testing the result as a
   plain boolean reads a suspended scheduler as false. */
#define taskSCHEDULER_SUSPENDED     ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED   ((BaseType_t)1)
#define taskSCHEDULER_RUNNING       ((BaseType_t)2)

/* The state eTaskGetState reports and TaskStatus_t carries; eInvalid comes last, after the real
   states. */
typedef enum {
    eRunning = 0,
    eReady,
    eBlocked,
    eSuspended,
    eDeleted,
    eInvalid
} eTaskState;

/* How xTaskGenericNotify and its ISR form combine ulValue with the target's notification value;
   the give macros use eIncrement with a value of 0. */
typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    eSetValueWithoutOverwrite
} eNotifyAction;

/* Filled by vTaskSetTimeOutState and handed back, with the ticks still to wait, to
   xTaskCheckForTimeOut; the caller keeps it between the two calls. */
typedef struct xTIME_OUT {
    BaseType_t xOverflowCount;
    TickType_t xTimeOnEntering;
} TimeOut_t;

/* One entry per task, written by uxTaskGetSystemState into a caller array of uxArraySize entries. */
typedef struct xTASK_STATUS {
    TaskHandle_t xHandle;
    const char* pcTaskName;
    UBaseType_t xTaskNumber;
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority;
    UBaseType_t uxBasePriority;
    configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;
    StackType_t* pxStackBase;
    StackType_t* pxEndOfStack; /* highest word of the stack */
    configSTACK_DEPTH_TYPE usStackHighWaterMark;
} TaskStatus_t;

#define taskYIELD()                    portYIELD()
#define taskENTER_CRITICAL()           portENTER_CRITICAL()
#define taskEXIT_CRITICAL()            portEXIT_CRITICAL()
/* The enter macro returns the previous mask, and the exit macro takes that value back, so each
   exit must be given the value its own enter returned. */
#define taskENTER_CRITICAL_FROM_ISR()  portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x)  portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS()       portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS()        portENABLE_INTERRUPTS()

/* Tasks. Names longer than 31 characters are truncated. The caller's stack
 * is filled with 0xA5; the task itself runs on a host stack of its own. */
TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName,
                               uint32_t ulStackDepth, void* pvParameters,
                               UBaseType_t uxPriority, StackType_t* puxStackBuffer,
                               StaticTask_t* pxTaskBuffer);
void vTaskDelete(TaskHandle_t xTaskToDelete);
void vTaskSuspend(TaskHandle_t xTaskToSuspend);
void vTaskResume(TaskHandle_t xTaskToResume);
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume);
void vTaskDelay(TickType_t xTicksToDelay);
/* pxPreviousWakeTime is both read and written: each call measures from the stored wake time rather
   than from now, so a loop calling it keeps a fixed period. */
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement);
/* Discards the result of xTaskDelayUntil; the do-while(0) wrapper makes the macro a single
   statement, so it behaves as one after an unbraced if. */
#define vTaskDelayUntil(pxPreviousWakeTime, xTimeIncrement) \
    do { (void)xTaskDelayUntil((pxPreviousWakeTime), (xTimeIncrement)); } while(0)
TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
char* pcTaskGetName(TaskHandle_t xTaskToQuery);
/* Host frames are about twice the size of target frames: the figure is the
 * declared depth minus the host stack's peak use in 8-byte words. */
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask);
UBaseType_t uxTaskGetNumberOfTasks(void);
/* Writes task entries into the caller's array of uxArraySize entries and the total run time
   through pulTotalRunTime. */
UBaseType_t uxTaskGetSystemState(TaskStatus_t* pxTaskStatusArray, UBaseType_t uxArraySize,
                                 configRUN_TIME_COUNTER_TYPE* pulTotalRunTime);
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask);
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask);
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority);
UBaseType_t uxTaskBasePriorityGet(TaskHandle_t xTask);
/* Mutexes (plain and recursive) the task holds. */
UBaseType_t uxTaskGetMutexesHeld(TaskHandle_t xTask);
/* xIndex selects one of the task's pointer slots; pvTaskGetThreadLocalStoragePointer reads back
   what was set at the same index. */
void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex);
eTaskState eTaskGetState(TaskHandle_t xTask);

/* Scheduler. */
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
/* Returns one of the taskSCHEDULER_* values defined above. */
BaseType_t xTaskGetSchedulerState(void);
/* Pairs with xTaskResumeAll, which ends the suspension. */
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
BaseType_t xTaskIncrementTick(void);
void vTaskSwitchContext(void);
/* Two ways to start a time-out for xTaskCheckForTimeOut; both record the current tick state in
   pxTimeOut. */
void vTaskSetTimeOutState(TimeOut_t* const pxTimeOut);
void vTaskInternalSetTimeOutState(TimeOut_t* const pxTimeOut);
BaseType_t xTaskCheckForTimeOut(TimeOut_t* const pxTimeOut, TickType_t* const pxTicksToWait);

/* Notifications, indices 0..configTASK_NOTIFICATION_ARRAY_ENTRIES-1. */
BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                              uint32_t ulValue, eNotifyAction eAction,
                              uint32_t* pulPreviousNotificationValue);
/* The same actions as xTaskGenericNotify, for interrupt context; pxHigherPriorityTaskWoken reports
   whether the notified task should run before the interrupted one. */
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken);
void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait);
/* Waits on index uxIndexToWaitOn for the value to become non-zero; xClearCountOnExit chooses
   between zeroing the value and decrementing it. */
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait);
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear);
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear);

/* The un-indexed forms pass tskDEFAULT_INDEX_TO_NOTIFY (index 0); the forms without AndQuery pass
   NULL, so no previous value comes back. */
#define xTaskNotify(t, v, a) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL)
#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotifyAndQuery(t, v, a, p) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), (p))
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyFromISR(t, v, a, w) \
    xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL, (w))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w) xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyAndQueryFromISR(t, v, a, p, w) \
    xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), (p), (w))
#define xTaskNotifyWait(ce, cx, p, t) xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY, (ce), (cx), (p), (t))
#define xTaskNotifyWaitIndexed(i, ce, cx, p, t) xTaskGenericNotifyWait((i), (ce), (cx), (p), (t))
/* A give is eIncrement with a value of 0, so repeated gives count up for ulTaskNotifyTake. */
#define xTaskNotifyGive(t) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, 0, eIncrement, NULL)
#define xTaskNotifyGiveIndexed(t, i) xTaskGenericNotify((t), (i), 0, eIncrement, NULL)
#define vTaskNotifyGiveFromISR(t, w) vTaskGenericNotifyGiveFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (w))
#define vTaskNotifyGiveIndexedFromISR(t, i, w) vTaskGenericNotifyGiveFromISR((t), (i), (w))
#define ulTaskNotifyTake(c, t) ulTaskGenericNotifyTake(tskDEFAULT_INDEX_TO_NOTIFY, (c), (t))
#define ulTaskNotifyTakeIndexed(i, c, t) ulTaskGenericNotifyTake((i), (c), (t))
#define xTaskNotifyStateClear(t) xTaskGenericNotifyStateClear((t), tskDEFAULT_INDEX_TO_NOTIFY)
#define xTaskNotifyStateClearIndexed(t, i) xTaskGenericNotifyStateClear((t), (i))
#define ulTaskNotifyValueClear(t, b) ulTaskGenericNotifyValueClear((t), tskDEFAULT_INDEX_TO_NOTIFY, (b))
#define ulTaskNotifyValueClearIndexed(t, i, b) ulTaskGenericNotifyValueClear((t), (i), (b))

/* Memory of the idle and timer tasks, supplied by the application. The
 * kernel library carries weak defaults with static memory. */
void vApplicationGetIdleTaskMemory(StaticTask_t** ppxIdleTaskTCBBuffer,
                                   StackType_t** ppxIdleTaskStackBuffer,
                                   uint32_t* pulIdleTaskStackSize);
void vApplicationGetTimerTaskMemory(StaticTask_t** ppxTimerTaskTCBBuffer,
                                    StackType_t** ppxTimerTaskStackBuffer,
                                    uint32_t* pulTimerTaskStackSize);

#ifdef __cplusplus
}
#endif

#endif
