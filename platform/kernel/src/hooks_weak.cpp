// Weak defaults of the application hooks, for programs without a firmware
// (kernel tests, benchmarks). The firmware defines strong ones.
#include <cstdio>

#include "FreeRTOS.h"
#include "sim_console.h"
#include "task.h"

extern "C" {

// Weak, so a firmware's strong definition replaces it. It hands the kernel a static control block
// and stack for the idle task, and reports the same 512 entries as the array's size.
__attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** ppxIdleTaskTCBBuffer,
                                                         StackType_t** ppxIdleTaskStackBuffer,
                                                         uint32_t* pulIdleTaskStackSize) {
    static StaticTask_t tcb;
    static StackType_t stack[512];
    *ppxIdleTaskTCBBuffer = &tcb;
    *ppxIdleTaskStackBuffer = stack;
    *pulIdleTaskStackSize = 512;
}

// Same scheme for the timer task. Array and reported depth both come from
// configTIMER_TASK_STACK_DEPTH, so they cannot disagree.
__attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** ppxTimerTaskTCBBuffer,
                                                          StackType_t** ppxTimerTaskStackBuffer,
                                                          uint32_t* pulTimerTaskStackSize) {
    static StaticTask_t tcb;
    static StackType_t stack[configTIMER_TASK_STACK_DEPTH];
    *ppxTimerTaskTCBBuffer = &tcb;
    *ppxTimerTaskStackBuffer = stack;
    *pulTimerTaskStackSize = configTIMER_TASK_STACK_DEPTH;
}

// A null file prints as "?". The fixed console line follows, and then the core halts.
__attribute__((weak)) void vAssertCalled(const char* file, int line) {
    std::fprintf(stderr, "sim: kernel assertion failed at %s:%d\n", file ? file : "?", line);
    // sizeof counts the terminating NUL, hence the minus one when writing: only the text and CR LF
    // reach the console.
    static const char text[] = "FreeRTOS Assert\r\n";
    sim_console_write(text, sizeof(text) - 1);
    sim_halt();
}

// Routes to the assertion handler, with this file and line as the place reported.
__attribute__((weak)) void mivo_thread_catch(void) { vAssertCalled(__FILE__, __LINE__); }

} // extern "C"
