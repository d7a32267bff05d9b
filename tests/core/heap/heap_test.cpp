// The core heap: figures, block arithmetic, split and merge, zero fill,
// realloc, calloc, the pool and the crash texts.

#include "heap_test_support.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using heap_test::crash_text_of;

constexpr size_t kRegionBytes = 142240;
constexpr size_t kFreeAfterInit = kRegionBytes - 8; // less the end marker

uint8_t* region_start() {
    return static_cast<uint8_t*>(mivo_hal_memory_get_region(0)->start);
}

uint8_t* bytes(void* p) {
    return static_cast<uint8_t*>(p);
}

bool all_zero(const void* p, size_t size) {
    const auto* b = static_cast<const uint8_t*>(p);
    for(size_t i = 0; i < size; i++) {
        if(b[i] != 0) return false;
    }
    return true;
}

class Heap : public heap_test::CoreTest {
protected:
    // The bytes the heap took for a request.
    static size_t block_taken(size_t request, void** block = nullptr) {
        if(memmgr_get_total_heap() == 0) mivo_free(mivo_malloc(1));
        const size_t before = memmgr_get_free_heap();
        void* p = mivo_malloc(request);
        if(block) *block = p;
        return before - memmgr_get_free_heap();
    }
};

TEST_F(Heap, FiguresReadZeroUntilTheFirstAllocation) {
    on_core([&] {
        EXPECT_EQ(xPortGetTotalHeapSize(), 0u);
        EXPECT_EQ(xPortGetFreeHeapSize(), 0u);
        EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), 0u);
        EXPECT_EQ(memmgr_get_total_heap(), 0u);
        EXPECT_EQ(memmgr_get_free_heap(), 0u);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), 0u);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), 0u);
    });
}

TEST_F(Heap, FirstAllocationSetsUpTheRegion) {
    on_core([&] {
        void* p = mivo_malloc(1);
        EXPECT_EQ(p, region_start() + 8);
        EXPECT_EQ(memmgr_get_total_heap(), kRegionBytes);
        EXPECT_EQ(xPortGetTotalHeapSize(), kRegionBytes);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 16);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), kFreeAfterInit - 16);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), kFreeAfterInit - 16);
        mivo_free(p);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), kFreeAfterInit - 16);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), kFreeAfterInit);
    });
}

TEST_F(Heap, BlockIsHeaderPlusRequestRoundedToEight) {
    on_core([&] {
        struct Case {
            size_t request;
            size_t block;
        };
        constexpr Case cases[] = {
            {1, 16}, {7, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {24, 32}, {100, 112}, {1000, 1008},
        };
        for(const Case& c : cases) {
            void* p = nullptr;
            EXPECT_EQ(block_taken(c.request, &p), c.block) << "request " << c.request;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "request " << c.request;
            mivo_free(p);
        }
    });
}

TEST_F(Heap, WholeFreeSpaceCanBeTaken) {
    on_core([&] {
        void* all = nullptr;
        EXPECT_EQ(block_taken(kFreeAfterInit - 8, &all), kFreeAfterInit);
        EXPECT_EQ(memmgr_get_free_heap(), 0u);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), 0u);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), 0u);

        // The block in front of the end marker does not merge with the marker:
        // the same request fits again, exactly.
        mivo_free(all);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), kFreeAfterInit);
        EXPECT_EQ(block_taken(kFreeAfterInit - 8, &all), kFreeAfterInit);
    });
}

// Serving 24 bytes (a wanted size of 32) from a hole cuts the hole only when
// more than 16 bytes would be left over.
TEST_F(Heap, SplitOnlyWhenMoreThanSixteenBytesRemain) {
    on_core([&] {
        struct Case {
            size_t hole;  // block size of the hole
            size_t taken; // what serving 24 bytes from it takes
            bool tail;    // a free tail is left in the hole
        };
        constexpr Case cases[] = {{40, 40, false}, {48, 48, false}, {56, 32, true}, {64, 32, true}};
        for(const Case& c : cases) {
            memmgr_heap_reset_for_test();
            void* hole = mivo_malloc(c.hole - 8);
            mivo_malloc(8); // keeps the hole apart from the rest
            mivo_free(hole);

            void* p = nullptr;
            EXPECT_EQ(block_taken(24, &p), c.taken) << "hole " << c.hole;
            EXPECT_EQ(p, hole) << "hole " << c.hole;
            // The smallest request lands in the tail when there is one.
            void* next = mivo_malloc(1);
            EXPECT_EQ(next == bytes(hole) + 32, c.tail) << "hole " << c.hole;
        }
    });
}

