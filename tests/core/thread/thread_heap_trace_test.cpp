// Heap tracing around a thread's body, under a board that traces (this
// board traces nothing, so the board's answer is replaced at link time).

#include "thread_test_support.h"

#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo_hal_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The answer traced_board_mode gives the code under test. Each test sets it around the making of
// its threads and puts it back to None afterwards, so later tests see a board that traces nothing.
MivoHalMemoryHeapTrackMode track_mode = MivoHalMemoryHeapTrackModeNone;

} // namespace

// The __wrap_ symbol name makes the linker's wrap option send every call of
// mivo_hal_memory_get_heap_track_mode here, so track_mode becomes the board's answer.
MivoHalMemoryHeapTrackMode traced_board_mode() __asm__("__wrap__Z35mivo_hal_memory_get_heap_track_modev");
MivoHalMemoryHeapTrackMode traced_board_mode() {
    return track_mode;
}

namespace {

using thread_test::boot;
using thread_test::run_scenario;

// Allocates and never frees, so the thread ends its body with a nonzero balance.
int32_t keep_a_block(void*) {
    mivo_malloc(16);
    return 0;
}

// Frees what it took, so the balance comes back to 0.
int32_t give_back(void*) {
    mivo_free(mivo_malloc(100));
    return 0;
}

// Global so that the flag read inside the parent's body outlives that thread and can be checked
// after the run.
bool child_traced;

// The child is made from inside the parent's body, so the board's answer at that moment, together
// with the parent's own tracing, decides whether the child is traced.
int32_t allocate_child(void*) {
    MivoThread* child = mivo_thread_alloc();
    child_traced = child->heap_trace_enabled;
    mivo_thread_free(child);
    return 0;
}

// Reads heap_size after the join, when the body has returned, and before the free releases the
// thread object.
size_t run_thread(const char* name, MivoThreadCallback callback) {
    MivoThread* thread = mivo_thread_alloc_ex(name, 1024, callback, nullptr);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    const size_t balance = thread->heap_size;
    mivo_thread_free(thread);
    return balance;
}

// A leaking thread's balance is logged at error level and a balanced one at info level. A thread
// made with a null name is logged under "Thread".
TEST(ThreadHeapTrace, TheBalanceOfEachThreadIsLoggedWhenItsBodyReturns) {
    track_mode = MivoHalMemoryHeapTrackModeAll;
    // Static so that the captureless scenario lambda can write them and the test body can read
    // them after the run.
    static size_t leaky;
    static size_t tidy;
    static size_t unnamed;
    boot([] {
        leaky = run_thread("Leaky", keep_a_block);
        tidy = run_thread("Tidy", give_back);
        unnamed = run_thread(nullptr, give_back);
    });
    const sim::RunResult result = run_scenario();
    // Reset before the assertion, because a failing ASSERT leaves the test early and would
    // otherwise keep tracing on for the tests that follow.
    track_mode = MivoHalMemoryHeapTrackModeNone;
    ASSERT_FALSE(result.halted()) << thread_test::log_text();

    // A 16-byte request takes a block of 24, header included.
    EXPECT_EQ(leaky, 24u);
    EXPECT_EQ(tidy, 0u);
    EXPECT_EQ(unnamed, 0u);
    const std::string& log = thread_test::log_text();
    EXPECT_NE(log.find("[E][MivoThread] \033[0mLeaky allocation balance: 24\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[I][MivoThread] \033[0mTidy allocation balance: 0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[I][MivoThread] \033[0mThread allocation balance: 0\r\n"), std::string::npos) << log;
}

struct ModeCase {
    const char* name;
    MivoHalMemoryHeapTrackMode parent_mode; // the board's answer when the parent is made
    MivoHalMemoryHeapTrackMode child_mode;  // and when the parent makes its child
    bool parent_traced;
    bool child_traced;
};

class ThreadHeapTraceMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ThreadHeapTraceMode, DecidesWhoIsTraced) {
    // Static for the captureless lambda. It is copied from GetParam before boot so the scenario
    // sees this row.
    static ModeCase c;
    static bool parent_traced;
    c = GetParam();
    boot([] {
        // The parent's answer is in force while the parent is made. The child's answer is set
        // before the start, so allocate_child sees it inside the body.
        track_mode = c.parent_mode;
        MivoThread* parent = mivo_thread_alloc_ex("Parent", 1024, allocate_child, nullptr);
        parent_traced = parent->heap_trace_enabled;
        track_mode = c.child_mode;
        mivo_thread_start(parent);
        mivo_thread_join(parent);
        mivo_thread_free(parent);
    });
    const sim::RunResult result = run_scenario();
    track_mode = MivoHalMemoryHeapTrackModeNone;
    ASSERT_FALSE(result.halted()) << thread_test::log_text();
    EXPECT_EQ(parent_traced, c.parent_traced);
    EXPECT_EQ(child_traced, c.child_traced);
}

// Main traces neither thread. Tree traces the child only when its parent is traced, as the two
// Tree rows show with the same child answer.
INSTANTIATE_TEST_SUITE_P(Modes, ThreadHeapTraceMode,
    ::testing::Values(ModeCase{"None", MivoHalMemoryHeapTrackModeNone, MivoHalMemoryHeapTrackModeNone, false, false},
        ModeCase{"Main", MivoHalMemoryHeapTrackModeMain, MivoHalMemoryHeapTrackModeMain, false, false},
        ModeCase{"All", MivoHalMemoryHeapTrackModeAll, MivoHalMemoryHeapTrackModeAll, true, true},
        ModeCase{"TreeUnderTracedParent", MivoHalMemoryHeapTrackModeAll, MivoHalMemoryHeapTrackModeTree, true, true},
        ModeCase{"TreeUnderUntracedParent", MivoHalMemoryHeapTrackModeNone, MivoHalMemoryHeapTrackModeTree, false,
            false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
