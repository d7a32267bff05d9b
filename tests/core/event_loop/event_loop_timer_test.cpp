// Event loop timers in virtual time: periodic phase and skipped periods,
// ties, restarts from the callback, when requests take effect, and misuse.

#include "event_loop_test_support.h"

#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using loop_test::run_booted;

// Line and level handed to both sim::set_irq_handler and sim::raise_irq_at below; the two calls
// must name the same line for the handler to run.
constexpr uint32_t kTestIrqLine = 5;
constexpr uint8_t kTestIrqLevel = 10;

// What fired and when, in ticks since `origin`.
struct Record {
    // The timer callbacks are captureless lambdas passed as plain function pointers, so everything
    // they need is kept in this one global.
    MivoEventLoop* loop;
    uint32_t origin;
    std::string text;
};
// Shared by every scenario; start_record must run first in each test, because values left over
// from an earlier test would otherwise remain.
Record record;

// Appends "what@ticks;", where ticks count from origin; for example, note("p") 35 ticks after
// start_record appends "p@35;".
void note(const std::string& what) {
    record.text += what + "@" + std::to_string(mivo_get_tick() - record.origin) + ";";
}

// Has the void* callback signature, so it can be a timer callback with the loop itself as context.
void stop_loop(void* loop) {
    mivo_event_loop_stop(static_cast<MivoEventLoop*>(loop));
}

// The loop is allocated before origin is read, so its allocation time is not counted in any
// recorded tick.
void start_record() {
    record = {};
    record.loop = mivo_event_loop_alloc();
    record.origin = mivo_get_tick();
}

// The periodic timer is due at 10, 20 and 30, but all three fall inside the blocker's 35-tick
// delay. It fires once at 35 and then at 40, not 45, so its phase follows the original start
// rather than the late firing.
TEST(EventLoopTimer, PeriodicTimerSkipsMissedPeriodsAndKeepsItsPhase) {
    run_booted([] {
        // Static so the captureless callback can reach it; reset on each run because a static
        // keeps its value between runs.
        static int fired;
        fired = 0;
        start_record();
        MivoEventLoopTimer* periodic = mivo_event_loop_timer_alloc(record.loop, [](void*) {
            note("p");
            // The loop stops on the third firing, so the timer is still running afterwards and has
            // to be stopped before the loop is freed.
            if(++fired == 3) mivo_event_loop_stop(record.loop);
        }, MivoEventLoopTimerTypePeriodic, nullptr);
        // Fires in the pass that starts both and holds the loop up 35 ticks.
        MivoEventLoopTimer* blocker = mivo_event_loop_timer_alloc(record.loop, [](void*) {
            note("b");
            mivo_delay_tick(35);
        }, MivoEventLoopTimerTypeOnce, nullptr);
        mivo_event_loop_timer_start(periodic, 10);
        mivo_event_loop_timer_start(blocker, 0);
        mivo_event_loop_run(record.loop);

        // Once on resumption, then back on the 10-tick grid.
        EXPECT_EQ(record.text, "b@0;p@35;p@40;p@50;");
        EXPECT_TRUE(mivo_event_loop_timer_is_running(periodic));
        mivo_event_loop_timer_stop(periodic);
        mivo_event_loop_free(record.loop);
    });
}

TEST(EventLoopTimer, EqualTimersFireInTheOrderTheyWereStarted) {
    run_booted([] {
        start_record();
        // The names are not in alphabetical order, so the expectation checks start order, not name
        // order.
        static const char* const kNames[] = {"c", "a", "b"};
        // Iterating by reference makes &name point into the static array, which outlives the loop;
        // a copied loop variable would not.
        for(const char* const& name : kNames) {
            MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(record.loop,
                [](void* context) { note(*static_cast<const char* const*>(context)); },
                MivoEventLoopTimerTypeOnce, const_cast<const char**>(&name));
            mivo_event_loop_timer_start(timer, 5);
        }
        // Only the last request counts: one start with the new interval.
        MivoEventLoopTimer* changed = mivo_event_loop_timer_alloc(
            record.loop, [](void*) { note("d"); }, MivoEventLoopTimerTypeOnce, nullptr);
        // Start, stop and start again before the loop runs: d fires once at 7 and never at 50.
        mivo_event_loop_timer_start(changed, 50);
        mivo_event_loop_timer_stop(changed);
        mivo_event_loop_timer_start(changed, 7);

        // Stops the loop at 60, after every other timer has had its time, so the text holds
        // exactly four entries.
        MivoEventLoopTimer* end = mivo_event_loop_timer_alloc(
            record.loop, stop_loop, MivoEventLoopTimerTypeOnce, record.loop);
        mivo_event_loop_timer_start(end, 60);
        mivo_event_loop_run(record.loop);
        EXPECT_EQ(record.text, "c@5;a@5;b@5;d@7;");
        mivo_event_loop_free(record.loop);
    });
}

