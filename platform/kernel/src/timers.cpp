// The timer task "TimersSrv": it serves function calls deferred from tasks
// and interrupts (event-group set and clear from interrupts among them).
// Its queue lives in kernel memory and exists from reset, so calls pended
// before the scheduler starts run once it does.
#include "kernel.h"

namespace simk {

namespace {

void timer_task(void*) {
    for(;;) {
        PendedCall call{};
        if(xQueueReceive(K.timer_queue, &call, portMAX_DELAY) == pdPASS && call.fn) call.fn(call.p1, call.p2);
    }
}

} // namespace

void timers_reset() {
    K.timer_queue = xQueueGenericCreateStatic(configTIMER_QUEUE_LENGTH, sizeof(PendedCall),
                                              reinterpret_cast<uint8_t*>(K.timer_queue_storage),
                                              &K.timer_queue_block, queueQUEUE_TYPE_BASE);
}

void timers_start() {
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    K.timer_task = xTaskCreateStatic(&timer_task, configTIMER_SERVICE_TASK_NAME, depth, nullptr,
                                     configTIMER_TASK_PRIORITY, stack, tcb);
}

} // namespace simk

using namespace simk;

extern "C" {

BaseType_t xTimerPendFunctionCall(PendedFunction_t xFunctionToPend, void* pvParameter1, uint32_t ulParameter2,
                                  TickType_t xTicksToWait) {
    const PendedCall call{xFunctionToPend, pvParameter1, ulParameter2};
    return xQueueGenericSend(K.timer_queue, &call, xTicksToWait, queueSEND_TO_BACK);
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend, void* pvParameter1,
                                         uint32_t ulParameter2, BaseType_t* pxHigherPriorityTaskWoken) {
    const PendedCall call{xFunctionToPend, pvParameter1, ulParameter2};
    return xQueueGenericSendFromISR(K.timer_queue, &call, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    point();
    return K.timer_task;
}

} // extern "C"
