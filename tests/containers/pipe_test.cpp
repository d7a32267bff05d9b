// The pipe in virtual time: ordered transfer both ways, capacities, the
// break as each survivor sees it, the broken and data-arrived callbacks,
// a child thread's standard input and output, sends where nothing may
// block, and the mutex bookkeeping of the two frees.

#include "../core/event_loop/event_loop_test_support.h"

#include "containers/pipe.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/thread.h"

#include <FreeRTOS.h>
#include <task.h>
#include <cmsis_sim.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

// printf and getchar as firmware code sees them: the calling thread's own.
#include "print/mivo_stdio_redirect.h"

namespace {

using loop_test::run_booted;

// Line and priority of the simulated interrupt that the no-wait test raises.
constexpr uint32_t kTestIrqLine = 6;
constexpr uint8_t kTestIrqLevel = 10;

// Allocates room for length bytes, then shrinks to the count pipe_receive returned. A short read,
// such as on a broken pipe, comes back as a shorter string.
std::string receive_text(PipeSide* side, size_t length) {
    std::string text(length, '\0');
    text.resize(pipe_receive(side, text.data(), length));
    return text;
}

// Returns how many bytes the pipe took, which can be fewer than text.size().
size_t send_text(PipeSide* side, const std::string& text) {
    return pipe_send(side, text.data(), text.size());
}

// Counts the mutexes the calling task holds. The tests use it to show that each pipe call gives
// back the pipe's mutex.
UBaseType_t mutexes_held() {
    return uxTaskGetMutexesHeld(xTaskGetCurrentTaskHandle());
}

// Starts a one-shot timer without keeping its handle. The tests that use it never free the timer
// themselves.
void after(MivoEventLoop* loop, uint32_t ticks, MivoEventLoopTimerCallback fn, void* context) {
    mivo_event_loop_timer_start(
        mivo_event_loop_timer_alloc(loop, fn, MivoEventLoopTimerTypeOnce, context), ticks);
}

void stop_loop(void* loop) {
    mivo_event_loop_stop(static_cast<MivoEventLoop*>(loop));
}

// pipe_alloc(16, 1) gives 16 bytes each way, so these short sends fit without waiting.
TEST(Pipe, BytesArriveInOrderBothWays) {
    run_booted([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
        EXPECT_EQ(send_text(pipe.alices_side, "hello"), 5u);
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 5u);
        EXPECT_EQ(receive_text(pipe.bobs_side, 5), "hello");
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 0u);

        EXPECT_EQ(send_text(pipe.bobs_side, "world!"), 6u);
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 6u);
        EXPECT_EQ(receive_text(pipe.alices_side, 6), "world!");
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

// Alice's config (16) sizes what Alice receives and Bob's (64) what Bob receives. So Alice's free
// room toward Bob reads 64, and Bob's toward Alice reads 16. The unchanged tick shows that filling
// either direction to capacity does not wait.
TEST(Pipe, EachDirectionHasTheCapacityItsReceiverAskedFor) {
    run_booted([] {
        PipeSideBundle pipe = pipe_alloc_ex({.capacity = 16, .trigger_level = 1},
                                            {.capacity = 64, .trigger_level = 1});
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 64u);
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 16u);
        const uint32_t start = mivo_get_tick();
        EXPECT_EQ(send_text(pipe.alices_side, std::string(64, 'a')), 64u);
        EXPECT_EQ(send_text(pipe.bobs_side, std::string(16, 'b')), 16u);
        EXPECT_EQ(mivo_get_tick(), start);
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 0u);
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 0u);
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
}

// ---- The break ------------------------------------------------------------

struct FreeOrder {
    const char* name;
    bool alice_first;
};
// The break test runs once for each order, so both sides are checked as the survivor.
constexpr FreeOrder kFreeOrders[] = {{"Alice goes first", true}, {"Bob goes first", false}};