TEST(EventLoopTimer, OneShotRestartedFromItsOwnCallbackFiresAgainOneIntervalLater) {
    run_booted([] {
        static MivoEventLoopTimer* timer;
        start_record();
        timer = mivo_event_loop_timer_alloc(record.loop, [](void*) {
            note("t");
            // Each note here adds five characters ("t@NN;"), so fewer than 15 means fewer than
            // three firings; the third, at 30, stops the loop.
            if(record.text.size() < 3 * 5) {
                mivo_event_loop_timer_start(timer, 10);
            } else {
                mivo_event_loop_stop(record.loop);
            }
        }, MivoEventLoopTimerTypeOnce, nullptr);
        mivo_event_loop_timer_start(timer, 10);
        mivo_event_loop_run(record.loop);
        EXPECT_EQ(record.text, "t@10;t@20;t@30;");
        // A one-shot that has fired and was not started again reports not running.
        EXPECT_FALSE(mivo_event_loop_timer_is_running(timer));
        mivo_event_loop_timer_free(timer);
        mivo_event_loop_free(record.loop);
    });
}

TEST(EventLoopTimer, RequestsTakeEffectAtTheLoopsNextPass) {
    run_booted([] {
        static MivoEventLoopTimer* long_timer;
        static bool running_at_start;
        static bool running_in_pass;
        start_record();
        long_timer = mivo_event_loop_timer_alloc(
            record.loop, [](void*) { note("long"); }, MivoEventLoopTimerTypeOnce, nullptr);
        mivo_event_loop_timer_start(long_timer, 100);
        // False because the start request waits for the loop's next pass.
        running_at_start = mivo_event_loop_timer_is_running(long_timer);
        // An interval of 0 fires on the next pass.
        MivoEventLoopTimer* zero = mivo_event_loop_timer_alloc(record.loop, [](void*) {
            note("zero");
            // By this pass the earlier start has been applied, so the timer reports running.
            running_in_pass = mivo_event_loop_timer_is_running(long_timer);
            // Freed from inside another callback before its due time; it never fires and needs no
            // free afterwards.
            mivo_event_loop_timer_free(long_timer);
            mivo_event_loop_stop(record.loop);
        }, MivoEventLoopTimerTypeOnce, nullptr);
        mivo_event_loop_timer_start(zero, 0);
        mivo_event_loop_run(record.loop);

        EXPECT_FALSE(running_at_start);
        EXPECT_TRUE(running_in_pass);
        EXPECT_EQ(record.text, "zero@0;");
        mivo_event_loop_free(record.loop);
    });
}

