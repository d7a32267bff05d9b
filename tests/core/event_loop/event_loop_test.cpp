// The event loop in virtual time: fair turns between waiting objects, edge,
// level and once subscriptions, unsubscribing from callbacks, custom events
// from interrupts, stop and the exit signal, running again after a stop,
// and the misuse that stops the system.

#include "event_loop_test_support.h"

#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_i.h" // the tick and pending callbacks
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using loop_test::run_booted;

// Line and priority of the simulated interrupt used by the custom-event and stop tests.
constexpr uint32_t kTestIrqLine = 4;
constexpr uint8_t kTestIrqLevel = 10;

// A one-shot timer that calls `fn(context)` after `ticks`; freed by the loop
// with the loop.
void after(MivoEventLoop* loop, uint32_t ticks, MivoEventLoopTimerCallback fn, void* context) {
    MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(loop, fn, MivoEventLoopTimerTypeOnce, context);
    mivo_event_loop_timer_start(timer, ticks);
}

void stop_loop(void* loop) {
    mivo_event_loop_stop(static_cast<MivoEventLoop*>(loop));
}

// Uses a zero timeout, so a full queue fails the assertion instead of waiting. The ASSERT leaves
// only this helper, not the test.
void put_byte(MivoMessageQueue* queue, uint8_t value = 0) {
    ASSERT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusOk);
}

// Takes with zero timeout until the queue reports anything but Ok, leaving it empty.
void drain(MivoMessageQueue* queue) {
    uint8_t value;
    while(mivo_message_queue_get(queue, &value, 0) == MivoStatusOk) {
    }
}

// ---- Turns between waiting objects -------------------------------------

struct Interleave {
    // The loop that note() stops after the sixth callback.
    MivoEventLoop* loop;
    // One letter per callback, in the order the loop ran them.
    std::string order;
};
Interleave interleave;

// Three messages in A, two in B and one unit in C make six callbacks. The sixth one stops the
// loop.
void note(char source) {
    interleave.order += source;
    if(interleave.order.size() == 6) mivo_event_loop_stop(interleave.loop);
}

// The context is the letter that identifies which queue this is, A or B.
void take_message(MivoEventLoopObject* object, void* context) {
    uint8_t value;
    EXPECT_EQ(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &value, 0), MivoStatusOk);
    note(*static_cast<const char*>(context));
}

// Takes one unit from the semaphore, so C is no longer ready afterwards.
void take_unit(MivoEventLoopObject* object, void*) {
    EXPECT_EQ(mivo_semaphore_acquire(static_cast<MivoSemaphore*>(object), 0), MivoStatusOk);
    note('C');
}

TEST(EventLoopOrder, LevelObjectsThatStayReadyTakeTurnsOnePerPass) {
    run_booted([] {
        static const char kA = 'A';
        static const char kB = 'B';
        interleave = {};
        interleave.loop = mivo_event_loop_alloc();
        MivoMessageQueue* a = mivo_message_queue_alloc(4, 1);
        MivoMessageQueue* b = mivo_message_queue_alloc(4, 1);
        MivoSemaphore* c = mivo_semaphore_alloc(1, 0);
        mivo_event_loop_subscribe_message_queue(
            interleave.loop, a, MivoEventLoopEventIn, take_message, const_cast<char*>(&kA));
        mivo_event_loop_subscribe_message_queue(
            interleave.loop, b, MivoEventLoopEventIn, take_message, const_cast<char*>(&kB));
        mivo_event_loop_subscribe_semaphore(interleave.loop, c, MivoEventLoopEventIn, take_unit, nullptr);

        // All of it arrives while the loop is not looking.
        for(int i = 0; i < 3; i++) put_byte(a);
        for(int i = 0; i < 2; i++) put_byte(b);
        ASSERT_EQ(mivo_semaphore_release(c), MivoStatusOk);

        // Each callback takes one item. The trace is A (2 left), B (1), C (0), A (1), B (0), A
        // (0), giving ABCABA with the stop on the sixth.
        mivo_event_loop_run(interleave.loop);
        // A goes to the back of the line after each of its callbacks.
        EXPECT_EQ(interleave.order, "ABCABA");

        mivo_event_loop_unsubscribe(interleave.loop, a);
        mivo_event_loop_unsubscribe(interleave.loop, b);
        mivo_event_loop_unsubscribe(interleave.loop, c);
        mivo_event_loop_free(interleave.loop);
        mivo_message_queue_free(a);
        mivo_message_queue_free(b);
        mivo_semaphore_free(c);
    });
}

