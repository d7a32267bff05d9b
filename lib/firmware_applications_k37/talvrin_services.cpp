/*
 * Starts every service in the TALVRIN_SERVICES table as its own thread, tagged with the row's
 * application id before it starts. It then runs each hook in TALVRIN_ON_SYSTEM_START in table
 * order.
 */
#include "firmware_applications_k37/applications.h"

#include "mivo/core/log.h"

namespace {

constexpr const char* kTag = "SvcStartup";

} // namespace

// Services wait on each other's records, so rows start without waiting.
void talvrin_init_services() {
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Starting %d services", static_cast<int>(TALVRIN_SERVICES_COUNT));
    for(size_t i = 0; i < TALVRIN_SERVICES_COUNT; i++) {
        const TalvrinInternalApplication& row = TALVRIN_SERVICES[i];
        mivo_log_print_format(MivoLogLevelDebug, kTag, "Starting service %s", row.name);
        MivoThread* thread = mivo_thread_alloc_service(row.name, row.stack_size, row.app, nullptr);
        mivo_thread_set_appid(thread, row.appid);
        mivo_thread_start(thread);
    }

    mivo_log_print_format(
        MivoLogLevelInfo, kTag, "Running %d startup hooks", static_cast<int>(TALVRIN_ON_SYSTEM_START_COUNT));
    // Hooks run once every service thread has been started, not once those threads have finished
    // their own start-up.
    for(size_t i = 0; i < TALVRIN_ON_SYSTEM_START_COUNT; i++) TALVRIN_ON_SYSTEM_START[i]();
}