TEST(EventLoopTimer, ATimerStoppedEarlierInTheSamePassDoesNotFire) {
    run_booted([] {
        static MivoSemaphore* semaphore;
        static MivoEventLoopTimer* timeout;
        start_record();
        semaphore = mivo_semaphore_alloc(1, 0);
        timeout = mivo_event_loop_timer_alloc(
            record.loop, [](void*) { note("timeout"); }, MivoEventLoopTimerTypeOnce, nullptr);
        mivo_event_loop_timer_start(timeout, 10);
        // The subscription's callback runs past the timer's due time and
        // cancels it.
        mivo_event_loop_subscribe_semaphore(record.loop, semaphore, MivoEventLoopEventIn,
            [](MivoEventLoopObject*, void*) {
                // Must succeed without waiting because the IRQ handler released the count that
                // woke this subscription.
                EXPECT_EQ(mivo_semaphore_acquire(semaphore, 0), MivoStatusOk);
                mivo_delay_tick(10);
                note("done");
                // By now the timeout is overdue; stopping it here must keep the loop from firing
                // it later in the same pass.
                mivo_event_loop_timer_stop(timeout);
            },
            nullptr);
        // Raised 5 ms of simulated time from now, inside the timeout's 10-tick window.
        sim::set_irq_handler(kTestIrqLine, kTestIrqLevel, [] { mivo_semaphore_release(semaphore); });
        sim::raise_irq_at(sim::now_ns() + 5 * sim::kNsPerMs, kTestIrqLine);
        MivoEventLoopTimer* end = mivo_event_loop_timer_alloc(
            record.loop, stop_loop, MivoEventLoopTimerTypeOnce, record.loop);
        // Bounds the run, leaving time for a wrongly fired timeout to show up in the text.
        mivo_event_loop_timer_start(end, 30);
        mivo_event_loop_run(record.loop);

        EXPECT_EQ(record.text.find("timeout"), std::string::npos) << record.text;
        EXPECT_FALSE(mivo_event_loop_timer_is_running(timeout));
        // Undone in the reverse order of setup: first the subscription, then the semaphore, then
        // the loop.
        mivo_event_loop_unsubscribe(record.loop, semaphore);
        mivo_semaphore_free(semaphore);
        mivo_event_loop_free(record.loop);
    });
}

// A plain function pointer, so each captureless scenario lambda converts to it.
struct Misuse {
    const char* name;
    void (*scenario)();
};

MivoEventLoopTimer* alloc_once(MivoEventLoop* loop) {
    return mivo_event_loop_timer_alloc(loop, [](void*) {}, MivoEventLoopTimerTypeOnce, nullptr);
}

// Each scenario must stop the system with a mivo_check failure, so nothing after the failing call
// runs.
const Misuse kMisuses[] = {
    {"stop after free",
        [] {
            MivoEventLoopTimer* timer = alloc_once(mivo_event_loop_alloc());
            mivo_event_loop_timer_free(timer);
            mivo_event_loop_timer_stop(timer);
        }},
    {"periodic with interval 0",
        [] {
            MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(
                mivo_event_loop_alloc(), [](void*) {}, MivoEventLoopTimerTypePeriodic, nullptr);
            // The interval of 0 is given to start, not to alloc, for a periodic timer.
            mivo_event_loop_timer_start(timer, 0);
        }},
    {"type above 1",
        [] {
            // 2 is above both named types, Once and Periodic.
            mivo_event_loop_timer_alloc(mivo_event_loop_alloc(), [](void*) {},
                static_cast<MivoEventLoopTimerType>(2), nullptr);
        }},
    {"NULL callback",
        [] {
            mivo_event_loop_timer_alloc(
                mivo_event_loop_alloc(), nullptr, MivoEventLoopTimerTypeOnce, nullptr);
        }},
    {"NULL timer", [] { mivo_event_loop_timer_start(nullptr, 1); }},
    {"start from another thread",
        [] {
            static MivoEventLoopTimer* timer;
            timer = alloc_once(mivo_event_loop_alloc());
            // The timer belongs to a loop allocated on "Test", while this thread starts it; the
            // join keeps the scenario alive until that call has run.
            MivoThread* other = mivo_thread_alloc_ex("Other", 2048, [](void*) -> int32_t {
                mivo_event_loop_timer_start(timer, 1);
                return 0;
            }, nullptr);
            mivo_thread_start(other);
            mivo_thread_join(other);
        }},
};

TEST(EventLoopTimerMisuse, StopsTheSystem) {
    for(const Misuse& misuse : kMisuses) {
        // Names the current case in any failure message, since all cases share one test.
        SCOPED_TRACE(misuse.name);
        EXPECT_LOOP_CRASH(misuse.scenario, "mivo_check failed");
    }
}

} // namespace
