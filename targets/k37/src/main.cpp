#include "mivo/mivo.h"
#include "mivo/core/log.h"
#include "mivo/core/thread.h"

#include <sim_console.h>

namespace {

constexpr const char* kTag = "Init";

// Stand-in sink for the log until the board's serial ports carry it.
void console_log_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    sim_console_write(reinterpret_cast<const char*>(data), size);
}

int32_t init_task(void* context) {
    (void)context;
    mivo_log_add_handler({console_log_handler, nullptr});
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Core runtime up");
    mivo_background();
}

} // namespace

int main() {
    mivo_init();
    mivo_log_set_level(MivoLogLevelDebug);

    MivoThread* init = mivo_thread_alloc_ex("Init", 1024, init_task, nullptr);
    mivo_thread_start(init);

    mivo_run();
    mivo_crash("Kernel is Dead");
}
