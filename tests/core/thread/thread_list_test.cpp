// Thread list: snapshot figures on busy, sleeping, new and ended threads,
// the share arithmetic, and list misuse.

#include "thread_test_support.h"

#include "mivo/core/thread_list.h"

#include <FreeRTOS.h>
#include <task.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace {

using thread_test::boot;
using thread_test::run_scenario;
using thread_test::state;

// Never blocks, so whenever every higher-priority task sleeps this thread holds the core. That
// gives it nearly all of the share.
int32_t spin_forever(void*) {
    // Busy without ever blocking: every point spends core cycles.
    for(;;) sim_cpu_spend(1000);
}

// Blocked almost all the time, so its share stays 0 and its state reads Blocked.
int32_t sleep_forever(void*) {
    for(;;) mivo_delay_ms(10000);
}

// Returns at about 150 ms. That lands between the second snapshot (about 101 ms) and the item
// lookup (about 201 ms), so it is alive for the first two snapshots and gone by the third.
int32_t sleep_a_while(void*) {
    mivo_delay_ms(150);
    return 0;
}

// Frees the thread as it stops, so the task no longer exists by the third enumeration.
void free_when_stopped(MivoThread* thread, MivoThreadState new_state, void*) {
    if(new_state == MivoThreadStateStopped) mivo_thread_free(thread);
}

// A copy of an item's figures, so a snapshot stays valid after the list is enumerated again or
// freed. position is the item's index in the list.
struct Seen {
    std::string app_id;
    std::string state;
    float cpu;
    unsigned priority;
    uint32_t stack_size;
    uint32_t stack_min_free;
    uint32_t stack_address;
    size_t position;
};

using Snapshot = std::map<std::string, Seen>;

// Keyed by task name, so two tasks with the same name would leave only the later one.
Snapshot copy_of(MivoThreadList* list) {
    Snapshot snapshot;
    for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
        const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
        snapshot[item->name] = {item->app_id, item->state, item->cpu, item->priority, item->stack_size,
            item->stack_min_free, item->stack_address, i};
    }
    return snapshot;
}

// Adds the shares of all tasks in a snapshot. A full period of core time sums to about 100.
float cpu_sum(const Snapshot& snapshot) {
    float sum = 0;
    for(const auto& [name, seen] : snapshot) sum += seen.cpu;
    return sum;
}

