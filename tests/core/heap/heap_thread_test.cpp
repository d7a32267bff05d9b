// The heap among threads and interrupts: the interrupt refusal, per-thread
// tracing and the free-block listing on a thread's standard output.

#include "heap_test_support.h"

#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"

#include <gtest/gtest.h>

#include <regex>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using heap_test::crash_text_of;
using heap_test::Task;

constexpr UBaseType_t kPriority = 16;

uint8_t* bytes(void* p) {
    return static_cast<uint8_t*>(p);
}

using HeapThreads = heap_test::CoreTest;

// Any active exception refuses the heap, whatever the call.
TEST_F(HeapThreads, InterruptsMayNotUseTheHeap) {
    struct Case {
        const char* what;
        void (*body)();
    };
    static void* block;
    const Case cases[] = {
        {"malloc", [] { mivo_malloc(8); }},
        {"free", [] { mivo_free(block); }},
        {"free of NULL", [] { mivo_free(nullptr); }},
        {"realloc", [] { mivo_realloc(block, 64); }},
        {"calloc", [] { mivo_calloc(2, 8); }},
        {"strdup", [] { mivo_strdup("x"); }},
        {"pool", [] { memmgr_alloc_from_pool(8); }},
        {"trace", [] { memmgr_heap_enable_thread_trace(nullptr); }},
    };
    for(const Case& c : cases) {
        heap_test::fresh();
        static void (*body)();
        body = c.body;
        EXPECT_EQ(crash_text_of([] {
            block = mivo_malloc(8);
            heap_test::in_interrupt([] { body(); });
        }),
            "memmgt in ISR")
            << c.what;
    }
}

// What a task sees of its own trace, filled in on the core.
struct TraceRecord {
    size_t untraced = 0;
    size_t at_start = 0;
    size_t three_blocks = 0;
    size_t after_free = 0;
    size_t after_realloc = 0;
    size_t after_foreign_free = 0;
    size_t at_end = 0;
    size_t after_disable = 0;
    size_t free_before = 0;
    size_t free_after = 0;
};

TEST_F(HeapThreads, TraceCountsWhatAThreadStillHolds) {
    static Task traced;
    static Task other;
    static TraceRecord r;
    static void* given_away;
    r = {};
    const sim::RunResult result = heap_test::on_core(
        [] {
            heap_test::start_task(traced, "Traced", kPriority + 1, [] {
                MivoThreadId self = mivo_thread_get_current_id();
                r.untraced = memmgr_heap_get_thread_memory(self);
                // The thread dictionary keeps its table once it has one.
                memmgr_heap_enable_thread_trace(reinterpret_cast<MivoThreadId>(0x1000));
                memmgr_heap_disable_thread_trace(reinterpret_cast<MivoThreadId>(0x1000));
                r.free_before = memmgr_get_free_heap();
                memmgr_heap_enable_thread_trace(self);
                r.at_start = memmgr_heap_get_thread_memory(self);

                void* a = mivo_malloc(10);  // 24
                void* b = mivo_malloc(100); // 112
                void* c = mivo_malloc(1);   // 16
                r.three_blocks = memmgr_heap_get_thread_memory(self);
                mivo_free(b);
                r.after_free = memmgr_heap_get_thread_memory(self);
                a = mivo_realloc(a, 50); // 64 in place of 24
                r.after_realloc = memmgr_heap_get_thread_memory(self);

                // Freed by another thread: no longer counted.
                given_away = mivo_malloc(200);
                vTaskDelay(1);
                r.after_foreign_free = memmgr_heap_get_thread_memory(self);

                mivo_free(a);
                mivo_free(c);
                r.at_end = memmgr_heap_get_thread_memory(self);
                memmgr_heap_disable_thread_trace(self);
                r.after_disable = memmgr_heap_get_thread_memory(self);
                r.free_after = memmgr_get_free_heap();
            });
            heap_test::start_task(other, "Other", kPriority, [] { mivo_free(given_away); });
            vTaskStartScheduler();
        },
        [] { return traced.done && other.done; });
    ASSERT_EQ(result.stop, sim::Stop::Predicate);

    EXPECT_EQ(r.untraced, MEMMGR_HEAP_THREAD_NOT_TRACED);
    EXPECT_EQ(r.untraced, size_t{0xFFFFFFFF});
    EXPECT_EQ(r.at_start, 0u);
    // Only the thread's own blocks: the tracer's records are not traced.
    EXPECT_EQ(r.three_blocks, 24u + 112u + 16u);
    EXPECT_EQ(r.after_free, 24u + 16u);
    EXPECT_EQ(r.after_realloc, 64u + 16u);
    EXPECT_EQ(r.after_foreign_free, 64u + 16u);
    EXPECT_EQ(r.at_end, 0u);
    EXPECT_EQ(r.after_disable, MEMMGR_HEAP_THREAD_NOT_TRACED);
    // The records went with the trace.
    EXPECT_EQ(r.free_after, r.free_before);
}

