// Per-thread standard output and input, and the routing of firmware's
// standard I/O calls to them.

#include "firmware_side.h"
#include "thread_test_support.h"

#include "mivo/core/thread.h"

#include <FreeRTOS.h>
#include <task.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using thread_test::boot;
using thread_test::run_scenario;
using thread_test::state;

// What each stdout callback received, one entry per call.
struct Sink {
    std::vector<std::string> pieces;
    std::string text() const {
        std::string all;
        for(const auto& piece : pieces) all += piece;
        return all;
    }
};

// Stdout callback that stores exactly size bytes as one piece; data is not NUL-terminated.
void collect(const char* data, size_t size, void* context) {
    static_cast<Sink*>(context)->pieces.emplace_back(data, size);
}

using Pieces = std::vector<std::string>;

// Boots with the scenario as the first thread and runs it to completion. The test fails, showing
// the log text, if the system halted or the scenario did not finish. Scenarios are captureless, so
// their sinks and sources are static.
void run(void (*scenario)()) {
    boot([scenario] { scenario(); });
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();
    ASSERT_TRUE(state().scenario_done);
}

// ---- Thread standard output ------------------------------------------------

TEST(ThreadStdout, LinesGoOutWholeAndTheRestWaits) {
    // Text is held until a newline. A newline delivers the held text and the new chunk as separate
    // pieces, and anything after the last newline waits for a flush; flushing with nothing held
    // delivers nothing. A write with null data or zero size returns 0 but still delivers the held
    // text.
    static Sink sink;
    sink = {};
    run([] {
        mivo_thread_set_stdout_callback(collect, &sink);
        EXPECT_EQ(mivo_thread_stdout_write("abc", 3), 3u);
        EXPECT_EQ(sink.pieces, Pieces{});
        EXPECT_EQ(mivo_thread_stdout_write("def\n", 4), 4u);
        EXPECT_EQ(sink.pieces, (Pieces{"abc", "def\n"}));

        sink = {};
        EXPECT_EQ(mivo_thread_stdout_write("a\nb", 3), 3u);
        EXPECT_EQ(sink.pieces, Pieces{"a\n"});
        EXPECT_EQ(mivo_thread_stdout_flush(), 0);
        EXPECT_EQ(sink.pieces, (Pieces{"a\n", "b"}));
        EXPECT_EQ(mivo_thread_stdout_flush(), 0);
        EXPECT_EQ(sink.pieces.size(), 2u);

        sink = {};
        mivo_thread_stdout_write("pending", 7);
        EXPECT_EQ(mivo_thread_stdout_write(nullptr, 5), 0u);
        EXPECT_EQ(sink.pieces, Pieces{"pending"});
        mivo_thread_stdout_write("more", 4);
        EXPECT_EQ(mivo_thread_stdout_write("x", 0), 0u);
        EXPECT_EQ(sink.pieces, (Pieces{"pending", "more"}));
    });
}

// Switching the callback first delivers held text to the old destination. After the switch to
// null, the held "last" goes to new_sink and later output goes to the log handlers.
TEST(ThreadStdout, ChangingTheCallbackSendsPendingTextToTheOldDestination) {
    static Sink old_sink;
    static Sink new_sink;
    old_sink = {};
    new_sink = {};
    run([] {
        mivo_thread_set_stdout_callback(collect, &old_sink);
        mivo_thread_stdout_write("old", 3);
        mivo_thread_set_stdout_callback(collect, &new_sink);
        mivo_thread_stdout_write("new\n", 4);
        // Back to the log sinks.
        mivo_thread_stdout_write("last", 4);
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        mivo_thread_stdout_write(" to log\n", 8);
    });
    EXPECT_EQ(old_sink.pieces, Pieces{"old"});
    EXPECT_EQ(new_sink.pieces, (Pieces{"new\n", "last"}));
    // Raw bytes, no log-line frame.
    EXPECT_EQ(thread_test::log_text(), " to log\n");
}

Sink ending_sink;

// Thread entry that leaves "tail" held without a newline. The sink is global because the entry
// gets no context.
int32_t write_without_newline(void*) {
    mivo_thread_set_stdout_callback(collect, &ending_sink);
    mivo_thread_stdout_write("tail", 4);
    return 0;
}

// When the thread exits, its held line is delivered to its callback without an explicit flush.
TEST(ThreadStdout, TheEndOfTheThreadFlushesThePendingLine) {
    ending_sink = {};
    run([] {
        MivoThread* thread = mivo_thread_alloc_ex("Writer", 1024, write_without_newline, nullptr);
        mivo_thread_start(thread);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
    });
    EXPECT_EQ(ending_sink.pieces, Pieces{"tail"});
}

