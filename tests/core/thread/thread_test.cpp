// Threads: lifecycle and which thread runs each state callback, the reaper,
// restart, join, service threads, application ids, misuse, flags.

#include "thread_test_support.h"

#include "mivo/core/kernel.h"
#include "mivo/core/thread.h"

#include <FreeRTOS.h>
#include <task.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using thread_test::boot;
using thread_test::run_scenario;
using thread_test::state;

// The line and level of the test interrupt raised in this file.
constexpr uint32_t kTestIrqLine = 3;
constexpr uint8_t kTestIrqLevel = 10;

// The name of the kernel task running the caller. It tells which task ran a state callback.
std::string current_task_name() {
    return pcTaskGetName(xTaskGetCurrentTaskHandle());
}

// Sleeps in 1 ms steps until `done` holds or `limit_ms` passed.
template<class Predicate>
bool wait_for(Predicate done, uint32_t limit_ms = 1000) {
    // Polls in 1 ms sleeps. done is evaluated once more after the loop, so a condition met on the
    // last step still counts.
    for(uint32_t i = 0; i < limit_ms && !done(); i++) mivo_delay_ms(1);
    return done();
}

// Counts its runs through the int behind context. The return value 7 shows up as ret after each
// join.
int32_t return_seven(void* context) {
    (*static_cast<int*>(context))++;
    return 7;
}

int32_t return_zero(void*) {
    return 0;
}

// Never returns. It keeps a thread in Running for as long as needed.
int32_t sleep_forever(void*) {
    for(;;) mivo_delay_ms(1000);
}

// Sleeps 50 ms, which the join-timing test measures in ticks.
int32_t sleep_50_ms(void*) {
    mivo_delay_ms(50);
    return 0;
}

// ---- Lifecycle -------------------------------------------------------------

struct StateEvent {
    // The state reported, the task that ran the callback, and whether the callback got a null
    // context. No context is set in these tests.
    MivoThreadState state;
    std::string task;
    bool context_null;
    bool operator==(const StateEvent&) const = default;
};

std::vector<StateEvent> state_events;
MivoThread* seen_current;

// Logs each state change with the task it ran on, for comparison against the expected order.
void record_state(MivoThread*, MivoThreadState new_state, void* context) {
    state_events.push_back({new_state, current_task_name(), context == nullptr});
}

// Records the thread seen from inside its own body, and checks that both current-thread queries
// agree there.
int32_t worker_entry(void* context) {
    seen_current = mivo_thread_get_current();
    EXPECT_EQ(mivo_thread_get_current_id(), seen_current);
    return return_seven(context);
}

// Starting runs in the task that calls start. Running and Stopping run in the thread itself, and
// Stopped runs in Init. The same four come again on the restart.
TEST(ThreadLifecycle, StateCallbacksRunOnStarterThreadAndReaperAndRestartKeepsRet) {
    static int runs;
    runs = 0;
    state_events.clear();
    static MivoThread* worker;
    boot([] {
        worker = mivo_thread_alloc_ex("Worker", 1024, worker_entry, &runs);
        mivo_thread_set_state_callback(worker, record_state);
        EXPECT_EQ(mivo_thread_get_state(worker), MivoThreadStateStopped);
        // Two rounds show that a thread can be started again once Stopped, runs its body anew and
        // gets its return value again.
        for(int round = 1; round <= 2; round++) {
            mivo_thread_start(worker);
            EXPECT_TRUE(mivo_thread_join(worker));
            EXPECT_EQ(mivo_thread_get_state(worker), MivoThreadStateStopped);
            EXPECT_EQ(worker->ret, 7);
            EXPECT_EQ(runs, round);
        }
        EXPECT_EQ(seen_current, worker);
        mivo_thread_free(worker);
    });
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();
    ASSERT_TRUE(state().scenario_done);

    const std::vector<StateEvent> one_run = {
        {MivoThreadStateStarting, "Test", true},
        {MivoThreadStateRunning, "Worker", true},
        {MivoThreadStateStopping, "Worker", true},
        {MivoThreadStateStopped, "Init", true},
    };
    std::vector<StateEvent> expected = one_run;
    expected.insert(expected.end(), one_run.begin(), one_run.end());
    EXPECT_EQ(state_events, expected);
}

// Set by the Stopped callback after the free; the scenario waits on it.
bool freed_by_callback;