TEST_F(Heap, NeighboursMergeInEitherOrder) {
    on_core([&] {
        for(bool a_first : {true, false}) {
            memmgr_heap_reset_for_test();
            void* a = mivo_malloc(24); // 32-byte blocks
            void* b = mivo_malloc(24);
            void* guard = mivo_malloc(24);
            mivo_free(a_first ? a : b);
            mivo_free(a_first ? b : a);
            // One 64-byte hole now: a 56-byte request fits in it exactly.
            void* merged = nullptr;
            EXPECT_EQ(block_taken(56, &merged), 64u) << (a_first ? "a, b" : "b, a");
            EXPECT_EQ(merged, a) << (a_first ? "a, b" : "b, a");

            // Freeing the guard joins it with what follows, and then with the hole.
            mivo_free(merged);
            mivo_free(guard);
            EXPECT_EQ(memmgr_heap_get_max_free_block(), kFreeAfterInit) << (a_first ? "a, b" : "b, a");
        }
    });
}

TEST_F(Heap, FirstFitTakesTheLowestHoleThatFits) {
    on_core([&] {
        void* small = mivo_malloc(8); // 16
        mivo_malloc(8);
        void* large = mivo_malloc(56); // 64
        mivo_malloc(8);
        mivo_free(small);
        mivo_free(large);
        EXPECT_EQ(mivo_malloc(40), large);
        EXPECT_EQ(mivo_malloc(8), small);
    });
}

TEST_F(Heap, AllocationIsZeroFilledOverOldContents) {
    on_core([&] {
        // Whatever the RAM held at power-on.
        std::memset(region_start(), 0xA5, kRegionBytes);
        auto* p = bytes(mivo_malloc(100));
        EXPECT_TRUE(all_zero(p, 100));
    });
}

TEST_F(Heap, FreedBlocksReadAsZeroApartFromTheirHeader) {
    on_core([&] {
        for(bool a_first : {true, false}) {
            memmgr_heap_reset_for_test();
            auto* a = bytes(mivo_malloc(40)); // 48-byte blocks
            auto* b = bytes(mivo_malloc(40));
            mivo_malloc(8);
            std::memset(a, 0x5A, 40);
            std::memset(b, 0x5A, 40);
            mivo_free(a_first ? a : b);
            EXPECT_TRUE(all_zero(a_first ? a : b, 40)) << (a_first ? "a, b" : "b, a");
            // One hole now: b's old header lies inside it, wiped as well.
            mivo_free(a_first ? b : a);
            EXPECT_TRUE(all_zero(a, 48 + 40)) << (a_first ? "a, b" : "b, a");
        }
    });
}

TEST_F(Heap, FreeOfNullDoesNothing) {
    on_core([&] {
        mivo_malloc(1);
        const size_t free_bytes = memmgr_get_free_heap();
        mivo_free(nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), free_bytes);
    });
}

TEST_F(Heap, ReallocWithNullOrZero) {
    on_core([&] {
        auto* p = bytes(mivo_realloc(nullptr, 20));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 32);
        EXPECT_EQ(mivo_realloc(p, 0), nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit);
        EXPECT_EQ(mivo_realloc(nullptr, 0), nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit);
    });
}

TEST_F(Heap, ReallocCopiesIntoANewBlock) {
    on_core([&] {
        auto* p = bytes(mivo_malloc(20)); // a 32-byte block, 24 bytes of capacity
        std::memset(p, 0x11, 24);
        const size_t free_before = memmgr_get_free_heap();

        // Growing keeps the whole old capacity, the rest reads zero, and both
        // blocks exist for a moment.
        auto* grown = bytes(mivo_realloc(p, 200));
        EXPECT_NE(grown, p);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), free_before - 208);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 208);
        for(size_t i = 0; i < 24; i++) ASSERT_EQ(grown[i], 0x11) << i;
        EXPECT_TRUE(all_zero(grown + 24, 176));

        // Shrinking keeps the first size bytes; the new block lands in the old
        // 32-byte hole, which is not cut for 16 bytes.
        for(size_t i = 0; i < 200; i++) grown[i] = static_cast<uint8_t>(i);
        auto* shrunk = bytes(mivo_realloc(grown, 10));
        EXPECT_EQ(shrunk, p);
        for(size_t i = 0; i < 10; i++) ASSERT_EQ(shrunk[i], i) << i;
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 32);
    });
}

TEST_F(Heap, CallocTakesCountTimesSize) {
    on_core([&] {
        void* p = mivo_calloc(3, 8);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 32);
        EXPECT_TRUE(all_zero(p, 24));
    });
}

