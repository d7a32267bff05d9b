#pragma once
// The core heap: the firmware's one source of dynamic memory.
//
// First fit over an address-ordered free list, zero-filled on allocation and
// on free, usable from threads only. Allocation never returns NULL: a request
// that cannot be met stops the system.

#include <stddef.h>
#include <stdint.h>

// The thread handle: the address of the thread object.
typedef struct MivoThread* MivoThreadId;

// memmgr_heap_get_thread_memory of a thread that is not traced.
#define MEMMGR_HEAP_THREAD_NOT_TRACED ((size_t)0xFFFFFFFFu)

#ifdef __cplusplus
extern "C" {
#endif

// The C library's allocation entry points. On the host they carry the mivo_
// prefix so that the process-wide allocator stays the host's.
void* mivo_malloc(size_t size);
void mivo_free(void* ptr);
void* mivo_calloc(size_t count, size_t size);
void* mivo_realloc(void* ptr, size_t size);
char* mivo_strdup(const char* s);

// The C library's reentrant entry points, reached by symbol wrapping; the
// reentrancy record is not used.
void* __wrap__malloc_r(void* reent, size_t size);
void __wrap__free_r(void* reent, void* ptr);

// Port hooks of the RTOS kernel.
void* pvPortMalloc(size_t size);
void vPortFree(void* ptr);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);
size_t xPortGetTotalHeapSize(void);

// Figures; all read 0 until the first allocation has set the heap up.
size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
// Size, header included, of the largest free block; 0 when there is none.
size_t memmgr_heap_get_max_free_block(void);

// Prints "A <header address> S <size>" per free block on the caller's
// standard output.
void memmgr_heap_printf_free_blocks(void);

// Memory that is never freed: from the board's pool, else from the heap.
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

// Per-thread accounting of blocks a thread allocated and has not freed.
void memmgr_heap_enable_thread_trace(MivoThreadId thread_id);
void memmgr_heap_disable_thread_trace(MivoThreadId thread_id);
size_t memmgr_heap_get_thread_memory(MivoThreadId thread_id);

// TEST ONLY: forget the heap, wipe its region and start over uninitialised,
// as after a reset. Firmware state otherwise lives as long as the process;
// never call this from firmware code or while the scheduler runs.
void memmgr_heap_reset_for_test(void);

#ifdef __cplusplus
}

#include <cstddef>

// A standard allocator over the core heap, for C++ containers in firmware code.
template<class T>
struct MivoAllocator {
    using value_type = T;

    MivoAllocator() noexcept = default;
    template<class U>
    MivoAllocator(const MivoAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        static_assert(alignof(T) <= 8, "the heap aligns blocks to 8 bytes");
        size_t bytes = 0;
        // A product that does not fit is refused like any size from bit 31 up.
        if(__builtin_mul_overflow(n, sizeof(T), &bytes)) bytes = SIZE_MAX;
        // The heap refuses 0 bytes; a container may still ask for none.
        return static_cast<T*>(mivo_malloc(bytes == 0 ? 1 : bytes));
    }

    void deallocate(T* p, size_t) noexcept { mivo_free(p); }

    template<class U>
    bool operator==(const MivoAllocator<U>&) const noexcept {
        return true;
    }
};
#endif