// ---- Edge, level and once ------------------------------------------------

struct Mode {
    const char* name;
    uint32_t flags;
    int calls;             // with a put at 0 and one at 10 ticks
    bool subscribed_after; // once the loop stopped
};

// Level: the put at tick 0 gives calls 1, 2 and 3, where call 3 drains. The put at tick 10 gives
// calls 4, 5 and 6, so 6 in all.
constexpr Mode kModes[] = {
    // Called on every pass while a message waits; every third call drains.
    {"level", 0, 6, true},
    // Once per successful put, whatever is left in the queue.
    {"edge", MivoEventLoopEventFlagEdge, 2, true},
    // Once, then the subscription is gone.
    {"once", MivoEventLoopEventFlagOnce, 1, false},
};

struct ModeRun {
    MivoMessageQueue* queue;
    int calls;
};
ModeRun mode_run;

// Drains on every third call. This is what ends a level subscription's run of calls for each put.
void count_and_sometimes_drain(MivoEventLoopObject* object, void*) {
    mode_run.calls++;
    if(mode_run.calls % 3 == 0) drain(static_cast<MivoMessageQueue*>(object));
}

void put_later(void*) {
    put_byte(mode_run.queue);
}

TEST(EventLoopModes, EdgeLevelAndOnceCallbackCounts) {
    for(const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        static const Mode* current;
        current = &mode;
        run_booted([] {
            mode_run = {};
            MivoEventLoop* loop = mivo_event_loop_alloc();
            mode_run.queue = mivo_message_queue_alloc(4, 1);
            // Every mode listens for incoming data; the mode's own flags are added on top.
            const auto event = static_cast<MivoEventLoopEvent>(MivoEventLoopEventIn | current->flags);
            mivo_event_loop_subscribe_message_queue(
                loop, mode_run.queue, event, count_and_sometimes_drain, nullptr);
            put_byte(mode_run.queue);
            after(loop, 10, put_later, nullptr);
            after(loop, 20, stop_loop, loop);
            mivo_event_loop_run(loop);

            EXPECT_EQ(mode_run.calls, current->calls);
            EXPECT_EQ(mivo_event_loop_is_subscribed(loop, mode_run.queue), current->subscribed_after);
            // A spent once-subscription leaves the object free for another.
            mivo_event_loop_maybe_unsubscribe(loop, mode_run.queue);
            mivo_event_loop_subscribe_message_queue(
                loop, mode_run.queue, event, count_and_sometimes_drain, nullptr);
            mivo_event_loop_unsubscribe(loop, mode_run.queue);
            mivo_event_loop_free(loop);
            mivo_message_queue_free(mode_run.queue);
        });
    }
}

// A level subscription queues a queue that is already non-empty. An edge subscription waits for a
// new put, and none comes before the stop at tick 5, so it gets 0 calls.
TEST(EventLoopModes, AnObjectReadyAtSubscriptionIsQueuedOnlyForLevel) {
    struct Case {
        const char* name;
        uint32_t flags;
        int calls;
    };
    static constexpr Case kCases[] = {
        {"level", 0, 1},
        {"edge", MivoEventLoopEventFlagEdge, 0},
    };
    for(const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        static const Case* current;
        current = &c;
        run_booted([] {
            static int calls;
            calls = 0;
            MivoEventLoop* loop = mivo_event_loop_alloc();
            MivoMessageQueue* queue = mivo_message_queue_alloc(4, 1);
            put_byte(queue);
            mivo_event_loop_subscribe_message_queue(loop, queue,
                static_cast<MivoEventLoopEvent>(MivoEventLoopEventIn | current->flags),
                [](MivoEventLoopObject* object, void*) {
                    // The drain empties the queue, so level mode has no reason to call again.
                    calls++;
                    drain(static_cast<MivoMessageQueue*>(object));
                },
                nullptr);
            after(loop, 5, stop_loop, loop);
            mivo_event_loop_run(loop);
            EXPECT_EQ(calls, current->calls);
            mivo_event_loop_unsubscribe(loop, queue);
            mivo_event_loop_free(loop);
            mivo_message_queue_free(queue);
        });
    }
}