// ---- Thread standard input -------------------------------------------------

struct Source {
    std::string data;
    size_t calls = 0;
    size_t last_size = 0;
    uint32_t last_timeout = 0;
};

// Hands out up to size bytes from the front of data and removes them, returning 0 once data is
// empty. It never waits, whatever the timeout, and it records the size and timeout it was asked
// for.
size_t serve(char* buffer, size_t size, uint32_t timeout, void* context) {
    auto* source = static_cast<Source*>(context);
    source->calls++;
    source->last_size = size;
    source->last_timeout = timeout;
    const size_t n = std::min(size, source->data.size());
    memcpy(buffer, source->data.data(), n);
    source->data.erase(0, n);
    return n;
}

// Without an input callback a read returns 0 at once, even with MivoWaitForever (no ticks pass).
// With one, the caller's size and timeout reach the callback unchanged. Only the two reads made
// after the callback was set call it.
TEST(ThreadStdin, ReadsFromTheCallbackAndNothingWithoutOne) {
    static Source source;
    source = {};
    source.data = "hello";
    run([] {
        char buffer[8] = {};
        const uint32_t start = mivo_get_tick();
        EXPECT_EQ(mivo_thread_stdin_read(buffer, sizeof(buffer), MivoWaitForever), 0u);
        EXPECT_EQ(mivo_get_tick() - start, 0u);

        mivo_thread_set_stdin_callback(serve, &source);
        EXPECT_EQ(mivo_thread_stdin_read(buffer, 3, 25), 3u);
        EXPECT_EQ(std::string(buffer, 3), "hel");
        EXPECT_EQ(source.last_size, 3u);
        EXPECT_EQ(source.last_timeout, 25u);
        EXPECT_EQ(mivo_thread_stdin_read(buffer, sizeof(buffer), MivoWaitForever), 2u);
        EXPECT_EQ(std::string(buffer, 2), "lo");
        EXPECT_EQ(source.last_timeout, MivoWaitForever);
    });
    EXPECT_EQ(source.calls, 2u);
}

// ---- Callers that are no thread --------------------------------------------

StaticTask_t raw_tcb;
// Static storage for xTaskCreateStatic; its 256 entries match the stack depth passed there.
StackType_t raw_stack[256];

struct KernelTaskCase {
    const char* name;
    void (*action)();
};

class StdioFromKernelTask : public ::testing::TestWithParam<KernelTaskCase> {};

void (*raw_action)();

// A plain kernel task, not a mivo thread. It suspends itself after the action because a FreeRTOS
// task function must not return.
void raw_task(void*) {
    raw_action();
    vTaskSuspend(nullptr);
}

// Each thread stdio call, and printf routed through it, fails a check when made from a task that
// was not created as a mivo thread.
TEST_P(StdioFromKernelTask, StopsTheSystem) {
    raw_action = GetParam().action;
    thread_test::expect_crash(
        [] { xTaskCreateStatic(raw_task, "Raw", 256, nullptr, MivoThreadPriorityHigh, raw_stack, &raw_tcb); },
        "mivo_check failed");
}