// The thread is freed inside its own Stopped callback and is not touched after the free.
void free_when_stopped(MivoThread* thread, MivoThreadState new_state, void*) {
    if(new_state != MivoThreadStateStopped) return;
    mivo_thread_free(thread);
    freed_by_callback = true;
}

TEST(ThreadLifecycle, StoppedCallbackMayFreeItsThread) {
    freed_by_callback = false;
    static size_t heap_before;
    static size_t heap_after;
    boot([] {
        // Taken before the thread is allocated, so the difference covers everything it took.
        heap_before = memmgr_get_free_heap();
        MivoThread* oneshot = mivo_thread_alloc_ex("Oneshot", 2048, return_zero, nullptr);
        mivo_thread_set_state_callback(oneshot, free_when_stopped);
        mivo_thread_start(oneshot);
        // Polled instead of joined, since the callback frees the thread and a join would use a
        // freed object.
        EXPECT_TRUE(wait_for([] { return freed_by_callback; }));
        heap_after = memmgr_get_free_heap();
        // The system goes on: another thread runs to its end.
        MivoThread* next = mivo_thread_alloc_ex("Next", 1024, return_zero, nullptr);
        mivo_thread_start(next);
        mivo_thread_join(next);
        mivo_thread_free(next);
    });
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();
    EXPECT_TRUE(state().scenario_done);
    // Object, stack, name, application id and both stream buffers went back.
    EXPECT_EQ(heap_after, heap_before);
}

TEST(ThreadLifecycle, JoinReturnsAtOnceForANeverStartedThreadAndWaitsForARunningOne) {
    static uint32_t never_started_ticks;
    static uint32_t running_ticks;
    boot([] {
        MivoThread* idle = mivo_thread_alloc_ex("Idle", 1024, return_zero, nullptr);
        // A thread that was never started is already Stopped, so the join takes 0 ticks.
        uint32_t start = mivo_get_tick();
        EXPECT_TRUE(mivo_thread_join(idle));
        never_started_ticks = mivo_get_tick() - start;
        mivo_thread_free(idle);

        MivoThread* sleeper = mivo_thread_alloc_ex("Sleeper", 1024, sleep_50_ms, nullptr);
        start = mivo_get_tick();
        mivo_thread_start(sleeper);
        EXPECT_TRUE(mivo_thread_join(sleeper));
        running_ticks = mivo_get_tick() - start;
        EXPECT_EQ(mivo_thread_get_state(sleeper), MivoThreadStateStopped);
        mivo_thread_free(sleeper);
    });
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();
    EXPECT_EQ(never_started_ticks, 0u);
    // 51 ticks of sleep, then the reaper, seen by a poll every 2 ticks.
    EXPECT_GE(running_ticks, 51u);
    EXPECT_LE(running_ticks, 54u);
}

// ---- The reaper under load -------------------------------------------------

struct ManyCase {
    const char* name;
    MivoThreadPriority priority;
};

class ManyThreadsStopping : public ::testing::TestWithParam<ManyCase> {};

constexpr size_t kManyThreads = 20; // well over the reaper queue's 8
// Incremented by each Stopped callback. The scenario waits until all 20 have arrived.
int stopped_count;

void count_stopped(MivoThread*, MivoThreadState new_state, void*) {
    if(new_state == MivoThreadStateStopped) stopped_count++;
}

// Twenty threads that end at almost the same moment, run once above and once below the reaper's
// priority. Every Stopped callback must still arrive.
TEST_P(ManyThreadsStopping, NoneIsLost) {
    stopped_count = 0;
    static MivoThreadPriority priority;
    priority = GetParam().priority;
    boot([] {
        MivoThread* threads[kManyThreads];
        for(auto& thread : threads) {
            thread = mivo_thread_alloc_ex("Short", 1024, return_zero, nullptr);
            mivo_thread_set_priority(thread, priority);
            mivo_thread_set_state_callback(thread, count_stopped);
        }
        for(auto* thread : threads) mivo_thread_start(thread);
        EXPECT_TRUE(wait_for([] { return stopped_count == static_cast<int>(kManyThreads); }));
        for(auto* thread : threads) {
            EXPECT_EQ(mivo_thread_get_state(thread), MivoThreadStateStopped);
            mivo_thread_free(thread);
        }
    });
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();
    EXPECT_EQ(stopped_count, static_cast<int>(kManyThreads));
}