TEST(PipeBreak, TheSurvivorReadsWhatIsLeftThenShortCountsAfterOneCheckPeriod) {
    for(const FreeOrder& order : kFreeOrders) {
        SCOPED_TRACE(order.name);
        // The lambda passed to run_booted captures nothing, so the order reaches it through this
        // static.
        static bool alice_first;
        alice_first = order.alice_first;
        run_booted([] {
            PipeSideBundle pipe = pipe_alloc(16, 1);
            PipeSide* leaving = alice_first ? pipe.alices_side : pipe.bobs_side;
            PipeSide* staying = alice_first ? pipe.bobs_side : pipe.alices_side;
            ASSERT_EQ(send_text(leaving, "abc"), 3u);
            ASSERT_EQ(send_text(staying, std::string(10, 'x')), 10u);

            // The first free breaks the pipe for the other side at once. It must also release the
            // pipe's mutex, which the next line checks.
            pipe_free(leaving);
            EXPECT_EQ(mutexes_held(), 0u);
            EXPECT_EQ(pipe_state(staying), PipeStateBroken);

            // What was sent before the break is still there.
            uint32_t start = mivo_get_tick();
            // Asks for 10 bytes but only "abc" is buffered. The call waits exactly one 100-tick
            // check period, then returns the short count of 3.
            EXPECT_EQ(receive_text(staying, 10), "abc");
            EXPECT_EQ(mivo_get_tick() - start, 100u);

            // What fits goes in; the rest is given up once a step finds no room.
            start = mivo_get_tick();
            // The survivor already has 10 of the 16 bytes queued toward the gone side, so 6 more
            // fit. The remaining 4 are dropped after one or two whole 100-tick periods.
            EXPECT_EQ(send_text(staying, std::string(10, 'y')), 6u);
            const uint32_t waited = mivo_get_tick() - start;
            EXPECT_EQ(waited % 100, 0u);
            EXPECT_GE(waited, 100u);
            EXPECT_LE(waited, 200u);

            pipe_free(staying);
            // The second free took and gave back the pipe's mutex before
            // deleting it.
            EXPECT_EQ(mutexes_held(), 0u);
            // Base and current priority must match, so no inherited priority from the pipe's mutex
            // remains after the free.
            EXPECT_EQ(uxTaskPriorityGet(nullptr), uxTaskBasePriorityGet(nullptr));
        });
    }
}

// One way to subscribe to the break: the event flags, and how many broken callbacks the 20-tick
// run must see.
struct BrokenMode {
    const char* name;
    uint32_t flags;
    int calls;
};
constexpr BrokenMode kBrokenModes[] = {
    {"edge", MivoEventLoopEventFlagEdge, 1},
    // Runs on every pass until the callback removes itself on its third call.
    {"level", 0, 3},
};

// Kept global because the callbacks capture nothing; they reach it through the callback context or
// by name.
struct BrokenRun {
    MivoEventLoop* loop;
    PipeSideBundle pipe;
    int calls;
    int late_calls;
};
BrokenRun broken_run;

TEST(PipeBreak, BrokenCallbackRunsOnceOnEdgeAndEveryPassOnLevel) {
    for(const BrokenMode& mode : kBrokenModes) {
        SCOPED_TRACE(mode.name);
        static const BrokenMode* current;
        current = &mode;
        run_booted([] {
            // Reset for each mode, since the same global serves both runs.
            broken_run = {};
            broken_run.loop = mivo_event_loop_alloc();
            broken_run.pipe = pipe_alloc(16, 1);
            PipeSide* bob = broken_run.pipe.bobs_side;
            pipe_attach_to_event_loop(bob, broken_run.loop);
            pipe_set_callback_context(bob, &broken_run);
            pipe_set_broken_callback(bob, [](PipeSide* side, void* context) {
                EXPECT_EQ(context, &broken_run);
                EXPECT_EQ(pipe_state(side), PipeStateBroken);
                // Unsubscribing on the third call caps level mode at 3 calls. Edge mode fires only
                // once, so it never gets this far.
                if(++broken_run.calls == 3) pipe_set_broken_callback(side, nullptr, MivoEventLoopEvent{});
            }, static_cast<MivoEventLoopEvent>(current->flags));
            // Alice's side is freed at tick 5 to break the pipe, and the run ends at tick 20.
            after(broken_run.loop, 5, [](void*) { pipe_free(broken_run.pipe.alices_side); }, nullptr);
            after(broken_run.loop, 20, stop_loop, broken_run.loop);
            mivo_event_loop_run(broken_run.loop);
            EXPECT_EQ(broken_run.calls, current->calls);

            // Subscribed level-triggered on a broken pipe: it fires at once.
            pipe_set_broken_callback(bob, [](PipeSide* side, void*) {
                broken_run.late_calls++;
                pipe_set_broken_callback(side, nullptr, MivoEventLoopEvent{});
                mivo_event_loop_stop(broken_run.loop);
            }, MivoEventLoopEvent{});
            mivo_event_loop_run(broken_run.loop);
            EXPECT_EQ(broken_run.late_calls, 1);

            // Detaching comes before freeing the side, because freeing an attached side is one of
            // the misuse cases that crashes.
            pipe_detach_from_event_loop(bob);
            mivo_event_loop_free(broken_run.loop);
            pipe_free(bob);
        });
    }
}