// ---- Unsubscribing from callbacks ------------------------------------------

TEST(EventLoopUnsubscribe, OwnSubscriptionIsFreedOnlyAfterItsCallbackReturned) {
    run_booted([] {
        static MivoEventLoop* loop;
        static MivoMessageQueue* queue;
        static size_t subscribed_free;
        static size_t free_after_unsubscribe;
        loop = mivo_event_loop_alloc();
        // Taken before the queue is allocated. At the end, the queue and its subscription must
        // both be freed, bringing the heap back to this figure.
        const size_t before_queue = memmgr_get_free_heap();
        queue = mivo_message_queue_alloc(4, 1);
        mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventIn,
            [](MivoEventLoopObject* object, void*) {
                EXPECT_EQ(object, queue);
                mivo_event_loop_unsubscribe(loop, queue);
                // Equal to subscribed_free: the subscription's memory is still held while its own
                // callback runs, even after unsubscribing.
                free_after_unsubscribe = memmgr_get_free_heap();
                EXPECT_FALSE(mivo_event_loop_is_subscribed(loop, queue));
                // Nothing of the loop may touch the object once it is gone.
                drain(queue);
                mivo_message_queue_free(queue);
                mivo_event_loop_stop(loop);
            },
            nullptr);
        subscribed_free = memmgr_get_free_heap();
        // Two bytes, so the queue is not empty when the callback drains and frees it.
        put_byte(queue);
        put_byte(queue);
        mivo_event_loop_run(loop);

        EXPECT_EQ(free_after_unsubscribe, subscribed_free);
        EXPECT_EQ(memmgr_get_free_heap(), before_queue);
        mivo_event_loop_free(loop);
    });
}

// Both queues are ready in the same pass. The first callback unsubscribes the second, so the
// second is not called even though it was waiting.
TEST(EventLoopUnsubscribe, AWaitingObjectUnsubscribedByAnotherCallbackIsNotCalled) {
    run_booted([] {
        static MivoEventLoop* loop;
        static MivoMessageQueue* second;
        static std::string calls;
        calls.clear();
        loop = mivo_event_loop_alloc();
        MivoMessageQueue* first = mivo_message_queue_alloc(4, 1);
        second = mivo_message_queue_alloc(4, 1);
        mivo_event_loop_subscribe_message_queue(loop, first, MivoEventLoopEventIn,
            [](MivoEventLoopObject* object, void*) {
                calls += '1';
                drain(static_cast<MivoMessageQueue*>(object));
                mivo_event_loop_unsubscribe(loop, second);
            },
            nullptr);
        mivo_event_loop_subscribe_message_queue(loop, second, MivoEventLoopEventIn,
            [](MivoEventLoopObject*, void*) { calls += '2'; }, nullptr);
        put_byte(first);
        put_byte(second);
        after(loop, 5, stop_loop, loop);
        mivo_event_loop_run(loop);

        EXPECT_EQ(calls, "1");
        // Only the first is still subscribed; the second was removed by the first's callback.
        mivo_event_loop_unsubscribe(loop, first);
        mivo_event_loop_free(loop);
        mivo_message_queue_free(first);
        mivo_message_queue_free(second);
    });
}

// ---- Custom events, stop, signal -------------------------------------------

struct CustomRun {
    MivoEventLoop* loop;
    std::string deliveries;
    MivoThreadId callback_thread;
};
CustomRun custom_run;

// Appends the delivered bits in decimal with a ';' and records the thread that ran the callback.
void record_custom(uint32_t events, void* context) {
    custom_run.deliveries += std::to_string(events) + ";";
    custom_run.callback_thread = mivo_thread_get_current_id();
    EXPECT_EQ(context, &custom_run);
}

