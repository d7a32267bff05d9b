/*
 * Keeps a level filter, a recursive mutex and a newest-first linked list of output handlers, and
 * hands every byte written to each registered handler. A formatted line passes the level check and
 * takes the mutex. It then writes a tick, colour, letter and tag prefix, the caller's text and a
 * CRLF through mivo_log_puts into mivo_log_tx, which passes them to the handlers. mivo_log_init
 * must run before handlers are added or lines are printed, since it allocates the mutex.
 */
#include "mivo/core/log.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"
#include "mivo/core/mutex.h"

#include <cmsis_sim.h>

#include <cstdarg>
#include <cstring>

// Both level conversions below search these rows in order; each string pairs with exactly one
// level.
const MivoLogLevelDescription MIVO_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", MivoLogLevelDefault},
    {"none", MivoLogLevelNone},
    {"error", MivoLogLevelError},
    {"warn", MivoLogLevelWarn},
    {"info", MivoLogLevelInfo},
    {"debug", MivoLogLevelDebug},
    {"trace", MivoLogLevelTrace},
};

namespace {

struct HandlerNode {
    MivoLogHandler handler;
    HandlerNode* next;
};

struct MivoLogParams {
    volatile MivoLogLevel log_level;
    MivoMutex* mutex;
    HandlerNode* tx_handlers; // most recently added first
    // Once mivo_log_enter_crash_output sets it, nothing here clears it, and from then on
    // mivo_log_tx calls the handlers without looking at the mutex.
    volatile bool crash_output;
};

MivoLogParams mivo_log_params;

struct LevelDecoration {
    const char* letter;
    const char* colour;
};

// Levels outside Error..Trace, Default and None among them, get a blank letter and the reset
// sequence as their colour.
LevelDecoration decoration(MivoLogLevel level) {
    switch(level) {
    case MivoLogLevelError: return {"E", "\033[0;31m"};
    case MivoLogLevelWarn: return {"W", "\033[0;33m"};
    case MivoLogLevelInfo: return {"I", "\033[0;32m"};
    case MivoLogLevelDebug: return {"D", "\033[0;34m"};
    case MivoLogLevelTrace: return {"T", "\033[0;35m"};
    default: return {" ", "\033[0m"};
    }
}

// Both fields must match, so one callback can be registered once per distinct context.
bool same(const MivoLogHandler& a, const MivoLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

// Takes no lock itself; each caller decides whether the mutex is held.
void call_handlers(const uint8_t* data, size_t size) {
    for(HandlerNode* node = mivo_log_params.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

} // namespace

void mivo_log_init() {
    mivo_log_params.log_level = MivoLogLevelInfo;
    mivo_log_params.mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    mivo_log_params.tx_handlers = nullptr;
    mivo_log_params.crash_output = false;
}

bool mivo_log_add_handler(MivoLogHandler handler) {
    mivo_check(handler.callback);
    MivoMutexLock lock(mivo_log_params.mutex);
    // A duplicate callback/context pair is refused with false and leaves the list unchanged.
    for(HandlerNode* node = mivo_log_params.tx_handlers; node; node = node->next) {
        if(same(node->handler, handler)) return false;
    }
    auto* node = static_cast<HandlerNode*>(mivo_malloc(sizeof(HandlerNode)));
    node->handler = handler;
    node->next = mivo_log_params.tx_handlers;
    mivo_log_params.tx_handlers = node;
    return true;
}

bool mivo_log_remove_handler(MivoLogHandler handler) {
    MivoMutexLock lock(mivo_log_params.mutex);
    bool removed = false;
    // link addresses the pointer that leads to the current node, so unlinking the head and
    // unlinking an inner node are the same assignment.
    HandlerNode** link = &mivo_log_params.tx_handlers;
    while(*link) {
        HandlerNode* node = *link;
        if(same(node->handler, handler)) {
            *link = node->next;
            mivo_free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    return removed;
}

void mivo_log_tx(const uint8_t* data, size_t size) {
    if(mivo_log_params.crash_output) {
        call_handlers(data, size);
        return;
    }
    // From an interrupt or with interrupts masked the mutex cannot be waited on. The bytes go out
    // unlocked when no thread owns it, and are dropped when one does.
    if(mivo_kernel_is_irq_or_masked()) {
        if(mivo_mutex_get_owner(mivo_log_params.mutex) != nullptr) return;
        call_handlers(data, size);
        return;
    }
    // The mutex is recursive, so mivo_log_print_format, which already holds it, reaches here
    // through mivo_log_puts without deadlock.
    MivoMutexLock lock(mivo_log_params.mutex);
    call_handlers(data, size);
}

void mivo_log_puts(const char* data) {
    mivo_check(data);
    mivo_log_tx(reinterpret_cast<const uint8_t*>(data), strlen(data));
}

void mivo_log_putu32(uint32_t value) {
    // Ten digits hold 4294967295, plus the terminator; digits fill from the end, e.g. 305 puts
    // '5','0','3' at 9, 8, 7 and prints from 7; 0 still prints "0".
    char buffer[11];
    size_t pos = sizeof(buffer) - 1;
    buffer[pos] = '\0';
    do {
        buffer[--pos] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while(value);
    mivo_log_puts(&buffer[pos]);
}

void mivo_log_puthex32(uint32_t value) {
    // No prefix and no padding: 0x1F0 prints "1f0".
    char buffer[11];
    size_t pos = sizeof(buffer) - 1;
    buffer[pos] = '\0';
    do {
        buffer[--pos] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while(value);
    mivo_log_puts(&buffer[pos]);
}

void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...) {
    // Default always passes; otherwise higher values are more verbose, so with the level at Info
    // (4) a Debug (5) line is dropped.
    if(level > mivo_log_params.log_level && level != MivoLogLevelDefault) return;

    // Thread code with interrupts masked must not wait for the lock (it would
    // block with the kernel unable to switch): like raw output there, the
    // line goes out unlocked when nobody holds the lock and is dropped when
    // someone does. The heap string rules interrupts out altogether.
    const bool masked = mivo_kernel_is_irq_or_masked();
    if(masked) {
        if(__get_IPSR() != 0) return;
        if(mivo_mutex_get_owner(mivo_log_params.mutex) != nullptr) return;
    } else {
        // Before the kernel runs the wait is 0, so acquisition never blocks; any status other than
        // Ok drops the line.
        const uint32_t wait = mivo_kernel_is_running() ? uint32_t{MivoWaitForever} : 0u;
        if(mivo_mutex_acquire(mivo_log_params.mutex, wait) != MivoStatusOk) return;
    }

    const LevelDecoration deco = decoration(level);
    MivoString* string = mivo_string_alloc();
    // For example, tick 1234 at Warn with tag "net" gives "1234 ", the yellow code, "[W][net] "
    // and then the reset code.
    mivo_string_printf(
        string,
        "%lu %s[%s][%s] \033[0m",
        static_cast<unsigned long>(mivo_get_tick()),
        deco.colour,
        deco.letter,
        tag);
    mivo_log_puts(mivo_string_get_cstr(string));

    // The same string is reused for the body, so the line needs only one allocation.
    mivo_string_reset(string);
    va_list args;
    va_start(args, format);
    mivo_string_vprintf(string, format, args);
    va_end(args);
    mivo_log_puts(mivo_string_get_cstr(string));

    mivo_string_free(string);
    // On the locked path, holding the mutex through all three writes keeps one thread's prefix,
    // body and CRLF together.
    mivo_log_puts("\r\n");

    // Only the unmasked path acquired the mutex, so only it releases.
    if(!masked) mivo_mutex_release(mivo_log_params.mutex);
}

void mivo_log_set_level(MivoLogLevel level) {
    mivo_check(level <= MivoLogLevelTrace);
    // Default is stored as Info, so mivo_log_get_level never returns Default after this call.
    mivo_log_params.log_level = level == MivoLogLevelDefault ? MivoLogLevelInfo : level;
}

MivoLogLevel mivo_log_get_level() {
    return mivo_log_params.log_level;
}

// For a level not in the table this returns false and leaves *str untouched.
bool mivo_log_level_to_string(MivoLogLevel level, const char** str) {
    for(const auto& row : MIVO_LOG_LEVEL_DESCRIPTIONS) {
        if(row.level == level) {
            *str = row.str;
            return true;
        }
    }
    return false;
}

bool mivo_log_level_from_string(const char* str, MivoLogLevel* level) {
    for(const auto& row : MIVO_LOG_LEVEL_DESCRIPTIONS) {
        // Matching is exact and case-sensitive: "Info" is not found.
        if(strcmp(row.str, str) == 0) {
            *level = row.level;
            return true;
        }
    }
    return false;
}

bool mivo_log_enter_crash_output() {
    // A null mutex means mivo_log_init has not run, and counts as not held.
    const bool held =
        mivo_log_params.mutex != nullptr && mivo_mutex_get_owner(mivo_log_params.mutex) != nullptr;
    mivo_log_params.crash_output = true;
    return held;
}