// Before the scheduler starts there is no current thread, even though the
// kernel may already name a task as the next to run.
TEST_F(HeapThreads, NothingIsTracedBeforeTheScheduler) {
    static Task traced;
    static size_t seen;
    seen = 0;
    const sim::RunResult result = heap_test::on_core(
        [] {
            TaskHandle_t task = heap_test::start_task(traced, "Traced", kPriority, [] {
                seen = memmgr_heap_get_thread_memory(mivo_thread_get_current_id());
            });
            memmgr_heap_enable_thread_trace(reinterpret_cast<MivoThreadId>(task));
            mivo_malloc(100);
            vTaskStartScheduler();
        },
        [] { return traced.done; });
    ASSERT_EQ(result.stop, sim::Stop::Predicate);
    EXPECT_EQ(seen, 0u);
}

TEST_F(HeapThreads, TraceMisuseIsACheckCrash) {
    EXPECT_EQ(crash_text_of([] {
        auto id = reinterpret_cast<MivoThreadId>(0x1000);
        memmgr_heap_enable_thread_trace(id);
        memmgr_heap_enable_thread_trace(id);
    }),
        "mivo_check failed");
    heap_test::fresh();
    EXPECT_EQ(crash_text_of([] { memmgr_heap_disable_thread_trace(reinterpret_cast<MivoThreadId>(0x1000)); }),
        "mivo_check failed");
}

// The listing runs in a thread whose standard output is captured; the text
// arrives line by line through the thread's line buffer, which allocates.
struct Listing {
    std::function<void()> scenario;
    std::function<void()> on_line;
    std::string out;
    bool done = false;
};

Listing& listing() {
    static Listing instance;
    return instance;
}

void capture(const char* data, size_t size, void*) {
    listing().out.append(data, size);
    if(listing().on_line) listing().on_line();
}

int32_t listing_thread(void*) {
    mivo_thread_set_stdout_callback(capture, nullptr);
    listing().scenario();
    mivo_thread_stdout_flush();
    listing().done = true;
    for(;;) vTaskSuspend(nullptr);
}

void run_in_thread(std::function<void()> scenario) {
    listing() = {};
    listing().scenario = std::move(scenario);
    const sim::RunResult result = heap_test::on_core(
        [] {
            MivoThread* thread = mivo_thread_alloc_ex("Lister", 8192, listing_thread, nullptr);
            mivo_thread_start(thread);
            vTaskStartScheduler();
        },
        [] { return listing().done; });
    ASSERT_EQ(result.stop, sim::Stop::Predicate) << heap_test::crash_message();
}

struct Line {
    uintptr_t header;
    unsigned long size;
};

// One listing line as the chip prints it: "A 0x", the header address in
// eight lower-case hex digits, " S ", the size in decimal, CR LF.
std::string row_of(uintptr_t header, size_t size) {
    std::string hex;
    for(int shift = 28; shift >= 0; shift -= 4) hex += "0123456789abcdef"[(header >> shift) & 0xF];
    return "A 0x" + hex + " S " + std::to_string(size) + "\r\n";
}

std::string row_of(const void* header, size_t size) {
    return row_of(reinterpret_cast<uintptr_t>(header), size);
}