INSTANTIATE_TEST_SUITE_P(Cases, StdioFromKernelTask,
    ::testing::Values(KernelTaskCase{"Write", [] { mivo_thread_stdout_write("x\n", 2); }},
        KernelTaskCase{"Flush", [] { mivo_thread_stdout_flush(); }},
        KernelTaskCase{"Read", [] {
                           char c;
                           mivo_thread_stdin_read(&c, 1, 0);
                       }},
        KernelTaskCase{"SetCallback", [] { mivo_thread_set_stdout_callback(nullptr, nullptr); }},
        KernelTaskCase{"Printf", [] { firmware_side::printf_text("x\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Routing of firmware's standard I/O ------------------------------------

TEST(StdioRouting, PrintfReachesTheThreadsCallbackLineByLine) {
    static Sink sink;
    static std::vector<std::string> after_each;
    sink = {};
    after_each.clear();
    // "abc" is held, and "value 5\n" completes the line; printf returns the characters it wrote, 8
    // here. "l2" waits for the fflush, and std::printf takes the same route.
    run([] {
        mivo_thread_set_stdout_callback(collect, &sink);
        EXPECT_EQ(firmware_side::printf_text("abc"), 3);
        after_each.push_back(sink.text());
        EXPECT_EQ(firmware_side::printf_number_line(5), 8);
        after_each.push_back(sink.text());
        firmware_side::printf_text("l1\nl2");
        after_each.push_back(sink.text());
        EXPECT_EQ(firmware_side::fflush_stdout(), 0);
        after_each.push_back(sink.text());
        firmware_side::std_printf_text("std\n");
        after_each.push_back(sink.text());
    });
    EXPECT_EQ(after_each, (std::vector<std::string>{"", "abcvalue 5\n", "abcvalue 5\nl1\n",
                              "abcvalue 5\nl1\nl2", "abcvalue 5\nl1\nl2std\n"}));
}

TEST(StdioRouting, CharacterOutputAndFlushOfOtherStreams) {
    static Sink sink;
    sink = {};
    static std::vector<std::string> after_each;
    after_each.clear();
    // puts adds the newline and so completes the line. putchar and putc to stderr both land in
    // this thread's stdout buffer, but flushing stderr or all streams leaves "xy" held.
    // putchar(0x1FF) stores and returns the byte 0xFF.
    run([] {
        mivo_thread_set_stdout_callback(collect, &sink);
        EXPECT_GE(firmware_side::puts_text("hi"), 0);
        after_each.push_back(sink.text());
        EXPECT_EQ(firmware_side::putchar_byte('x'), 'x');
        EXPECT_EQ(firmware_side::putc_to_stderr('y'), 'y');
        EXPECT_EQ(firmware_side::fflush_stderr(), 0);
        EXPECT_EQ(firmware_side::fflush_all(), 0);
        after_each.push_back(sink.text());
        EXPECT_EQ(firmware_side::putchar_byte(0x1FF), 0xFF);
        firmware_side::putchar_byte('\n');
        after_each.push_back(sink.text());
    });
    EXPECT_EQ(after_each, (std::vector<std::string>{"hi\n", "hi\n", "hi\nxy\xFF\n"}));
}

TEST(StdioRouting, WithoutACallbackOutputGoesToTheLogHandlers) {
    static std::string long_line;
    long_line = std::string(200, 'z') + "\n";
    // Without a callback the output reaches the log handlers as raw bytes with no log-line frame,
    // and the 200-character line arrives whole.
    run([] {
        firmware_side::printf_text("to the log ");
        firmware_side::printf_number_line(7);
        firmware_side::printf_text(long_line.c_str());
    });
    EXPECT_EQ(thread_test::log_text(), "to the log value 7\n" + long_line);
}

TEST(StdioRouting, GetcharReadsTheCallbackAndEndsWithMinusOne) {
    static Source source;
    static std::vector<int> got;
    source = {};
    source.data = "ab\xF0";
    got.clear();
    // With no callback getchar returns -1. Each character read asks the callback for one byte with
    // MivoWaitForever, and byte 0xF0 comes back as 240, not negative. fgetc on stderr returns -1
    // without calling the callback, and an empty source also gives -1.
    run([] {
        EXPECT_EQ(firmware_side::getchar_byte(), -1); // no input callback
        mivo_thread_set_stdin_callback(serve, &source);
        got.push_back(firmware_side::getchar_byte());
        got.push_back(firmware_side::fgetc_stdin());
        got.push_back(firmware_side::getc_stdin());
        const size_t calls = source.calls;
        got.push_back(firmware_side::fgetc_stderr());
        EXPECT_EQ(source.calls, calls);
        got.push_back(firmware_side::getchar_byte());
    });
    EXPECT_EQ(got, (std::vector<int>{'a', 'b', 0xF0, -1, -1}));
    EXPECT_EQ(source.last_size, 1u);
    EXPECT_EQ(source.last_timeout, MivoWaitForever);
}

struct CrashCase {
    const char* name;
    void (*action)();
    const char* message;
};

class StdioRoutingCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(StdioRoutingCrash, StopsTheSystem) {
    thread_test::expect_crash(GetParam().action, GetParam().message);
}

// A failed assert halts with the expression text. fprintf to stderr and fputs to stdout halt with
// a message naming write_r().
INSTANTIATE_TEST_SUITE_P(Cases, StdioRoutingCrash,
    ::testing::Values(CrashCase{"FailedAssert", [] { firmware_side::assert_answer(41); }, "value == 42"},
        CrashCase{"FprintfToADescriptor", [] { firmware_side::fprintf_to_stderr(); }, "write_r()"},
        CrashCase{"FputsToADescriptor", [] { firmware_side::fputs_to_stdout(); }, "write_r()"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StdioRouting, AssertThatHoldsDoesNothing) {
    run([] { firmware_side::assert_answer(42); });
}

// The test's own stdio is not redirected, so googletest captures it exactly as written.
TEST(StdioRouting, TheTestRunnersOwnPrintfReachesTheTerminalUntouched) {
    testing::internal::CaptureStdout();
    printf("runner %d\n", 1);
    puts("runner 2");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "runner 1\nrunner 2\n");
}

} // namespace
