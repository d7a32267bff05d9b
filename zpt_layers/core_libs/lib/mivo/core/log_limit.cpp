/*
 * Rate-limits repeated log lines. Each MivoLogLimit counts occurrences under the kernel lock and
 * lets the first through, then one per kIntervalMs. mivo_log_print_limited formats the caller's
 * text, appends the running count and hands the result to mivo_log_print_format as one string.
 */
#include "mivo/core/log_limit.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/mivo_string.h"

#include <cstdarg>

namespace {

constexpr uint32_t kIntervalMs = 1000;

} // namespace

bool mivo_log_limit_take(MivoLogLimit* limit, uint32_t* count) {
    mivo_check(limit);
    const uint32_t now = mivo_get_tick();
    // Kinds are shared by threads (the link's and a service's).
    const int32_t lock = mivo_kernel_lock();
    limit->count++;
    // Unsigned subtraction survives tick wraparound: last_tick 0xFFFFFF00 and now 0x100 give
    // 0x200.
    const bool pass = !limit->printed || now - limit->last_tick >= mivo_ms_to_ticks(kIntervalMs);
    if(pass) {
        limit->printed = true;
        limit->last_tick = now;
    }
    if(count) *count = limit->count;
    mivo_kernel_restore_lock(lock);
    return pass;
}

void mivo_log_print_limited(MivoLogLimit* limit, MivoLogLevel level, const char* tag, const char* format, ...) {
    uint32_t count = 0;
    if(!mivo_log_limit_take(limit, &count)) return;
    MivoString* text = mivo_string_alloc();
    va_list args;
    va_start(args, format);
    mivo_string_vprintf(text, format, args);
    va_end(args);
    // The first line let through has count 1 and gets no suffix.
    if(count > 1) mivo_string_cat_printf(text, " (%lu so far)", static_cast<unsigned long>(count));
    mivo_log_print_format(level, tag, "%s", mivo_string_get_cstr(text));
    mivo_string_free(text);
}