// Bits 1 and 4 are set before any callback exists. They combine into one delivery of 5 once the
// callback is installed.
TEST(EventLoopCustom, BitsRaisedBeforeTheCallbackIsInstalledArriveTogetherOnce) {
    run_booted([] {
        custom_run = {};
        custom_run.loop = mivo_event_loop_alloc();
        mivo_event_loop_set_custom_event(custom_run.loop, 1);
        mivo_event_loop_set_custom_event(custom_run.loop, 4);
        mivo_event_loop_set_custom_event_callback(custom_run.loop, record_custom, &custom_run);
        after(custom_run.loop, 5, stop_loop, custom_run.loop);
        mivo_event_loop_run(custom_run.loop);
        EXPECT_EQ(custom_run.deliveries, "5;");
        mivo_event_loop_free(custom_run.loop);
    });
}

// At 3 ms the interrupt sets bits 2 and 8, which arrive as one delivery of 10 on the loop's own
// thread. The run still lasts the full 10 ticks until the timer stop.
TEST(EventLoopCustom, BitsRaisedInAnInterruptAreDeliveredOnTheOwnerThread) {
    run_booted([] {
        custom_run = {};
        custom_run.loop = mivo_event_loop_alloc();
        mivo_event_loop_set_custom_event_callback(custom_run.loop, record_custom, &custom_run);
        sim::set_irq_handler(kTestIrqLine, kTestIrqLevel, [] {
            mivo_event_loop_set_custom_event(custom_run.loop, 2);
            mivo_event_loop_set_custom_event(custom_run.loop, 8);
        });
        sim::raise_irq_at(sim::now_ns() + 3 * sim::kNsPerMs, kTestIrqLine);
        after(custom_run.loop, 10, stop_loop, custom_run.loop);
        const uint32_t start = mivo_get_tick();
        mivo_event_loop_run(custom_run.loop);
        EXPECT_EQ(mivo_get_tick() - start, 10u);
        EXPECT_EQ(custom_run.deliveries, "10;");
        EXPECT_EQ(custom_run.callback_thread, mivo_thread_get_current_id());
        mivo_event_loop_free(custom_run.loop);
    });
}

// While running, the loop has the thread's signal callback set to its own, which is sampled at
// tick 1. The interrupt at 7 ms stops the run after 7 ticks, and the callback is gone once run
// returns.
TEST(EventLoopStop, StopFromAnInterruptEndsTheRunAndRemovesTheSignalCallback) {
    run_booted([] {
        static MivoEventLoop* loop;
        static MivoThreadSignalCallback while_running;
        loop = mivo_event_loop_alloc();
        MivoThread* self = mivo_thread_get_current();
        ASSERT_EQ(mivo_thread_get_signal_callback(self), nullptr);
        after(loop, 1, [](void*) {
            while_running = mivo_thread_get_signal_callback(mivo_thread_get_current());
        }, nullptr);
        sim::set_irq_handler(kTestIrqLine, kTestIrqLevel, [] { mivo_event_loop_stop(loop); });
        sim::raise_irq_at(sim::now_ns() + 7 * sim::kNsPerMs, kTestIrqLine);
        const uint32_t start = mivo_get_tick();
        mivo_event_loop_run(loop);
        EXPECT_EQ(mivo_get_tick() - start, 7u);
        EXPECT_EQ(while_running, mivo_event_loop_signal_callback);
        EXPECT_EQ(mivo_thread_get_signal_callback(self), nullptr);
        mivo_event_loop_free(loop);
    });
}

// Calls the installed signal callback directly. A custom signal returns false and leaves the loop
// running. The exit signal returns true and ends the run at tick 3, long before the 50-tick
// backstop.
TEST(EventLoopStop, TheExitSignalStopsTheLoopAndOtherSignalsDoNot) {
    run_booted([] {
        static MivoEventLoop* loop;
        static bool answers[2];
        loop = mivo_event_loop_alloc();
        after(loop, 3, [](void*) {
            MivoThread* self = mivo_thread_get_current();
            answers[0] = self->signal_callback(MivoSignalCustom, nullptr, self->signal_context);
            answers[1] = self->signal_callback(MivoSignalExit, nullptr, self->signal_context);
        }, nullptr);
        // Would stop the loop later if the exit signal did not.
        MivoEventLoopTimer* backstop =
            mivo_event_loop_timer_alloc(loop, stop_loop, MivoEventLoopTimerTypeOnce, loop);
        mivo_event_loop_timer_start(backstop, 50);
        const uint32_t start = mivo_get_tick();
        mivo_event_loop_run(loop);
        EXPECT_EQ(mivo_get_tick() - start, 3u);
        EXPECT_FALSE(answers[0]);
        EXPECT_TRUE(answers[1]);
        // The backstop is still running, and freeing a loop with a running timer is a misuse, so
        // it is stopped first.
        mivo_event_loop_timer_stop(backstop);
        mivo_event_loop_free(loop);
    });
}