INSTANTIATE_TEST_SUITE_P(Priorities, ManyThreadsStopping,
    ::testing::Values(ManyCase{"AboveTheReaper", MivoThreadPriorityHigh},
        ManyCase{"BelowTheReaper", MivoThreadPriorityLow}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Application ids and queries -------------------------------------------

std::string child_appid;

// Records the application id a new thread gets when it is made from this body. A null id is
// recorded as "(null)".
int32_t allocate_child(void*) {
    MivoThread* child = mivo_thread_alloc();
    const char* appid = child->appid;
    child_appid = appid ? appid : "(null)";
    mivo_thread_free(child);
    return 0;
}

// Storage for a task made directly with the kernel and not through a thread object.
StaticTask_t raw_tcb;
StackType_t raw_stack[256];
bool raw_done;

// Makes a thread from a task that has no thread object. It then suspends itself, since a kernel
// task function must not return.
void raw_task(void*) {
    allocate_child(nullptr);
    raw_done = true;
    vTaskSuspend(nullptr);
}

// Sets the parent's id before the start, so the child made in its body sees it.
std::string run_child_of(const char* parent_appid) {
    child_appid.clear();
    MivoThread* parent = mivo_thread_alloc_ex("Parent", 1024, allocate_child, nullptr);
    mivo_thread_set_appid(parent, parent_appid);
    mivo_thread_start(parent);
    mivo_thread_join(parent);
    mivo_thread_free(parent);
    return child_appid;
}

TEST(ThreadAppId, RulesForNewThreadsAndQueries) {
    static std::string before_scheduler_appid;
    static std::string init_appid;
    static std::vector<std::pair<const char*, std::string>> seen;
    static std::string isr_appid;
    static size_t isr_stack_space;
    seen.clear();
    raw_done = false;
    // The second function runs where mivo_thread_get_current gives nullptr. There a new thread
    // gets "driver".
    boot(
        [] {
            seen.emplace_back("inherited from wifi", run_child_of("wifi"));
            seen.emplace_back("parent without id", run_child_of(nullptr));

            xTaskCreateStatic(raw_task, "Raw", 256, nullptr, MivoThreadPriorityHigh, raw_stack, &raw_tcb);
            EXPECT_TRUE(wait_for([] { return raw_done; }));
            // A child made by the raw kernel task gets "unknown", like a child of a parent without
            // an id.
            seen.emplace_back("kernel task", child_appid);

            init_appid = mivo_thread_get_appid(state().init);
            seen.emplace_back("idle task", mivo_thread_get_appid(
                                               reinterpret_cast<MivoThreadId>(xTaskGetIdleTaskHandle())));
            seen.emplace_back("raw task", mivo_thread_get_appid(reinterpret_cast<MivoThreadId>(&raw_tcb)));
            // Asking about the idle task, the raw task or null gives "system".
            seen.emplace_back("NULL", mivo_thread_get_appid(nullptr));
            // A null thread has 0 stack space, while the calling thread's own space is positive.
            EXPECT_EQ(mivo_thread_get_stack_space(nullptr), 0u);
            EXPECT_GT(mivo_thread_get_stack_space(mivo_thread_get_current_id()), 0u);
            EXPECT_EQ(mivo_thread_get_current(), state().test);

            // Queries from an interrupt handler give "system" and 0, even for a live thread.
            sim::raise_irq(kTestIrqLine, kTestIrqLevel, [] {
                isr_appid = mivo_thread_get_appid(state().test);
                isr_stack_space = mivo_thread_get_stack_space(state().test);
            });
            mivo_delay_ms(1);
        },
        [] {
            MivoThread* early = mivo_thread_alloc();
            before_scheduler_appid = early->appid;
            EXPECT_EQ(mivo_thread_get_current(), nullptr);
            mivo_thread_free(early);
        });
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();

    EXPECT_EQ(before_scheduler_appid, "driver");
    EXPECT_EQ(init_appid, "driver");
    const std::vector<std::pair<const char*, std::string>> expected = {
        {"inherited from wifi", "wifi"},
        {"parent without id", "unknown"},
        {"kernel task", "unknown"},
        {"idle task", "system"},
        {"raw task", "system"},
        {"NULL", "system"},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(isr_appid, "system");
    EXPECT_EQ(isr_stack_space, 0u);
}

// ---- Misuse ----------------------------------------------------------------

struct MisuseCase {
    // scenario_priority is the priority the Test task runs the action at.
    const char* name;
    void (*action)();
    const char* message;
    MivoThreadPriority scenario_priority;
};

class ThreadMisuse : public ::testing::TestWithParam<MisuseCase> {};

// Allocated but not started, so still in the Stopped state.
MivoThread* stopped_thread() {
    return mivo_thread_alloc_ex("Victim", 1024, return_zero, nullptr);
}

// Started on a body that never returns, so still running when the misuse happens.
MivoThread* running_thread() {
    MivoThread* thread = mivo_thread_alloc_ex("Victim", 1024, sleep_forever, nullptr);
    mivo_thread_start(thread);
    return thread;
}

MivoThread* service_thread(MivoThreadCallback callback) {
    return mivo_thread_alloc_service("Svc", 1024, callback, nullptr);
}

// The check on the size happens in the setter. The expectation is reached only when the size is
// accepted.
void set_stack_size(size_t size) {
    MivoThread* thread = mivo_thread_alloc();
    mivo_thread_set_stack_size(thread, size);
    EXPECT_EQ(thread->stack_size, size);
    mivo_thread_free(thread);
}

// 0x40000 is over the maximum. 1022 is not a multiple of 4. 0x3FFFC, the largest multiple of 4
// below 0x40000, is accepted, and the failure comes from the allocation instead. Priority 32 is
// above the highest allowed, 31.
const MisuseCase kMisuseCases[] = {
    {"StackSizeZero", [] { set_stack_size(0); }, "mivo_check failed", MivoThreadPriorityNormal},
    {"StackSizeOverMax", [] { set_stack_size(0x40000); }, "mivo_check failed", MivoThreadPriorityNormal},
    {"StackSizeNotWords", [] { set_stack_size(1022); }, "mivo_check failed", MivoThreadPriorityNormal},
    // The largest size passes the check; this board's heap cannot hold it.
    {"StackSizeMaxIsAccepted", [] { set_stack_size(0x3FFFC); }, "out of memory", MivoThreadPriorityNormal},
    {"PriorityOver31",
        [] { mivo_thread_set_priority(stopped_thread(), static_cast<MivoThreadPriority>(32)); },
        "mivo_check failed", MivoThreadPriorityNormal},
    {"SetterOnRunningThread", [] { mivo_thread_set_name(running_thread(), "x"); }, "mivo_check failed",
        MivoThreadPriorityNormal},
    {"SignalCallbackOfAnotherRunningThread",
        [] { mivo_thread_set_signal_callback(running_thread(), nullptr, nullptr); }, "mivo_check failed",
        MivoThreadPriorityNormal},
    {"StartRunningThread", [] { mivo_thread_start(running_thread()); }, "mivo_check failed",
        MivoThreadPriorityNormal},
    {"StartWithoutCallback",
        [] {
            MivoThread* thread = mivo_thread_alloc();
            mivo_thread_set_stack_size(thread, 1024);
            mivo_thread_start(thread);
        },
        "mivo_check failed", MivoThreadPriorityNormal},
    {"StartWithoutStack",
        [] {
            MivoThread* thread = mivo_thread_alloc();
            mivo_thread_set_callback(thread, return_zero);
            mivo_thread_start(thread);
        },
        "mivo_check failed", MivoThreadPriorityNormal},
    {"StartNull", [] { mivo_thread_start(nullptr); }, "mivo_check failed", MivoThreadPriorityNormal},
    {"FreeRunningThread", [] { mivo_thread_free(running_thread()); }, "mivo_check failed",
        MivoThreadPriorityNormal},
    {"FreeServiceThread", [] { mivo_thread_free(service_thread(return_zero)); }, "mivo_check failed",
        MivoThreadPriorityNormal},
    {"JoinServiceThread", [] { mivo_thread_join(service_thread(return_zero)); }, "mivo_check failed",
        MivoThreadPriorityNormal},
    {"JoinSelf", [] { mivo_thread_join(mivo_thread_get_current()); }, "mivo_check failed",
        MivoThreadPriorityNormal},
    {"ServiceStackChange", [] { mivo_thread_set_stack_size(service_thread(return_zero), 1024); },
        "mivo_check failed", MivoThreadPriorityNormal},
    {"ServiceReturns", [] {
         // The 10 ms sleep lets the service thread run, return and trigger the crash.
         mivo_thread_start(service_thread(return_zero));
         mivo_delay_ms(10);
     },
        "Service threads MUST NOT return", MivoThreadPriorityNormal},
    // The finished task is resumed before the reaper (below the scenario) ran.
    {"ResumedFinishedTask",
        [] {
            MivoThread* thread = stopped_thread();
            // At Highest, above the scenario's High, the thread runs and finishes as soon as it is
            // started.
            mivo_thread_set_priority(thread, MivoThreadPriorityHighest);
            mivo_thread_start(thread);
            vTaskResume(reinterpret_cast<TaskHandle_t>(thread));
            mivo_delay_ms(10);
        },
        "You are doing it wrong", MivoThreadPriorityHigh},
    {"SuspendNull", [] { mivo_thread_suspend(nullptr); }, "mivo_check failed", MivoThreadPriorityNormal},
    {"StateOfNull", [] { mivo_thread_get_state(nullptr); }, "mivo_check failed", MivoThreadPriorityNormal},
    {"SetStateOfNull", [] { mivo_thread_set_state(nullptr, MivoThreadStateRunning); }, "mivo_assert failed",
        MivoThreadPriorityNormal},
};

// The row's priority is passed so ResumedFinishedTask runs its scenario above the reaper.
TEST_P(ThreadMisuse, StopsTheSystem) {
    thread_test::expect_crash(GetParam().action, GetParam().message, GetParam().scenario_priority);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadMisuse, ::testing::ValuesIn(kMisuseCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadService, MemoryComesFromThePoolAndTheThreadKeepsRunning) {
    static size_t heap_before;
    static size_t heap_after;
    static MivoThread* service;
    boot([] {
        heap_before = memmgr_get_free_heap();
        service = mivo_thread_alloc_service("Svc", 2048, sleep_forever, nullptr);
        heap_after = memmgr_get_free_heap();
        // A service thread is marked as such and keeps the stack size it was given.
        EXPECT_TRUE(service->is_service);
        EXPECT_EQ(service->stack_size, 2048u);
        mivo_thread_set_appid(service, "svc");
        mivo_thread_start(service);
        mivo_delay_ms(5);
        // After 5 ms the service thread is still Running, and its id set before the start still
        // reads back.
        EXPECT_EQ(mivo_thread_get_state(service), MivoThreadStateRunning);
        EXPECT_STREQ(mivo_thread_get_appid(service), "svc");
    });
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();
    // This board has no pool: object and stack come from the heap.
    EXPECT_GE(heap_before - heap_after, sizeof(MivoThread) + 2048);
}

// ---- Flags -----------------------------------------------------------------

class ThreadFlags : public ::testing::Test {
protected:
    // Runs a flags scenario and requires that it reached its end. The ASSERTs leave only this
    // helper, not the calling test.
    static void run(void (*scenario)()) {
        boot([scenario] { scenario(); });
        ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();
        ASSERT_TRUE(state().scenario_done);
    }
};

TEST_F(ThreadFlags, SetRejectsBit31AndNullAndReturnsTheFlagsNowSet) {
    run([] {
        MivoThreadId self = mivo_thread_get_current_id();
        // Bit 31 is rejected, and the same value comes back for a null thread.
        EXPECT_EQ(mivo_thread_flags_set(self, 0x80000000u), 0xFFFFFFFCu);
        EXPECT_EQ(mivo_thread_flags_set(nullptr, 0x1), 0xFFFFFFFCu);
        // Set returns every flag now set: 0x1, then 0x3 after 0x2 is added.
        EXPECT_EQ(mivo_thread_flags_set(self, 0x1), 0x1u);
        EXPECT_EQ(mivo_thread_flags_set(self, 0x2), 0x3u);
        // Waiting on bit 31 gives the same value as a rejected set.
        EXPECT_EQ(mivo_thread_flags_wait(0x80000000u, MivoFlagWaitAny, 0), 0xFFFFFFFCu);
        // Both flags are set, so WaitAll with no timeout succeeds and clears them.
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAll, 0), 0x3u);
    });
}

TEST_F(ThreadFlags, FailedWaitAllWithZeroTimeoutClearsTheRequestedFlagsUnlessNoClear) {
    run([] {
        MivoThreadId self = mivo_thread_get_current_id();
        mivo_thread_flags_set(self, 0x1);
        // Only 0x1 is set and both are asked for. The zero-timeout WaitAll fails and still clears
        // 0x1, so the next wait for 0x1 fails too.
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAll, 0), 0xFFFFFFFDu);
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0), 0xFFFFFFFDu);

        mivo_thread_flags_set(self, 0x1);
        // With NoClear the failed wait leaves 0x1 set, so the next wait finds it.
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAll | MivoFlagNoClear, 0), 0xFFFFFFFDu);
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0), 0x1u);
    });
}

