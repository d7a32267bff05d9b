#include "mivo/core/check.h"

#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_interrupt.h"
#include "mivo_hal_debug.h"

#include <FreeRTOS.h>
#include <task.h>
#include <cmsis_sim.h>

// The message and registers of the current crash, for a debugger to find.
uintptr_t __mivo_check_message;
uint32_t __mivo_check_registers[13];

namespace {

constexpr uint32_t kDhcsrDebugEnabled = 1u << 0;

// Crash-report nesting: a crash inside the report gets one short line, deeper
// ones none, so a broken log or heap cannot recurse without end.
volatile uint32_t crash_depth;

const char* message_text(uintptr_t message) {
    switch(message) {
    case 0: return "Fatal Error";
    case 1: return "mivo_assert failed";
    case 2: return "mivo_check failed";
    default: return reinterpret_cast<const char*>(message);
    }
}

void print_context(bool in_isr) {
    if(in_isr) {
        const uint8_t exception = static_cast<uint8_t>(__get_IPSR() & 0xFF);
        mivo_log_puts("[ISR ");
        const char* name = mivo_hal_interrupt_get_name(exception);
        if(name) {
            mivo_log_puts(name);
        } else {
            mivo_log_putu32(exception);
        }
        mivo_log_puts("] ");
        return;
    }
    // Before the scheduler starts the kernel's current task is the most
    // urgent one created so far; before any, there is none.
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    if(task) {
        mivo_log_puts("[");
        mivo_log_puts(pcTaskGetName(task));
        mivo_log_puts("] ");
    } else {
        mivo_log_puts("[main] ");
    }
}

void print_report(const char* text, bool in_isr) {
    mivo_log_puts("\r\n\033[0;31m[CRASH]");
    print_context(in_isr);
    mivo_log_puts(text);
    for(uint32_t i = 0; i < 12; i++) {
        mivo_log_puts("\r\n\tr");
        mivo_log_putu32(i);
        mivo_log_puts(" : ");
        mivo_log_puthex32(__mivo_check_registers[i]);
    }
    mivo_log_puts("\r\n\tlr : ");
    mivo_log_puthex32(__mivo_check_registers[12]);
    // No task yet: no stack to report.
    if(!in_isr && xTaskGetCurrentTaskHandle() != nullptr) {
        mivo_log_puts("\r\n\tstack watermark: ");
        mivo_log_putu32(static_cast<uint32_t>(uxTaskGetStackHighWaterMark(nullptr) * 4));
    }
    mivo_log_puts("\r\n\t     heap total: ");
    mivo_log_putu32(static_cast<uint32_t>(xPortGetTotalHeapSize()));
    mivo_log_puts("\r\n\t      heap free: ");
    mivo_log_putu32(static_cast<uint32_t>(xPortGetFreeHeapSize()));
    mivo_log_puts("\r\n\t heap watermark: ");
    mivo_log_putu32(static_cast<uint32_t>(xPortGetMinimumEverFreeHeapSize()));
    mivo_log_puts("\r\n\n");
}

[[noreturn]] void halt(bool debugger) {
    for(;;) {
        if(debugger) __BKPT();
        __WFI();
    }
}

} // namespace

__attribute__((weak)) void mivo_crash_handler() {
    mivo_log_puts("No additional crash handler defined.\r\n");
}

__attribute__((noinline)) void __mivo_crash_implementation(uintptr_t message) {
    __disable_irq();

    // General registers cannot be captured portably on the host: they read 0,
    // and lr is the return address into the failed check.
    __mivo_check_message = message;
    for(uint32_t i = 0; i < 12; i++) __mivo_check_registers[i] = 0;
    __mivo_check_registers[12] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));

    const bool in_isr = __get_IPSR() != 0;
    const bool debugger = (CoreDebug->DHCSR & kDhcsrDebugEnabled) != 0;
    const char* text = message_text(message);
    __mivo_check_message = reinterpret_cast<uintptr_t>(text);

    const uint32_t depth = crash_depth;
    crash_depth = depth + 1;
    if(depth == 0) {
        // A thread holding the log lock had its line broken off: end it first.
        if(mivo_log_enter_crash_output()) mivo_log_puts("\r\n");
        print_report(text, in_isr);
        mivo_crash_handler();
        mivo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
        mivo_log_puts("\033[0m\r\n");
        mivo_hal_debug_enable();
    } else if(depth == 1) {
        mivo_log_puts("\r\n[CRASH] in crash report: ");
        mivo_log_puts(text);
        mivo_log_puts("\r\n");
    }
    halt(debugger);
}

// A failed kernel assertion.
extern "C" void vAssertCalled(const char* file, int line) {
    (void)file;
    (void)line;
    mivo_crash("FreeRTOS Assert");
}
