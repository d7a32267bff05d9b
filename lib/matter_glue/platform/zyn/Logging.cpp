// The stack's log bridge: every line of the stack reaches the core log under
// "Matter", its text behind a backspace and the module's short name.
#include <lib/support/logging/CHIPLogging.h>

#include "mivo/core/log.h"
#include "mivo/core/mivo_string.h"

namespace chip::Logging::Platform {

void LogV(const char* module, uint8_t category, const char* msg, va_list v) {
    MivoString* line = mivo_string_alloc();
    mivo_string_printf(line, "\b[%s] ", module);
    mivo_string_cat_vprintf(line, msg, v);
    const MivoLogLevel level = category == kLogCategory_Error    ? MivoLogLevelError
                               : category == kLogCategory_Detail ? MivoLogLevelDebug
                                                                 : MivoLogLevelInfo;
    mivo_log_print_format(level, "Matter", "%s", mivo_string_get_cstr(line));
    mivo_string_free(line);
}

} // namespace chip::Logging::Platform