TEST_F(ThreadFlags, FlagsLeftSetByAnEarlierWaitAreSeenWithoutBlocking) {
    run([] {
        MivoThreadId self = mivo_thread_get_current_id();
        mivo_thread_flags_set(self, 0x3);
        // The result may carry flags that were not asked for.
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, MivoWaitForever), 0x3u);
        uint32_t start = mivo_get_tick();
        EXPECT_EQ(mivo_thread_flags_wait(0x2, MivoFlagWaitAny, 100), 0x2u);
        EXPECT_EQ(mivo_get_tick() - start, 0u);
        // Both flags have now been taken, so nothing is left.
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAny, 0), 0xFFFFFFFDu);

        mivo_thread_flags_set(self, 0x4);
        // NoClear keeps 0x4. The WaitAll that follows finds it at once and clears it.
        EXPECT_EQ(mivo_thread_flags_wait(0x4, MivoFlagWaitAny | MivoFlagNoClear, 0), 0x4u);
        start = mivo_get_tick();
        EXPECT_EQ(mivo_thread_flags_wait(0x4, MivoFlagWaitAll, 100), 0x4u);
        EXPECT_EQ(mivo_get_tick() - start, 0u);
        EXPECT_EQ(mivo_thread_flags_wait(0x4, MivoFlagWaitAny, 0), 0xFFFFFFFDu);
    });
}

