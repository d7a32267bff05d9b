// lwIP's system port and the core heap for a test that runs the stack on one
// host thread without the core runtime: no locking is needed, and the clock
// stands still.
#include "deps_stubs.h"

#include "lwip/sys.h"
#include "mivo/core/memmgr.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {
HeapStubCounters heap_counters{};
std::set<void*>& live_blocks() {
    static std::set<void*> blocks;
    return blocks;
}
int protect_depth = 0;

void* track(void* block) {
    if(block == nullptr) return nullptr;
    heap_counters.allocations++;
    heap_counters.outstanding++;
    live_blocks().insert(block);
    return block;
}
} // namespace

HeapStubCounters heap_stub_counters() {
    return heap_counters;
}

extern "C" {

void* mivo_malloc(size_t size) {
    return track(std::malloc(size));
}

void* mivo_calloc(size_t count, size_t size) {
    return track(std::calloc(count, size));
}

void mivo_free(void* ptr) {
    if(ptr == nullptr) return;
    if(live_blocks().erase(ptr) != 1) {
        std::fprintf(stderr, "heap stub: free of a block it did not hand out\n");
        std::abort();
    }
    heap_counters.outstanding--;
    std::free(ptr);
}

void sys_init(void) {}

u32_t sys_now(void) {
    return 0;
}

sys_prot_t sys_arch_protect(void) {
    protect_depth++;
    return 1;
}

void sys_arch_unprotect(sys_prot_t) {
    if(--protect_depth < 0) {
        std::fprintf(stderr, "lwIP port stub: unprotect without protect\n");
        std::abort();
    }
}

void sys_arch_assert(const char* message) {
    std::fprintf(stderr, "lwIP assertion failed: %s\n", message);
    std::abort();
}

} // extern "C"
