#include "mivo/core/kernel.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_cortex.h"

#include <FreeRTOS.h>
#include <task.h>
#include <cmsis_sim.h>

namespace {

// The kernel's critical sections mask levels 5 and below in urgency.
constexpr uint32_t kKernelMaskLevel = 0x14;

// Idle and timer task stacks.
constexpr uint32_t kKernelTaskStackBytes = 2048;

bool in_interrupt() {
    return __get_IPSR() != 0;
}

bool interrupts_disabled() {
    return (__get_PRIMASK() & 1u) != 0;
}

} // namespace

bool mivo_kernel_is_irq_or_masked() {
    if(in_interrupt()) return true;
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && interrupts_disabled();
}

bool mivo_kernel_is_running() {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

int32_t mivo_kernel_lock() {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    switch(xTaskGetSchedulerState()) {
    case taskSCHEDULER_SUSPENDED:
        return 1;
    case taskSCHEDULER_RUNNING:
        vTaskSuspendAll();
        return 0;
    default:
        return -1;
    }
}

int32_t mivo_kernel_restore_lock(int32_t lock) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    const BaseType_t state = xTaskGetSchedulerState();
    if(state == taskSCHEDULER_NOT_STARTED) return -1;

    if(lock == 1) {
        // Restoring "suspended" when already suspended must not add a level,
        // or the matching restore of 0 would leave the scheduler stopped.
        if(state == taskSCHEDULER_RUNNING) vTaskSuspendAll();
        return 1;
    }
    if(lock == 0) {
        if(state != taskSCHEDULER_SUSPENDED) return 0;
        if(xTaskResumeAll() == pdFALSE &&
           xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) {
            return -1;
        }
        return 0;
    }
    return -1;
}

uint32_t mivo_kernel_get_tick_frequency() {
    return configTICK_RATE_HZ;
}

uint32_t mivo_get_tick() {
    if(mivo_kernel_is_irq_or_masked()) return xTaskGetTickCountFromISR();
    return xTaskGetTickCount();
}

uint32_t mivo_ms_to_ticks(uint32_t ms) {
    // The tick is one millisecond.
    return ms;
}

void mivo_delay_tick(uint32_t ticks) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if(ticks == 0) {
        portYIELD();
        return;
    }
    vTaskDelay(ticks);
}

void mivo_delay_ms(uint32_t ms) {
    if(!mivo_kernel_is_irq_or_masked() && mivo_kernel_is_running()) {
        // One extra tick so the sleep lasts at least ms whole milliseconds.
        if(ms != 0 && ms < 0xFFFFFFFEu) ms++;
        mivo_delay_tick(ms);
        return;
    }
    // No scheduler to sleep on: spin, in steps whose microseconds fit 32 bits.
    constexpr uint32_t kStepMs = 1000;
    while(ms > 0) {
        const uint32_t step = ms < kStepMs ? ms : kStepMs;
        mivo_delay_us(step * 1000u);
        ms -= step;
    }
}

void mivo_delay_us(uint32_t us) {
    mivo_hal_cortex_delay_us(us);
}

MivoCriticalInfo __mivo_critical_enter() {
    MivoCriticalInfo info{};
    info.from_isr = in_interrupt() || interrupts_disabled();
    info.kernel_running = mivo_kernel_is_running();
    if(info.from_isr) {
        info.isrm = __get_BASEPRI();
        // Raise only: a stricter mask already in force stays.
        if(info.isrm == 0 || info.isrm > kKernelMaskLevel) __set_BASEPRI(kKernelMaskLevel);
    } else if(info.kernel_running) {
        vPortEnterCritical();
    } else {
        __disable_irq();
    }
    return info;
}

void __mivo_critical_exit(MivoCriticalInfo info) {
    if(info.from_isr) {
        __set_BASEPRI(info.isrm);
    } else if(info.kernel_running) {
        vPortExitCritical();
    } else {
        __enable_irq();
    }
}

namespace {

// Kernel task memory: never freed, from the pool (the heap on this board).
void kernel_task_memory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(kKernelTaskStackBytes));
    *stack_words = kKernelTaskStackBytes / sizeof(StackType_t);
}

} // namespace

extern "C" void vApplicationGetIdleTaskMemory(
    StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    kernel_task_memory(tcb, stack, stack_words);
}

extern "C" void vApplicationGetTimerTaskMemory(
    StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    kernel_task_memory(tcb, stack, stack_words);
}