// A signal callback set before the run is still in place afterwards. It is cleared at the end of
// the test.
TEST(EventLoopStop, AThreadsOwnSignalCallbackIsLeftInPlace) {
    run_booted([] {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        MivoThread* self = mivo_thread_get_current();
        const MivoThreadSignalCallback own = [](uint32_t, void*, void*) { return false; };
        mivo_thread_set_signal_callback(self, own, nullptr);
        after(loop, 1, stop_loop, loop);
        mivo_event_loop_run(loop);
        EXPECT_EQ(mivo_thread_get_signal_callback(self), own);
        mivo_thread_set_signal_callback(self, nullptr, nullptr);
        mivo_event_loop_free(loop);
    });
}

// ---- Running again after a stop --------------------------------------------

TEST(EventLoopRestart, WorkThatCameWithTheStopIsDoneByTheNextRun) {
    // A stop that is already set makes the run return before any callback. The second run then
    // delivers the queue, custom and timer work in the order q, c2, t.
    run_booted([] {
        static MivoEventLoop* loop;
        static std::string seen;
        seen.clear();
        loop = mivo_event_loop_alloc();
        MivoMessageQueue* queue = mivo_message_queue_alloc(4, 1);
        mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventIn,
            [](MivoEventLoopObject* object, void*) {
                seen += 'q';
                drain(static_cast<MivoMessageQueue*>(object));
            },
            nullptr);
        mivo_event_loop_set_custom_event_callback(loop, [](uint32_t events, void*) {
            seen += 'c' + std::to_string(events);
        }, nullptr);
        MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(
            loop, [](void*) { seen += 't'; }, MivoEventLoopTimerTypeOnce, nullptr);

        // Everything is pending when the stop is seen: the run ends at once.
        put_byte(queue);
        mivo_event_loop_set_custom_event(loop, 2);
        mivo_event_loop_timer_start(timer, 0);
        mivo_event_loop_stop(loop);
        mivo_event_loop_run(loop);
        EXPECT_EQ(seen, "");
        // The zero-tick timer reports not running after the first run even though its callback has
        // not yet been called.
        EXPECT_FALSE(mivo_event_loop_timer_is_running(timer));

        // Nothing new is raised: the next run must still find all of it.
        after(loop, 5, stop_loop, loop);
        mivo_event_loop_run(loop);
        EXPECT_EQ(seen, "qc2t");

        mivo_event_loop_unsubscribe(loop, queue);
        mivo_event_loop_free(loop);
        mivo_message_queue_free(queue);
    });
}

// ---- Tick and pending callbacks ----------------------------------------------

TEST(EventLoopTick, ALateTickCatchesUpOneIntervalPerPass) {
    // The interval is 10, and the first tick call at 10 delays 25 ticks until 35. The ticks due at
    // 20 and 30 then both run at 35, one per pass, followed by 40 and 50 before the stop at 52.
    run_booted([] {
        static MivoEventLoop* loop;
        static uint32_t start;
        static std::string ticks;
        ticks.clear();
        loop = mivo_event_loop_alloc();
        start = mivo_get_tick();
        mivo_event_loop_tick_set(loop, 10, [](void*) {
            ticks += std::to_string(mivo_get_tick() - start) + ";";
            // The first tick holds the loop up for 25 ticks.
            if(ticks.size() == 3) mivo_delay_tick(25);
        }, nullptr);
        after(loop, 52, stop_loop, loop);
        mivo_event_loop_run(loop);
        EXPECT_EQ(ticks, "10;35;35;40;50;");
        mivo_event_loop_tick_set(loop, 0, nullptr, nullptr);
        mivo_event_loop_free(loop);
    });
}

