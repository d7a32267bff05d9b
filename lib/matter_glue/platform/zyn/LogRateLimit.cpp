// The stack's log rate limit on the core's: the first line of a kind, then at
// most one a second. The stack's state is the core's counter, mapped under the
// kernel lock the core's own count takes (kinds are shared by threads).
#include <lib/support/logging/CHIPLogging.h>

#include "mivo/core/kernel.h"
#include "mivo/core/log_limit.h"

namespace chip::Logging::Platform {

bool LogRateLimitTake(RateLimit& limit, uint32_t& count) {
    const int32_t lock = mivo_kernel_lock();
    MivoLogLimit core{limit.count, limit.lastTick, limit.printed};
    const bool pass = mivo_log_limit_take(&core, &count);
    limit = {core.count, core.last_tick, core.printed};
    mivo_kernel_restore_lock(lock);
    return pass;
}

} // namespace chip::Logging::Platform
