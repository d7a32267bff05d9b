#pragma once
// Compiler and C-library glue for lwIP.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stops the system with lwIP's assertion text as the crash message (lwip_glue).
__attribute__((noreturn)) void sys_arch_assert(const char* message);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_ASSERT(message) sys_arch_assert(message)

// Only reached with LWIP_DEBUG; printf is the thread-routed output.
#define LWIP_PLATFORM_DIAG(x)                                                    \
    do {                                                                         \
        printf x;                                                                \
    } while(0)

// Timer jitter and ephemeral ports only: nothing secret depends on it, and a
// seeded C-library generator keeps simulated runs repeatable.
#define LWIP_RAND() ((u32_t)rand())
