// The standard library's abort (and with it the run time's terminate path)
// ends in the crash report.
#include "mivo/core/check.h"

#include <cstdlib>

extern "C" void abort(void) noexcept {
    mivo_crash("AbortHandler");
}
