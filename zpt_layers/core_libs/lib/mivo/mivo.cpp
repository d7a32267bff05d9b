/*
 * Start-up entry points: mivo_init and mivo_run both demand thread context before the scheduler
 * starts. mivo_background only runs the thread scrub.
 */
#include "mivo/mivo.h"

#include "mivo/core/log.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"

#include <FreeRTOS.h>
#include <task.h>

namespace {

void check_start_context() {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

} // namespace

void mivo_init() {
    check_start_context();
    mivo_thread_init();
    mivo_log_init();
    mivo_record_init();
}

void mivo_run() {
    check_start_context();
    vTaskStartScheduler();
}

void mivo_background() {
    mivo_thread_scrub();
}
