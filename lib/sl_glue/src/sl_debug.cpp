// Hooks the vendor SDKs and the C library end in.

#include "mivo/core/check.h"

#include <cstddef>

extern "C" {

// The SDKs' assertion hook: file and line are not reported.
[[noreturn]] void assertEFM(const char* file, int line) {
    (void)file;
    (void)line;
    mivo_crash("AssertEFM");
}

// The C library's descriptor write. All firmware output is routed per thread,
// so reaching this is a fault.
[[noreturn]] long __wrap__write_r(void* reent, int fd, const void* buffer, size_t count) {
    (void)reent;
    (void)fd;
    (void)buffer;
    (void)count;
    mivo_crash("write_r()");
}

} // extern "C"