// "1" is waiting before the run, so the callback fires and then removes itself. The "2" sent at
// tick 5 therefore stays unread.
TEST(PipeCallbacks, ANullDataArrivedCallbackRemovesTheSubscription) {
    run_booted([] {
        static MivoEventLoop* loop;
        static PipeSideBundle pipe;
        static std::string received;
        received.clear();
        loop = mivo_event_loop_alloc();
        pipe = pipe_alloc(16, 1);
        pipe_attach_to_event_loop(pipe.bobs_side, loop);
        pipe_set_data_arrived_callback(pipe.bobs_side, [](PipeSide* side, void*) {
            received += receive_text(side, pipe_bytes_available(side));
            pipe_set_data_arrived_callback(side, nullptr, MivoEventLoopEvent{});
        }, MivoEventLoopEvent{});
        send_text(pipe.alices_side, "1");
        after(loop, 5, [](void*) { send_text(pipe.alices_side, "2"); }, nullptr);
        after(loop, 10, stop_loop, loop);
        mivo_event_loop_run(loop);

        EXPECT_EQ(received, "1");
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 1u);
        // `receiving` is the object the loop watches for this side. After the null callback it is
        // no longer subscribed.
        EXPECT_FALSE(mivo_event_loop_is_subscribed(loop, pipe.bobs_side->receiving));
        pipe_detach_from_event_loop(pipe.bobs_side);
        mivo_event_loop_free(loop);
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
}

// ---- A child thread's standard input and output ----------------------------

struct Child {
    // Bob's side, installed as the child's standard input and output.
    PipeSide* side;
    std::string input;
    // Set to -1 once getchar reports end of input.
    int last_read;
    // The child's mutex count right after its own free, checked by the parent after the join.
    UBaseType_t mutexes_after_free;
};
// Global because the thread entry is called with a null argument.
Child child;

int32_t child_entry(void*) {
    // From here on, printf and getchar in this thread go through the pipe side.
    pipe_install_as_stdio(child.side);
    // More than the pipe holds: the child blocks until the parent reads.
    for(int i = 0; i < 100; i++) printf("line %02d of the child's output\n", i);
    // Pushes any output still buffered in stdout into the pipe before the child starts reading.
    fflush(stdout);
    // getchar keeps returning bytes until the parent's side is gone and the buffered input is used
    // up, then returns -1.
    for(int c = getchar(); c != -1; c = getchar()) child.input += static_cast<char>(c);
    child.last_read = -1;
    // Clears the thread's stdio callbacks before the side they use is freed.
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
    pipe_free(child.side);
    child.mutexes_after_free = mutexes_held();
    return 0;
}

TEST(PipeStdio, AChildThreadPrintsIntoThePipeAndReadsEndOfInputAfterTheBreak) {
    run_booted([] {
        child = {};
        child.last_read = 0;
        // Each line is 30 bytes, so the child writes 3000 bytes into a 1024-byte direction. It
        // must block until the parent reads.
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        child.side = pipe.bobs_side;
        MivoThread* thread = mivo_thread_alloc_ex("Child", 4096, child_entry, nullptr);
        mivo_thread_start(thread);

        std::string expected;
        char line[64];
        for(int i = 0; i < 100; i++) {
            snprintf(line, sizeof(line), "line %02d of the child's output\n", i);
            expected += line;
        }
        // Reading all 3000 bytes lets the child finish printing and move on to reading input.
        EXPECT_EQ(receive_text(pipe.alices_side, expected.size()), expected);

        EXPECT_EQ(send_text(pipe.alices_side, "typed"), 5u);
        // Freeing the parent's side right after "typed" breaks the pipe. The child reads those
        // five bytes and then sees end of input.
        pipe_free(pipe.alices_side);
        mivo_thread_join(thread);
        mivo_thread_free(thread);

        EXPECT_EQ(child.input, "typed");
        EXPECT_EQ(child.last_read, -1);
        EXPECT_EQ(child.mutexes_after_free, 0u);
    });
}

// ---- Where nothing may block --------------------------------------------------

struct NoWait {
    // What one send_and_receive_once call saw, written from the interrupt or masked context.
    PipeSide* side;
    size_t sent;
    size_t received;
    // Ticks elapsed over the two calls; 0 shows neither of them waited.
    uint32_t ticks;
};
NoWait no_wait;

// Sends 4 bytes and tries to read 1 on Alice's side. Nothing was ever sent toward Alice, so the
// read finds no data.
void send_and_receive_once() {
    const uint32_t start = mivo_get_tick();
    no_wait.sent = send_text(no_wait.side, "wxyz");
    char byte;
    no_wait.received = pipe_receive(no_wait.side, &byte, 1);
    no_wait.ticks = mivo_get_tick() - start;
}

struct Context {
    const char* name;
    void (*call)();
};
// The two places where nothing may block: inside a simulated interrupt, and on the thread with
// interrupts masked.
const Context kContexts[] = {
    {"interrupt",
        [] {
            // The interrupt is raised here; the following one-tick delay gives the thread time to
            // continue afterwards.
            sim::raise_irq(kTestIrqLine, kTestIrqLevel, send_and_receive_once);
            mivo_delay_tick(1);
        }},
    {"interrupts masked",
        [] {
            // Interrupts are masked around the call, so the pipe must not wait here either.
            __disable_irq();
            send_and_receive_once();
            __enable_irq();
        }},
};

TEST(PipeNoWait, AFullPipeTakesWhatFitsAtOnceWhereNothingMayBlock) {
    for(const Context& context : kContexts) {
        SCOPED_TRACE(context.name);
        static const Context* current;
        current = &context;
        run_booted([] {
            PipeSideBundle pipe = pipe_alloc(16, 1);
            no_wait = {};
            no_wait.side = pipe.alices_side;
            // 14 of the 16 bytes are used, leaving room for exactly 2.
            ASSERT_EQ(send_text(pipe.alices_side, std::string(14, 'f')), 14u);
            current->call();
            // Two bytes of room, nothing to read.
            EXPECT_EQ(no_wait.sent, 2u);
            EXPECT_EQ(no_wait.received, 0u);
            EXPECT_EQ(no_wait.ticks, 0u);
            // The pipe is now full, so a second attempt takes nothing and still returns at once.
            current->call();
            EXPECT_EQ(no_wait.sent, 0u);
            pipe_free(pipe.alices_side);
            pipe_free(pipe.bobs_side);
        });
    }
}

// The crash report's own output meets the full pipe: the child must halt
// with the report written instead of spinning on the send.
TEST(PipeNoWait, TheCrashReportGetsOutThroughAFullPipeOnTheLog) {
    // The test passes only if the crash completes and its output contains "pipe full", even though
    // every log write goes into a full pipe.
    EXPECT_LOOP_CRASH([] {
        static PipeSideBundle pipe;
        pipe = pipe_alloc(16, 1);
        send_text(pipe.alices_side, std::string(16, 'f'));
        // The handler sends every log write to Alice's side, which holds 16 of 16 bytes and so has
        // no room.
        mivo_log_add_handler({[](const uint8_t* data, size_t size, void* context) {
            pipe_send(static_cast<PipeSide*>(context), data, size);
        }, pipe.alices_side});
        mivo_crash("pipe full");
    }, "pipe full");
}

// ---- Misuse ----------------------------------------------------------------

struct PipeMisuse {
    const char* name;
    void (*scenario)();
};

// Returns Bob's side of a new pipe, already attached to a new loop. It is used only by misuse
// cases that need an attached side.
PipeSide* attached_bob() {
    PipeSide* bob = pipe_alloc(16, 1).bobs_side;
    pipe_attach_to_event_loop(bob, mivo_event_loop_alloc());
    return bob;
}

// Every scenario here is expected to stop the system with "mivo_check failed".
const PipeMisuse kPipeMisuses[] = {
    {"NULL side", [] { pipe_state(nullptr); }},
    {"attached twice", [] { pipe_attach_to_event_loop(attached_bob(), mivo_event_loop_alloc()); }},
    {"attached to no loop", [] { pipe_attach_to_event_loop(pipe_alloc(16, 1).bobs_side, nullptr); }},
    {"detached while not attached", [] { pipe_detach_from_event_loop(pipe_alloc(16, 1).bobs_side); }},
    {"callback without a loop",
        [] {
            pipe_set_data_arrived_callback(
                pipe_alloc(16, 1).bobs_side, [](PipeSide*, void*) {}, MivoEventLoopEvent{});
        }},
    {"direction in the flags",
        [] {
            // A broken callback takes no direction, so passing MivoEventLoopEventOut in its flags
            // is rejected.
            pipe_set_broken_callback(attached_bob(), [](PipeSide*, void*) {}, MivoEventLoopEventOut);
        }},
    {"freed while attached", [] { pipe_free(attached_bob()); }},
};

// Each scenario runs in its own crash expectation, so one crash does not end the rest.
TEST(PipeMisuse, StopsTheSystem) {
    for(const PipeMisuse& misuse : kPipeMisuses) {
        SCOPED_TRACE(misuse.name);
        EXPECT_LOOP_CRASH(misuse.scenario, "mivo_check failed");
    }
}

} // namespace