// Parses the listing; every line must have exactly that form.
std::vector<Line> parse(const std::string& text) {
    static const std::regex kRow("A 0x([0-9a-f]{8}) S ([0-9]+)\r\n");
    std::vector<Line> lines;
    for(std::sregex_iterator it(text.begin(), text.end(), kRow), end; it != end; ++it) {
        lines.push_back({std::stoul((*it)[1], nullptr, 16), std::stoul((*it)[2])});
    }
    std::string rebuilt;
    for(const Line& line : lines) rebuilt += row_of(line.header, line.size);
    EXPECT_EQ(rebuilt, text);
    return lines;
}

struct Expected {
    size_t free_bytes = 0;
    std::vector<uintptr_t> holes;
};

// While the first line goes out, the heap changes under the listing (a
// shell's output may block and let other threads run): a listed hole is
// taken. The listing still shows the list as it was when called.
TEST_F(HeapThreads, ListingShowsTheListAsItWasWhenCalled) {
    static void* holes[8];
    run_in_thread([] {
        for(void*& hole : holes) {
            hole = mivo_malloc(56); // 64-byte blocks
            mivo_malloc(8);
        }
        while(memmgr_get_free_heap() > 0) mivo_malloc(memmgr_heap_get_max_free_block() - 8);
        for(void* hole : holes) mivo_free(hole);
        listing().on_line = [] {
            listing().on_line = nullptr;
            // The line buffer sits in the first hole; this takes the second.
            EXPECT_EQ(mivo_malloc(56), holes[1]);
        };
        memmgr_heap_printf_free_blocks();
    });
    std::string expected;
    for(void* hole : holes) expected += row_of(bytes(hole) - 8, 64);
    EXPECT_EQ(listing().out, expected);
}

// More free blocks than one copy of the list holds: still each one once, in
// address order.
TEST_F(HeapThreads, LongListingShowsEveryBlockOnce) {
    static Expected expected;
    expected = {};
    run_in_thread([] {
        std::vector<void*, MivoAllocator<void*>> blocks;
        blocks.reserve(201);
        for(int i = 0; i < 201; i++) blocks.push_back(mivo_malloc(8)); // 16-byte blocks
        for(int i = 0; i < 200; i += 2) {
            mivo_free(blocks[i]);
            expected.holes.push_back(reinterpret_cast<uintptr_t>(blocks[i]) - 8);
        }
        expected.free_bytes = memmgr_get_free_heap();
        memmgr_heap_printf_free_blocks();
    });
    const std::vector<Line> lines = parse(listing().out);
    std::vector<uintptr_t> listed_holes;
    size_t total = 0;
    for(size_t i = 0; i < lines.size(); i++) {
        total += lines[i].size;
        if(i > 0) {
            EXPECT_LT(lines[i - 1].header, lines[i].header);
        }
        if(lines[i].size == 16) listed_holes.push_back(lines[i].header);
    }
    EXPECT_EQ(total, expected.free_bytes);
    EXPECT_EQ(listed_holes, expected.holes);
}

TEST_F(HeapThreads, ListingOfAFullHeapIsEmpty) {
    run_in_thread([] {
        while(memmgr_get_free_heap() > 0) mivo_malloc(memmgr_heap_get_max_free_block() - 8);
        memmgr_heap_printf_free_blocks();
    });
    EXPECT_EQ(listing().out, "");
}

TEST_F(HeapThreads, ListingLineFormat) {
    static void* a;
    static void* b;
    run_in_thread([] {
        a = mivo_malloc(40);
        mivo_malloc(8);
        b = mivo_malloc(100);
        // Everything else in use, then two holes.
        while(memmgr_get_free_heap() > 0) mivo_malloc(memmgr_heap_get_max_free_block() - 8);
        mivo_free(a);
        mivo_free(b);
        memmgr_heap_printf_free_blocks();
    });
    EXPECT_EQ(listing().out, row_of(bytes(a) - 8, 48) + row_of(bytes(b) - 8, 112));
}

} // namespace