TEST(ThreadList, SnapshotsOfBusySleepingNewAndEndedThreads) {
    static Snapshot first;
    static Snapshot second;
    static Snapshot third;
    static std::string ended_name_after_free;
    static float isr_share;
    static MivoThread* busy;
    // No second hook here. The scenario runs at High, above Busy at Low, so the Test task still
    // gets the core to take its snapshots while Busy spins.
    boot(
        [] {
            busy = mivo_thread_alloc_ex("Busy", 8192, spin_forever, nullptr);
            mivo_thread_set_priority(busy, MivoThreadPriorityLow);
            mivo_thread_set_appid(busy, "busy_app");
            mivo_thread_start(busy);
            MivoThread* sleeper = mivo_thread_alloc_ex("Sleeper", 1024, sleep_forever, nullptr);
            mivo_thread_start(sleeper);
            MivoThread* ending = mivo_thread_alloc_ex("Ending", 1024, sleep_a_while, nullptr);
            mivo_thread_set_state_callback(ending, free_when_stopped);
            mivo_thread_start(ending);
            // Let each one run into its body first.
            mivo_delay_ms(1);

            MivoThreadList* list = mivo_thread_list_alloc();
            // The first enumeration has no earlier counters to compare with.
            EXPECT_TRUE(mivo_thread_enumerate(list));
            first = copy_of(list);
            mivo_delay_ms(100);
            EXPECT_TRUE(mivo_thread_enumerate(list));
            second = copy_of(list);
            // The interrupt share of the period between the first and second enumerations.
            isr_share = mivo_thread_list_get_isr_time(list);

            // "Ending" ends and is freed; its item keeps its own texts.
            mivo_delay_ms(100);
            // The list is not enumerated again here, so the item for Ending is still present
            // although its thread has been freed.
            for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
                const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
                if(strcmp(item->name, "Ending") == 0) ended_name_after_free = item->name + std::string("/") + item->app_id;
            }
            // Started after the second snapshot, so it is new to the list at the third.
            MivoThread* late = mivo_thread_alloc_ex("Late", 1024, sleep_forever, nullptr);
            mivo_thread_start(late);
            mivo_delay_ms(100);
            EXPECT_TRUE(mivo_thread_enumerate(list));
            third = copy_of(list);
            mivo_thread_list_free(list);
        },
        {}, MivoThreadPriorityHigh);
    ASSERT_FALSE(run_scenario().halted()) << thread_test::log_text();

    // Every task, the kernel's own included, with its application id.
    for(const char* name : {"(-_-)", "TimersSrv", "Init", "Test", "Busy", "Sleeper", "Ending"}) {
        EXPECT_TRUE(first.count(name)) << name;
    }
    // Exactly these seven: the kernel's idle and timer tasks, Init, Test and the three started
    // here.
    EXPECT_EQ(first.size(), 7u);
    EXPECT_EQ(first["(-_-)"].app_id, "system");
    EXPECT_EQ(first["TimersSrv"].app_id, "system");
    // The kernel's own tasks report the stacks it gave them.
    EXPECT_EQ(first["(-_-)"].stack_size, 2048u);
    EXPECT_EQ(first["TimersSrv"].stack_size, 2048u);
    EXPECT_EQ(first["Busy"].app_id, "busy_app");
    EXPECT_EQ(first["Sleeper"].app_id, "driver");

    // No previous counter: every share is 0 after the first snapshot.
    EXPECT_EQ(cpu_sum(first), 0.0f);

    EXPECT_EQ(second["Test"].state, "Running");
    EXPECT_EQ(second["Sleeper"].state, "Blocked");
    EXPECT_EQ(second["Busy"].state, "Ready");
    EXPECT_EQ(second["Busy"].priority, static_cast<unsigned>(MivoThreadPriorityLow));
    EXPECT_EQ(second["Busy"].stack_size, 8192u);
    // The reported address is that of the buffer the thread's stack was placed in.
    EXPECT_EQ(second["Busy"].stack_address, reinterpret_cast<uintptr_t>(busy->stack_buffer));
    EXPECT_LT(reinterpret_cast<uintptr_t>(busy->stack_buffer), uintptr_t{1} << 32); // 32-bit, as on the chip
    EXPECT_GT(second["Busy"].stack_min_free, 0u);
    EXPECT_LT(second["Busy"].stack_min_free, 8192u);

    // The busy thread had the core; sleepers and idle had none of it.
    EXPECT_GT(second["Busy"].cpu, 95.0f);
    EXPECT_EQ(second["Sleeper"].cpu, 0.0f);
    EXPECT_EQ(second["(-_-)"].cpu, 0.0f);
    // Busy fills every moment the others leave free, so the shares add up to the whole period.
    EXPECT_NEAR(cpu_sum(second), 100.0f, 0.5f);
    EXPECT_LT(isr_share, 1.0f); // only the tick counts as interrupt time here

    EXPECT_EQ(ended_name_after_free, "Ending/driver");
    EXPECT_FALSE(third.count("Ending"));
    ASSERT_TRUE(third.count("Late"));
    // A task first seen at an enumeration goes after all items already kept.
    EXPECT_EQ(third["Late"].position, third.size() - 1);
    // New at this snapshot, so it has no previous counter and its share is 0.
    EXPECT_EQ(third["Late"].cpu, 0.0f);
    // Even after one task is dropped and another is added, the shares still total the whole
    // period.
    EXPECT_NEAR(cpu_sum(third), 100.0f, 0.5f);
}

// The share arithmetic on hand-made counters.
struct ShareCase {
    const char* name;
    // The task's run-time counter at the previous and at the current snapshot.
    uint32_t counter_previous;
    uint32_t counter_current;
    // The total run time passed to the two process calls. The share is the counter difference over
    // the runtime difference times 100. For Quarter that is 250 / 1000 = 25.
    uint32_t runtime_previous;
    uint32_t runtime_current;
    float cpu;
};

// Resets the simulator and heap without booting, because the list functions are called directly
// and no task runs.
class ThreadListShare : public ::testing::TestWithParam<ShareCase> {
protected:
    void SetUp() override {
        sim::reset();
        memmgr_heap_reset_for_test();
    }
    void TearDown() override { memmgr_heap_reset_for_test(); }
};

