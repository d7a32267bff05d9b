// The stack's allocator. The platform supplies it (its own memory
// management), as it does its log.
#pragma once

#include <lib/core/CHIPError.h>

#include <cstddef>

namespace chip::Platform {

CHIP_ERROR MemoryInit(void* buf = nullptr, size_t bufSize = 0);
void MemoryShutdown();
void* MemoryAlloc(size_t size);
void* MemoryCalloc(size_t num, size_t size);
void* MemoryRealloc(void* p, size_t size);
void MemoryFree(void* p);

// Class-scope new and delete for stack objects, so that no object of the
// stack reaches the host allocator.
struct HeapObject {
    static void* operator new(size_t size) { return MemoryAlloc(size); }
    static void operator delete(void* p) { MemoryFree(p); }
};

} // namespace chip::Platform