TEST_F(ThreadFlags, WaitTimesOutAfterItsTicks) {
    run([] {
        const uint32_t start = mivo_get_tick();
        EXPECT_EQ(mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 5), 0xFFFFFFFEu);
        // With nothing set, the wait takes exactly its 5 ticks and then returns its timeout value.
        EXPECT_EQ(mivo_get_tick() - start, 5u);
    });
}

MivoThreadId flag_target;

// Sets 0x4 at tick 2, 0x1 at tick 4 and 0x2 at tick 6. A WaitAll for 0x3 therefore ends at tick 6
// and returns 0x7, the unasked 0x4 included.
int32_t set_flags_later(void*) {
    mivo_delay_tick(2);
    mivo_thread_flags_set(flag_target, 0x4); // not asked for: does not end the wait
    mivo_delay_tick(2);
    mivo_thread_flags_set(flag_target, 0x1);
    mivo_delay_tick(2);
    mivo_thread_flags_set(flag_target, 0x2);
    return 0;
}

TEST_F(ThreadFlags, WaitAllCollectsFlagsSetAtDifferentTimes) {
    run([] {
        flag_target = mivo_thread_get_current_id();
        MivoThread* setter = mivo_thread_alloc_ex("Setter", 1024, set_flags_later, nullptr);
        const uint32_t start = mivo_get_tick();
        mivo_thread_start(setter);
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAll, 50), 0x7u);
        EXPECT_EQ(mivo_get_tick() - start, 6u);
        mivo_thread_join(setter);
        mivo_thread_free(setter);
    });
}

// An interrupt raised 3 ms on sets 0x8 for the waiting task, which wakes within 4 ticks. A wait
// made inside the handler returns at once with its own value.
TEST_F(ThreadFlags, AnInterruptSetsFlagsAndCannotWait) {
    static uint32_t wait_in_isr;
    static uint32_t set_in_isr;
    run([] {
        flag_target = mivo_thread_get_current_id();
        sim::set_irq_handler(kTestIrqLine, kTestIrqLevel, [] {
            wait_in_isr = mivo_thread_flags_wait(0x1, MivoFlagWaitAny, 0);
            set_in_isr = mivo_thread_flags_set(flag_target, 0x8);
        });
        sim::raise_irq_at(sim::now_ns() + 3 * sim::kNsPerMs, kTestIrqLine);
        const uint32_t start = mivo_get_tick();
        EXPECT_EQ(mivo_thread_flags_wait(0x8, MivoFlagWaitAny, 100), 0x8u);
        EXPECT_LE(mivo_get_tick() - start, 4u);
    });
    EXPECT_EQ(wait_in_isr, 0xFFFFFFFAu);
    EXPECT_EQ(set_in_isr, 0x8u);
}

} // namespace
