#pragma once
// Memory the board hands to the core runtime: the heap region and the
// optional pool for objects that are never freed.

#include <cstddef>
#include <cstdint>

struct MivoHalMemoryRegion {
    void* start;
    size_t size_bytes;
};

// Which threads trace their heap use.
enum MivoHalMemoryHeapTrackMode : uint8_t {
    MivoHalMemoryHeapTrackModeNone = 0,
    MivoHalMemoryHeapTrackModeMain = 1,
    MivoHalMemoryHeapTrackModeTree = 2,
    MivoHalMemoryHeapTrackModeAll = 3,
};

void mivo_hal_memory_init();

// Pool allocation; NULL when the board has no pool or it is exhausted.
void* mivo_hal_memory_alloc(size_t size);
size_t mivo_hal_memory_get_free();
size_t mivo_hal_memory_max_pool_block();

// Heap region by index; an index the board does not have is a failed check.
const MivoHalMemoryRegion* mivo_hal_memory_get_region(uint32_t index);

MivoHalMemoryHeapTrackMode mivo_hal_memory_get_heap_track_mode();
