// The heap proper: block list, allocation, free, figures, listing and the
// per-thread trace. Everything that touches the list runs with the scheduler
// suspended; interrupts are refused because suspension does not stop them.

#include "mivo/core/memmgr.h"

#include "mivo/core/check.h"
#include "mivo/core/thread.h"
#include "mivo_hal_memory.h"

#include <FreeRTOS.h>
#include <task.h>
#include <cmsis_sim.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <unordered_map>

namespace {

// The next-free link is an offset, so the header is 8 bytes on every word
// size and the figures are the same on the host as on the chip.
struct BlockLink_t {
    uint32_t pxNextFreeBlock; // link to the next free block in address order; 0 = none
    uint32_t xBlockSize;      // whole block, header included; top bit while allocated
};
static_assert(sizeof(BlockLink_t) == 8);

constexpr size_t kByteAlignment = 8;
constexpr size_t kByteAlignmentMask = kByteAlignment - 1;
constexpr size_t kHeapStructSize = sizeof(BlockLink_t);
// A block is cut only when more than this would be left over.
constexpr size_t kMinimumBlockSize = kHeapStructSize * 2;
// Sizes with any bit from 31 up cannot be a block size.
constexpr size_t kTooLargeMask = ~static_cast<size_t>(0x7FFFFFFFu);

// Heap state. The three figures are single words read without a lock.
const MivoHalMemoryRegion* heap_region;
BlockLink_t xStart;
BlockLink_t* pxEnd;
uintptr_t heap_base; // aligned start: links count from 8 bytes below it
size_t xFreeBytesRemaining;
size_t xMinimumEverFreeBytesRemaining;
uint32_t xBlockAllocatedBit;

// The trace dictionaries draw from this heap; the depth keeps their own
// allocations out of the records.
using MemmgrHeapAllocDict_t = std::unordered_map<uintptr_t, uint32_t, std::hash<uintptr_t>,
    std::equal_to<uintptr_t>, MivoAllocator<std::pair<const uintptr_t, uint32_t>>>;
using MemmgrHeapThreadDict_t =
    std::unordered_map<uintptr_t, MemmgrHeapAllocDict_t, std::hash<uintptr_t>,
        std::equal_to<uintptr_t>,
        MivoAllocator<std::pair<const uintptr_t, MemmgrHeapAllocDict_t>>>;

// Built in place at heap set-up and never destroyed: its nodes live in the
// heap, which outlives everything.
alignas(MemmgrHeapThreadDict_t) unsigned char thread_dict_storage[sizeof(MemmgrHeapThreadDict_t)];
MemmgrHeapThreadDict_t* memmgr_heap_thread_dict;
int memmgr_heap_thread_trace_depth;

uintptr_t address_of(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

BlockLink_t* block_at(uintptr_t address) {
    return reinterpret_cast<BlockLink_t*>(address);
}

uint32_t link_to(const BlockLink_t* block) {
    return static_cast<uint32_t>(address_of(block) - heap_base + kHeapStructSize);
}

BlockLink_t* link_from(uint32_t link) {
    return link == 0 ? nullptr : block_at(heap_base + link - kHeapStructSize);
}

BlockLink_t* next_of(const BlockLink_t* block) {
    return link_from(block->pxNextFreeBlock);
}

BlockLink_t* header_of(void* payload) {
    return block_at(address_of(payload) - kHeapStructSize);
}

void* payload_of(BlockLink_t* block) {
    return reinterpret_cast<uint8_t*>(block) + kHeapStructSize;
}

// The heap's lock: the scheduler suspended for one scope. Nests.
struct SchedulerSuspension {
    SchedulerSuspension() { vTaskSuspendAll(); }
    ~SchedulerSuspension() { (void)xTaskResumeAll(); }
    SchedulerSuspension(const SchedulerSuspension&) = delete;
    SchedulerSuspension& operator=(const SchedulerSuspension&) = delete;
};

// Keeps the trace hooks quiet for one scope.
struct TraceDepth {
    TraceDepth() { memmgr_heap_thread_trace_depth++; }
    ~TraceDepth() { memmgr_heap_thread_trace_depth--; }
    TraceDepth(const TraceDepth&) = delete;
    TraceDepth& operator=(const TraceDepth&) = delete;
};

void check_thread_context() {
    if(__get_IPSR() != 0) mivo_crash("memmgt in ISR");
}

void memmgr_heap_init_trace() {
    memmgr_heap_thread_dict = new(thread_dict_storage) MemmgrHeapThreadDict_t();
    memmgr_heap_thread_trace_depth = 0;
}

void prvHeapInit() {
    heap_region = mivo_hal_memory_get_region(0);
    mivo_check(heap_region != nullptr);

    const uintptr_t start = address_of(heap_region->start);
    const uintptr_t aligned = (start + kByteAlignmentMask) & ~static_cast<uintptr_t>(kByteAlignmentMask);
    mivo_check(heap_region->size_bytes > aligned - start);
    const size_t usable = heap_region->size_bytes - (aligned - start);
    // Block sizes and links are 32-bit with the top bit taken.
    mivo_check(usable > kHeapStructSize * 2 && (usable & kTooLargeMask) == 0);
    heap_base = aligned;

    const uintptr_t end =
        (aligned + usable - kHeapStructSize) & ~static_cast<uintptr_t>(kByteAlignmentMask);
    pxEnd = block_at(end);
    pxEnd->xBlockSize = 0;
    pxEnd->pxNextFreeBlock = 0;

    BlockLink_t* first = block_at(aligned);
    first->xBlockSize = static_cast<uint32_t>(end - aligned);
    first->pxNextFreeBlock = link_to(pxEnd);

    xStart.pxNextFreeBlock = link_to(first);
    xStart.xBlockSize = 0;

    xFreeBytesRemaining = first->xBlockSize;
    xMinimumEverFreeBytesRemaining = first->xBlockSize;
    xBlockAllocatedBit = 0x80000000u;
}

void heap_init_if_needed() {
    if(pxEnd == nullptr) {
        prvHeapInit();
        memmgr_heap_init_trace();
    }
}

// Inserts in address order, merging with the neighbours in memory. The header
// of an absorbed block is wiped, so a free block reads as zeros apart from
// its own header.
void prvInsertBlockIntoFreeList(BlockLink_t* block) {
    BlockLink_t* iterator = &xStart;
    while(address_of(next_of(iterator)) < address_of(block)) iterator = next_of(iterator);

    if(iterator != &xStart &&
       address_of(iterator) + iterator->xBlockSize == address_of(block)) {
        iterator->xBlockSize += block->xBlockSize;
        std::memset(block, 0, kHeapStructSize);
        block = iterator;
    }

    BlockLink_t* following = next_of(iterator);
    if(address_of(block) + block->xBlockSize == address_of(following) && following != pxEnd) {
        block->xBlockSize += following->xBlockSize;
        block->pxNextFreeBlock = following->pxNextFreeBlock;
        std::memset(following, 0, kHeapStructSize);
    } else {
        block->pxNextFreeBlock = iterator->pxNextFreeBlock;
    }

    if(iterator != block) iterator->pxNextFreeBlock = link_to(block);
}

bool trace_active_thread(uintptr_t* thread) {
    if(memmgr_heap_thread_trace_depth != 0) return false;
    // None before the scheduler starts.
    MivoThreadId current = mivo_thread_get_current_id();
    if(current == nullptr) return false;
    *thread = address_of(current);
    return true;
}

void traceMALLOC(void* ptr, size_t size) {
    uintptr_t thread = 0;
    if(ptr == nullptr || !trace_active_thread(&thread)) return;
    TraceDepth depth;
    auto traced = memmgr_heap_thread_dict->find(thread);
    if(traced != memmgr_heap_thread_dict->end()) {
        traced->second[address_of(ptr)] = static_cast<uint32_t>(size);
    }
}

void traceFREE(void* ptr, size_t) {
    uintptr_t thread = 0;
    if(!trace_active_thread(&thread)) return;
    TraceDepth depth;
    auto traced = memmgr_heap_thread_dict->find(thread);
    if(traced != memmgr_heap_thread_dict->end()) traced->second.erase(address_of(ptr));
}

// Takes the first fitting block; NULL when nothing fits.
void* allocate_block(size_t size, size_t* wanted_size) {
    *wanted_size = 0;
    if(size == 0 || (size & kTooLargeMask) != 0) return nullptr;

    size_t wanted = size + kHeapStructSize;
    wanted = (wanted + kByteAlignmentMask) & ~kByteAlignmentMask;
    *wanted_size = wanted;
    if(wanted > xFreeBytesRemaining) return nullptr;

    BlockLink_t* previous = &xStart;
    BlockLink_t* block = next_of(previous);
    while(block->xBlockSize < wanted && block->pxNextFreeBlock != 0) {
        previous = block;
        block = next_of(block);
    }
    if(block == pxEnd) return nullptr;

    previous->pxNextFreeBlock = block->pxNextFreeBlock;
    if(block->xBlockSize - wanted > kMinimumBlockSize) {
        BlockLink_t* tail = block_at(address_of(block) + wanted);
        if((address_of(tail) & kByteAlignmentMask) != 0) mivo_crash("FreeRTOS Assert");
        tail->xBlockSize = static_cast<uint32_t>(block->xBlockSize - wanted);
        block->xBlockSize = static_cast<uint32_t>(wanted);
        prvInsertBlockIntoFreeList(tail);
    }

    xFreeBytesRemaining -= block->xBlockSize;
    if(xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
        xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
    }
    block->xBlockSize |= xBlockAllocatedBit;
    block->pxNextFreeBlock = 0;
    return payload_of(block);
}

bool block_is_allocated(const BlockLink_t* block) {
    return (block->xBlockSize & xBlockAllocatedBit) != 0 && block->pxNextFreeBlock == 0;
}

// One free block as the listing copied it: its link and size, 8 bytes.
struct FreeBlockEntry {
    uint32_t link;
    uint32_t size;
};

// Copies up to `entries.size()` free blocks lying above the block `after`
// (0: from the first); reports whether more follow.
bool snapshot_free_blocks(uint32_t after, std::span<FreeBlockEntry> entries, size_t* count) {
    SchedulerSuspension suspended;
    *count = 0;
    for(BlockLink_t* block = next_of(&xStart); block != pxEnd; block = next_of(block)) {
        if(link_to(block) <= after) continue;
        if(*count == entries.size()) return true;
        entries[(*count)++] = {link_to(block), block->xBlockSize};
    }
    return false;
}

} // namespace

extern "C" void* pvPortMalloc(size_t size) {
    check_thread_context();
    void* result = nullptr;
    {
        SchedulerSuspension suspended;
        heap_init_if_needed();
        size_t wanted = 0;
        result = allocate_block(size, &wanted);
        traceMALLOC(result, wanted);
    }
    if((address_of(result) & kByteAlignmentMask) != 0) mivo_crash("FreeRTOS Assert");
    if(result == nullptr) mivo_crash(size == 0 ? "malloc(0)" : "out of memory");
    std::memset(result, 0, size);
    return result;
}

extern "C" void vPortFree(void* ptr) {
    check_thread_context();
    if(ptr == nullptr) return;

    BlockLink_t* block = header_of(ptr);
    // Also catches a free before the first allocation: the bit is 0 then.
    if(!block_is_allocated(block)) mivo_crash("FreeRTOS Assert");
    block->xBlockSize &= ~xBlockAllocatedBit;

    SchedulerSuspension suspended;
    const uintptr_t start = address_of(heap_region->start);
    mivo_assert(address_of(ptr) >= start && address_of(ptr) < start + heap_region->size_bytes);
    mivo_assert(block->xBlockSize >= kHeapStructSize);
    mivo_assert(block->xBlockSize - kHeapStructSize < heap_region->size_bytes);

    xFreeBytesRemaining += block->xBlockSize;
    traceFREE(ptr, block->xBlockSize);
    std::memset(ptr, 0, block->xBlockSize - kHeapStructSize);
    prvInsertBlockIntoFreeList(block);
}

// Never grows in place: the old block goes only once the new one exists.
extern "C" void* mivo_realloc(void* ptr, size_t size) {
    if(size == 0) {
        vPortFree(ptr);
        return nullptr;
    }
    void* block = pvPortMalloc(size);
    if(ptr == nullptr) return block;

    // What free would refuse must not be copied from either.
    if(!block_is_allocated(header_of(ptr))) mivo_crash("FreeRTOS Assert");
    const size_t capacity = (header_of(ptr)->xBlockSize & ~xBlockAllocatedBit) - kHeapStructSize;
    std::memcpy(block, ptr, size < capacity ? size : capacity);
    vPortFree(ptr);
    return block;
}

// The figures read 0 until the heap exists, so a crash report made before the
// first allocation can print them without recursing into another crash.
extern "C" size_t xPortGetFreeHeapSize(void) {
    return xFreeBytesRemaining;
}

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) {
    return xMinimumEverFreeBytesRemaining;
}