TEST_F(Heap, StrdupCopiesWithTerminator) {
    on_core([&] {
        char* copy = mivo_strdup("abcdefghi");
        EXPECT_STREQ(copy, "abcdefghi");
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 24);
    });
}

TEST_F(Heap, PoolIsEmptySoPoolMemoryComesFromTheHeap) {
    on_core([&] {
        EXPECT_EQ(mivo_hal_memory_alloc(64), nullptr);
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
        EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
        EXPECT_EQ(mivo_hal_memory_get_heap_track_mode(), MivoHalMemoryHeapTrackModeNone);
        void* p = memmgr_alloc_from_pool(64);
        EXPECT_EQ(p, region_start() + 8);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 72);
    });
}

TEST_F(Heap, AllocatorServesContainers) {
    on_core([&] {
        MivoAllocator<uint64_t> allocator;
        uint64_t* p = allocator.allocate(4);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit - 40);
        allocator.deallocate(p, 4);
        EXPECT_EQ(memmgr_get_free_heap(), kFreeAfterInit);
    });
}

// Every misuse stops the system with its own text.
TEST_F(Heap, MisuseStopsTheSystem) {
    struct Case {
        const char* what;
        void (*body)();
        const char* crash;
    };
    static void* stale;
    alignas(8) static uint8_t outside[16];
    const Case cases[] = {
        {"malloc(0)", [] { mivo_malloc(0); }, "malloc(0)"},
        {"calloc with a zero product", [] { mivo_calloc(0, 8); }, "malloc(0)"},
        {"bit 31", [] { mivo_malloc(0x80000000u); }, "out of memory"},
        // Cut to 32 bits this would be an 8-byte request.
        {"bit 32 alone", [] { mivo_malloc(size_t{1} << 32 | 8); }, "out of memory"},
        {"all ones", [] { mivo_malloc(SIZE_MAX); }, "out of memory"},
        {"more than is free", [] { mivo_malloc(kFreeAfterInit - 7); }, "out of memory"},
        {"no block large enough",
            [] {
                void* a = mivo_malloc(kFreeAfterInit / 2 - 8);
                mivo_malloc(8);
                mivo_free(a);
                mivo_malloc(kFreeAfterInit / 2);
            },
            "out of memory"},
        // The product wraps to 16.
        {"calloc overflow", [] { mivo_calloc(SIZE_MAX / 16 + 2, 16); }, "out of memory"},
        {"calloc of 4 GiB", [] { mivo_calloc(0x10000, 0x10000); }, "out of memory"},
        {"container request that overflows",
            [] { MivoAllocator<uint64_t>().allocate(SIZE_MAX / 4); }, "out of memory"},
        {"double free",
            [] {
                stale = mivo_malloc(8);
                mivo_free(stale);
                mivo_free(stale);
            },
            "FreeRTOS Assert"},
        {"free inside a block", [] { mivo_free(bytes(mivo_malloc(64)) + 16); }, "FreeRTOS Assert"},
        {"free before the heap exists",
            [] {
                std::memset(outside, 0, sizeof(outside));
                mivo_free(outside + 8);
            },
            "FreeRTOS Assert"},
        {"free outside the region",
            [] {
                mivo_malloc(8);
                const uint32_t header[2] = {0, 0x80000010u}; // looks allocated
                std::memcpy(outside, header, sizeof(header));
                mivo_free(outside + 8);
            },
            "mivo_assert failed"},
        {"realloc of a freed block",
            [] {
                mivo_malloc(8);
                stale = mivo_malloc(8);
                mivo_malloc(8); // keeps the hole from merging
                mivo_free(stale);
                mivo_realloc(stale, 32);
            },
            "FreeRTOS Assert"},
        {"strdup of NULL", [] { mivo_strdup(nullptr); }, "mivo_check failed"},
        {"region other than 0", [] { mivo_hal_memory_get_region(1); }, "mivo_check failed"},
    };
    for(const Case& c : cases) {
        heap_test::fresh();
        EXPECT_EQ(crash_text_of(c.body), c.crash) << c.what;
    }
}

// A crash report prints the heap figures. Made before the heap exists, the
// report must not stop again on them.
TEST_F(Heap, CrashBeforeTheHeapExistsDoesNotRecurse) {
    static size_t total;
    total = 1;
    EXPECT_EQ(crash_text_of([] {
        total = xPortGetTotalHeapSize();
        mivo_check(false);
    }),
        "mivo_check failed");
    EXPECT_EQ(total, 0u);
}

} // namespace