TEST_P(ThreadListShare, Computed) {
    const ShareCase& c = GetParam();
    MivoThreadList* list = mivo_thread_list_alloc();
    // A made-up handle that serves as the item's key.
    auto* handle = reinterpret_cast<MivoThread*>(0x1000);
    // Sets the previous runtime at tick 1, before the item exists.
    mivo_thread_list_process(list, c.runtime_previous, 1);
    MivoThreadListItem* item = mivo_thread_list_get_or_insert(list, handle);
    // Looking up the same handle again gives the same item rather than a second one.
    EXPECT_EQ(mivo_thread_list_get_or_insert(list, handle), item);
    // Marks the item as seen in the snapshot processed at tick 2. At tick 3 it is not marked,
    // which is why it is dropped there.
    item->tick = 2;
    item->counter_previous = c.counter_previous;
    item->counter_current = c.counter_current;
    mivo_thread_list_process(list, c.runtime_current, 2);
    ASSERT_EQ(mivo_thread_list_size(list), 1u);
    EXPECT_FLOAT_EQ(item->cpu, c.cpu);
    // Not seen in the next snapshot: dropped.
    mivo_thread_list_process(list, c.runtime_current, 3);
    EXPECT_EQ(mivo_thread_list_size(list), 0u);
    // Gone from the dictionary too: the task comes back as a new item.
    MivoThreadListItem* again = mivo_thread_list_get_or_insert(list, handle);
    EXPECT_EQ(again->counter_current, 0u);
    EXPECT_EQ(mivo_thread_list_size(list), 1u);
    mivo_thread_list_free(list);
}

// Wrapped counts with unsigned wrap: the counter difference is 0x200 and the runtime difference is
// 0x400, so the share is 50. A share over 200 shows 0, while 200 itself is kept. An equal runtime,
// a zero period, gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadListShare,
    ::testing::Values(ShareCase{"Quarter", 1000, 1250, 5000, 6000, 25.0f},
        ShareCase{"Asleep", 1000, 1000, 5000, 6000, 0.0f},
        ShareCase{"NoPreviousCounter", 0, 500, 5000, 6000, 0.0f},
        ShareCase{"CounterWrappedIsADifference", 0xFFFFFF00u, 0x00000100u, 0xFFFFFE00u, 0x00000200u, 50.0f},
        ShareCase{"OverTwoHundredShowsZero", 1000, 3100, 5000, 6000, 0.0f},
        ShareCase{"ExactlyTwoHundredStays", 1000, 3000, 5000, 6000, 200.0f},
        ShareCase{"ZeroPeriod", 1000, 1100, 6000, 6000, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Values 0 to 5 have names, and every value above them gives "?".
TEST(ThreadList, StateNames) {
    const std::pair<uint8_t, const char*> names[] = {{0, "Running"}, {1, "Ready"}, {2, "Blocked"},
        {3, "Suspended"}, {4, "Deleted"}, {5, "Invalid"}, {6, "?"}, {7, "?"}, {255, "?"}};
    for(const auto& [state_value, name] : names) {
        EXPECT_STREQ(mivo_thread_state_name(state_value), name) << int(state_value);
    }
}

// One misuse: the action run as the scenario and the crash message it must produce.
struct ListMisuse {
    const char* name;
    void (*action)();
    const char* message;
};

class ThreadListMisuse : public ::testing::TestWithParam<ListMisuse> {};

TEST_P(ThreadListMisuse, StopsTheSystem) {
    thread_test::expect_crash(GetParam().action, GetParam().message);
}

// GetAtSize asks for the index equal to the size, one past the last item. A null list to process
// stops on an assert, while the other null arguments stop on a check.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadListMisuse,
    ::testing::Values(
        ListMisuse{"GetAtSize",
            [] {
                MivoThreadList* list = mivo_thread_list_alloc();
                mivo_thread_enumerate(list);
                mivo_thread_list_get_at(list, mivo_thread_list_size(list));
            },
            "mivo_check failed"},
        ListMisuse{"EnumerateNull", [] { mivo_thread_enumerate(nullptr); }, "mivo_check failed"},
        ListMisuse{"SizeOfNull", [] { mivo_thread_list_size(nullptr); }, "mivo_check failed"},
        ListMisuse{"ProcessNull", [] { mivo_thread_list_process(nullptr, 0, 0); }, "mivo_assert failed"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