// A callback pended from inside another one still runs in the same draining, after those already
// queued, giving 123.
TEST(EventLoopPending, PendingCallbacksRunInOrderUntilTheQueueIsEmpty) {
    run_booted([] {
        static MivoEventLoop* loop;
        static std::string calls;
        calls.clear();
        loop = mivo_event_loop_alloc();
        mivo_event_loop_pend_callback(loop, [](void*) {
            calls += '1';
            mivo_event_loop_pend_callback(loop, [](void*) { calls += '3'; }, nullptr);
        }, nullptr);
        mivo_event_loop_pend_callback(loop, [](void*) { calls += '2'; }, nullptr);
        after(loop, 1, stop_loop, loop);
        mivo_event_loop_run(loop);
        EXPECT_EQ(calls, "123");
        mivo_event_loop_free(loop);
    });
}

// ---- Free ------------------------------------------------------------------

TEST(EventLoopFree, UnprocessedBitsAreLoggedAtDebug) {
    run_booted([] {
        // Debug level is needed for the unprocessed-events line to be logged at all.
        mivo_log_set_level(MivoLogLevelDebug);
        MivoEventLoop* loop = mivo_event_loop_alloc();
        mivo_event_loop_set_custom_event(loop, 1);
        mivo_event_loop_free(loop);
    });
    // The custom bit was set but never delivered, so freeing the loop writes this debug line.
    EXPECT_NE(loop_test::log_text().find("[D][MivoEventLoop] \033[0mSome events were not processed: 0x10"),
        std::string::npos)
        << loop_test::log_text();
}

