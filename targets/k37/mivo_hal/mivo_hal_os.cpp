/*
 * Logs start-up and hands each SysTick to FreeRTOS once its scheduler has started.
 */
#include "mivo_hal_os.h"

#include "mivo/core/log.h"

#include <FreeRTOS.h>
#include <task.h>

void mivo_hal_os_init() {
    mivo_log_print_format(MivoLogLevelInfo, "MivoHalOs", "Init OK");
}

void mivo_hal_os_tick() {
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return;
    xPortSysTickHandler();
}
