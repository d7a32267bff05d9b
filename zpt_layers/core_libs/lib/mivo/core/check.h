#pragma once
// Check, assert and crash: a broken invariant stops the system with a crash report.

#include <cstdint>

// Message word: 0 "Fatal Error", 1 "mivo_assert failed", 2 "mivo_check failed",
// anything else the address of the message text.
[[noreturn]] void __mivo_crash_implementation(uintptr_t message);

constexpr uintptr_t __mivo_crash_message() { return 0; }
inline uintptr_t __mivo_crash_message(const char* message) {
    return reinterpret_cast<uintptr_t>(message);
}

#define mivo_crash(...) __mivo_crash_implementation(__mivo_crash_message(__VA_ARGS__))
#define mivo_assert(condition)                                                   \
    do {                                                                         \
        if(!(condition)) __mivo_crash_implementation(1);                         \
    } while(0)
#define mivo_check(condition)                                                    \
    do {                                                                         \
        if(!(condition)) __mivo_crash_implementation(2);                         \
    } while(0)

// Extra output at the end of a crash report; replaceable.
void mivo_crash_handler();