extern "C" size_t xPortGetTotalHeapSize(void) {
    const MivoHalMemoryRegion* region = heap_region;
    return region == nullptr ? 0 : region->size_bytes;
}

size_t memmgr_heap_get_max_free_block(void) {
    if(pxEnd == nullptr) return 0;
    SchedulerSuspension suspended;
    size_t largest = 0;
    for(BlockLink_t* block = next_of(&xStart); block != pxEnd; block = next_of(block)) {
        if(block->xBlockSize > largest) largest = block->xBlockSize;
    }
    return largest;
}

// The list is copied with the scheduler suspended and printed afterwards, so
// printing (the thread's line buffer allocates) never walks a list that it
// changes. A long list is copied in parts that continue by address, never
// through a link kept across printing.
void memmgr_heap_printf_free_blocks(void) {
    if(pxEnd == nullptr) return;
    constexpr size_t kBlocksPerPart = 32;
    FreeBlockEntry entries[kBlocksPerPart];
    uint32_t after = 0;
    bool more = true;
    while(more) {
        size_t count = 0;
        more = snapshot_free_blocks(after, entries, &count);
        for(size_t i = 0; i < count; i++) {
            // Addresses as the chip prints them: 32 bits, eight digits.
            printf("A 0x%08lx S %lu\r\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(link_from(entries[i].link))),
                static_cast<unsigned long>(entries[i].size));
        }
        if(count > 0) after = entries[count - 1].link;
    }
}

