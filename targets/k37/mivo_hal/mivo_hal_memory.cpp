#include "mivo_hal_memory.h"

#include "mivo/core/check.h"

namespace {

// Stands in for the linker's heap section.
constexpr size_t kHeapSectionBytes = 142240;

alignas(8) uint8_t heap_section[kHeapSectionBytes];

const MivoHalMemoryRegion heap_region_0 = {heap_section, sizeof(heap_section)};

} // namespace

void mivo_hal_memory_init() {}

// This board has no pool: everything comes from the heap.
void* mivo_hal_memory_alloc(size_t) {
    return nullptr;
}

size_t mivo_hal_memory_get_free() {
    return 0;
}

size_t mivo_hal_memory_max_pool_block() {
    return 0;
}

const MivoHalMemoryRegion* mivo_hal_memory_get_region(uint32_t index) {
    mivo_check(index == 0);
    // Addresses are 32 bits wide on this board (a program built
    // position-independent would put the section above 4 GiB).
    mivo_check(reinterpret_cast<uintptr_t>(heap_section) + sizeof(heap_section) <= 0xFFFFFFFFu);
    return &heap_region_0;
}

MivoHalMemoryHeapTrackMode mivo_hal_memory_get_heap_track_mode() {
    return MivoHalMemoryHeapTrackModeNone;
}
