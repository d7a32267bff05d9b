#include "firmware_applications_k37/applications.h"
#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"
#include "mivo_hal_init.h"
#include "mivo_hal_serial_control.h"

int32_t init_task(void* context) {
    (void)context;
    mivo_hal_init();
    // From here on log lines go out on the low-power UART; nothing before
    // this point reaches any output.
    mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUlpuart, 230400);
    talvrin_init_services();
    // "Init" becomes the reaper of every stopping thread.
    mivo_background();
}

int main() {
    mivo_init();
    mivo_log_set_level(MivoLogLevelDebug);
    mivo_hal_init_early();

    MivoThread* init = mivo_thread_alloc_ex("Init", 1024, init_task, nullptr);
    mivo_thread_start(init);

    mivo_run();
    mivo_crash("Kernel is Dead");
}
