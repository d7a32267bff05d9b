/*
 * Declares the stack's allocator. A type that derives from HeapObject has its new and delete
 * routed through MemoryAlloc and MemoryFree.
 */
#pragma once
// Stop-gap: the stack's allocator.
#include <lib/core/CHIPError.h>

#include <cstddef>

namespace chip::Platform {

void* MemoryAlloc(size_t size);
void* MemoryCalloc(size_t num, size_t size);
void MemoryFree(void* p);

struct HeapObject {
    static void* operator new(size_t size) { return MemoryAlloc(size); }
    static void operator delete(void* p) { MemoryFree(p); }
};

} // namespace chip::Platform
