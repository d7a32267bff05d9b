// The stack's allocator, the platform's own: the core heap. A request of
// zero bytes gets a block of its own.
#include <lib/support/CHIPMem.h>

#include "mivo/core/memmgr.h"

namespace chip::Platform {

CHIP_ERROR MemoryInit(void*, size_t) { return CHIP_NO_ERROR; }
void MemoryShutdown() {}
void* MemoryAlloc(size_t size) { return mivo_malloc(size == 0 ? 1 : size); }
void* MemoryCalloc(size_t num, size_t size) { return mivo_calloc(num == 0 ? 1 : num, size == 0 ? 1 : size); }
void* MemoryRealloc(void* p, size_t size) { return mivo_realloc(p, size == 0 ? 1 : size); }
void MemoryFree(void* p) {
    if(p) mivo_free(p);
}

} // namespace chip::Platform