TEST(EventLoopFree, TimersLeftOnTheLoopGoWithIt) {
    run_booted([] {
        MivoEventLoop* probe = mivo_event_loop_alloc();
        mivo_event_loop_free(probe);
        // The baseline is taken after one loop has already been allocated and freed, so the
        // comparison covers only the second loop and its timers.
        const size_t before = memmgr_get_free_heap();

        MivoEventLoop* loop = mivo_event_loop_alloc();
        const auto nothing = [](void*) {};
        // Three timer states are left to the loop's free: one never started, one started then
        // stopped, and one freed explicitly.
        mivo_event_loop_timer_alloc(loop, nothing, MivoEventLoopTimerTypeOnce, nullptr);
        MivoEventLoopTimer* stopped =
            mivo_event_loop_timer_alloc(loop, nothing, MivoEventLoopTimerTypePeriodic, nullptr);
        mivo_event_loop_timer_start(stopped, 10);
        mivo_event_loop_timer_stop(stopped);
        MivoEventLoopTimer* freed =
            mivo_event_loop_timer_alloc(loop, nothing, MivoEventLoopTimerTypeOnce, nullptr);
        mivo_event_loop_timer_free(freed);
        mivo_event_loop_free(loop);

        // The heap is back at the baseline, so the loop's free also reclaimed the timers left on
        // it.
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

// Every misuse stops the system with the given message.
struct Misuse {
    const char* name;
    void (*scenario)();
    const char* message;
};

// Global because the scenario functions capture nothing.
MivoMessageQueue* misuse_queue;

// The loop is allocated on the calling thread, but body runs on a new thread, so the loop is used
// from a thread that does not own it. Statics carry the loop and body into the captureless thread
// entry.
void from_another_thread(void (*body)(MivoEventLoop*)) {
    static MivoEventLoop* loop;
    static void (*call)(MivoEventLoop*);
    loop = mivo_event_loop_alloc();
    call = body;
    MivoThread* other = mivo_thread_alloc_ex("Other", 2048, [](void*) -> int32_t {
        call(loop);
        return 0;
    }, nullptr);
    mivo_thread_start(other);
    mivo_thread_join(other);
}

// Each scenario leaves its loop and queue allocated; the crash ends it before any cleanup.
const Misuse kMisuses[] = {
    {"free with a subscription left",
        [] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            misuse_queue = mivo_message_queue_alloc(1, 1);
            mivo_event_loop_subscribe_message_queue(
                loop, misuse_queue, MivoEventLoopEventIn, [](MivoEventLoopObject*, void*) {}, nullptr);
            mivo_event_loop_free(loop);
        },
        "mivo_check failed"},
    {"free from inside the run",
        [] {
            static MivoEventLoop* loop;
            loop = mivo_event_loop_alloc();
            after(loop, 1, [](void*) { mivo_event_loop_free(loop); }, nullptr);
            mivo_event_loop_run(loop);
        },
        "mivo_check failed"},
    {"free with a running timer",
        [] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            after(loop, 10, [](void*) {}, nullptr);
            mivo_event_loop_free(loop);
        },
        "mivo_check failed"},
    {"subscribe from another thread",
        [] {
            misuse_queue = mivo_message_queue_alloc(1, 1);
            from_another_thread([](MivoEventLoop* loop) {
                mivo_event_loop_subscribe_message_queue(loop, misuse_queue, MivoEventLoopEventIn,
                    [](MivoEventLoopObject*, void*) {}, nullptr);
            });
        },
        "mivo_check failed"},
    {"run from another thread",
        [] { from_another_thread([](MivoEventLoop* loop) { mivo_event_loop_run(loop); }); },
        "mivo_check failed"},
    {"subscribe twice",
        [] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            misuse_queue = mivo_message_queue_alloc(1, 1);
            const auto nothing = [](MivoEventLoopObject*, void*) {};
            mivo_event_loop_subscribe_message_queue(loop, misuse_queue, MivoEventLoopEventIn, nothing, nullptr);
            // A second subscription on the same loop is rejected even when its direction differs.
            mivo_event_loop_subscribe_message_queue(loop, misuse_queue, MivoEventLoopEventOut, nothing, nullptr);
        },
        "mivo_check failed"},
    {"a direction another loop holds",
        [] {
            MivoEventLoop* first = mivo_event_loop_alloc();
            MivoEventLoop* second = mivo_event_loop_alloc();
            misuse_queue = mivo_message_queue_alloc(1, 1);
            const auto nothing = [](MivoEventLoopObject*, void*) {};
            mivo_event_loop_subscribe_message_queue(first, misuse_queue, MivoEventLoopEventIn, nothing, nullptr);
            mivo_event_loop_subscribe_message_queue(second, misuse_queue, MivoEventLoopEventIn, nothing, nullptr);
        },
        "mivo_check failed"},
    {"both directions at once",
        [] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            misuse_queue = mivo_message_queue_alloc(1, 1);
            // The mask asks for both directions, which stops the system with "Fatal Error" rather
            // than a check failure.
            mivo_event_loop_subscribe_message_queue(loop, misuse_queue, MivoEventLoopEventMask,
                [](MivoEventLoopObject*, void*) {}, nullptr);
        },
        "Fatal Error"},
    {"unsubscribe what is not subscribed",
        [] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            misuse_queue = mivo_message_queue_alloc(1, 1);
            mivo_event_loop_unsubscribe(loop, misuse_queue);
        },
        "mivo_check failed"},
    {"NULL callback",
        [] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            misuse_queue = mivo_message_queue_alloc(1, 1);
            mivo_event_loop_subscribe_message_queue(loop, misuse_queue, MivoEventLoopEventIn, nullptr, nullptr);
        },
        "mivo_check failed"},
    {"NULL custom-event callback",
        [] { mivo_event_loop_set_custom_event_callback(mivo_event_loop_alloc(), nullptr, nullptr); },
        "mivo_check failed"},
    {"NULL loop", [] { mivo_event_loop_stop(nullptr); }, "mivo_check failed"},
    {"NULL link", [] { mivo_event_loop_link_notify(nullptr, MivoEventLoopEventIn); }, "mivo_assert failed"},
    {"link notified without a direction",
        [] {
            MivoEventLoopLink link{};
            // The flags hold only the edge flag and no In or Out direction, which is a fatal
            // error.
            mivo_event_loop_link_notify(&link, MivoEventLoopEventFlagEdge);
        },
        "Fatal Error"},
};

// Each scenario has its own expected crash message, checked separately.
TEST(EventLoopMisuse, StopsTheSystem) {
    for(const Misuse& misuse : kMisuses) {
        SCOPED_TRACE(misuse.name);
        EXPECT_LOOP_CRASH(misuse.scenario, misuse.message);
    }
}

} // namespace
