// The stack's memory and log functions for a fuzz target built from a few
// of the stack's sources: included once, in the target's own source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace chip {
namespace Platform {
void* MemoryAlloc(size_t size) { return malloc(size ? size : 1); }
void MemoryFree(void* p) { free(p); }
} // namespace Platform
namespace Logging {
void Log(uint8_t, uint8_t, const char*, ...) {}
} // namespace Logging
} // namespace chip
