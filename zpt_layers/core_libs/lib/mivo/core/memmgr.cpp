// The C library's allocation entry points and the pool, over the heap.

#include "mivo/core/memmgr.h"

#include "mivo/core/check.h"
#include "mivo_hal_memory.h"

#include <cstring>

extern "C" void* mivo_malloc(size_t size) {
    return pvPortMalloc(size);
}

extern "C" void mivo_free(void* ptr) {
    vPortFree(ptr);
}

extern "C" void* mivo_calloc(size_t count, size_t size) {
    size_t bytes = 0;
    // A product that does not fit must not become a small block: any size
    // from bit 31 up is refused as out of memory.
    if(__builtin_mul_overflow(count, size, &bytes)) bytes = SIZE_MAX;
    return pvPortMalloc(bytes);
}

extern "C" char* mivo_strdup(const char* s) {
    mivo_check(s != nullptr);
    const size_t size = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(pvPortMalloc(size));
    std::memcpy(copy, s, size);
    return copy;
}

extern "C" void* __wrap__malloc_r(void*, size_t size) {
    return pvPortMalloc(size);
}

extern "C" void __wrap__free_r(void*, void* ptr) {
    vPortFree(ptr);
}

size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

size_t memmgr_get_total_heap(void) {
    return xPortGetTotalHeapSize();
}

size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

void* memmgr_alloc_from_pool(size_t size) {
    void* block = mivo_hal_memory_alloc(size);
    return block != nullptr ? block : pvPortMalloc(size);
}

size_t memmgr_pool_get_free(void) {
    return mivo_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return mivo_hal_memory_max_pool_block();
}