void memmgr_heap_enable_thread_trace(MivoThreadId thread_id) {
    check_thread_context();
    SchedulerSuspension suspended;
    heap_init_if_needed();
    TraceDepth depth;
    const uintptr_t thread = address_of(thread_id);
    mivo_check(memmgr_heap_thread_dict->find(thread) == memmgr_heap_thread_dict->end());
    memmgr_heap_thread_dict->emplace(thread, MemmgrHeapAllocDict_t());
}

void memmgr_heap_disable_thread_trace(MivoThreadId thread_id) {
    check_thread_context();
    SchedulerSuspension suspended;
    heap_init_if_needed();
    TraceDepth depth;
    mivo_check(memmgr_heap_thread_dict->erase(address_of(thread_id)) == 1);
}

size_t memmgr_heap_get_thread_memory(MivoThreadId thread_id) {
    check_thread_context();
    SchedulerSuspension suspended;
    heap_init_if_needed();
    TraceDepth depth;
    auto traced = memmgr_heap_thread_dict->find(address_of(thread_id));
    if(traced == memmgr_heap_thread_dict->end()) return MEMMGR_HEAP_THREAD_NOT_TRACED;
    size_t total = 0;
    // A block another thread freed no longer counts.
    for(const auto& [ptr, size] : traced->second) {
        if(block_is_allocated(header_of(reinterpret_cast<void*>(ptr)))) total += size;
    }
    return total;
}

void memmgr_heap_reset_for_test(void) {
    // The region as after power-on in a test: zeroed.
    const MivoHalMemoryRegion* region = mivo_hal_memory_get_region(0);
    if(region != nullptr) std::memset(region->start, 0, region->size_bytes);
    heap_region = nullptr;
    xStart = {};
    pxEnd = nullptr;
    heap_base = 0;
    xFreeBytesRemaining = 0;
    xMinimumEverFreeBytesRemaining = 0;
    xBlockAllocatedBit = 0;
    // The old dictionary's nodes went with the region; it is not destroyed.
    memmgr_heap_thread_dict = nullptr;
    memmgr_heap_thread_trace_depth = 0;
}
