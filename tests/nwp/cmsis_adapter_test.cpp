// The CMSIS-RTOS2 adapter on the running core: priorities as the kernel sees
// them, mutex kinds, time-outs, yields, joins, and refused misuse.

#include "nwp_test_support.h"

#include "cmsis_os2.h"

#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <task.h>

#include <gtest/gtest.h>

// Declared with C linkage, so the crash cases can call the SDK assert hook and the write wrapper
// directly.
extern "C" void assertEFM(const char* file, int line);
extern "C" long __wrap__write_r(void* reent, int fd, const void* buffer, size_t count);

namespace {

using nwp_test::run_booted;
using nwp_test::run_crashing;

struct Observed {
    unsigned kernel_priority = 0;
    void* own_id = nullptr;
    bool ran = false;
};

// Runs inside the new thread. nullptr asks FreeRTOS for the calling task's own priority. The CMSIS
// id and ran are recorded beside it.
void observe(void* argument) {
    auto* seen = static_cast<Observed*>(argument);
    seen->kernel_priority = static_cast<unsigned>(uxTaskPriorityGet(nullptr));
    seen->own_id = osThreadGetId();
    seen->ran = true;
}

struct PriorityCase {
    osPriority_t cmsis;
    unsigned kernel;
};

// Several CMSIS levels share one kernel level. For example, Low4 to Low7 all map to 5, and
// Realtime3 to Realtime7 all map to 29.
TEST(CmsisAdapter, ThreadPrioritiesReachTheKernelAsTheTableSays) {
    // A sample of every band, edges of the squeezed ranges included.
    const PriorityCase cases[] = {
        {osPriorityIdle, 0},          {osPriorityLow, 1},           {osPriorityLow3, 4},
        {osPriorityLow4, 5},          {osPriorityLow7, 5},          {osPriorityBelowNormal, 6},
        {osPriorityBelowNormal7, 10}, {osPriorityNormal, 11},       {osPriorityNormal3, 14},
        {osPriorityNormal7, 15},      {osPriorityAboveNormal, 16},  {osPriorityAboveNormal7, 20},
        {osPriorityHigh, 21},         {osPriorityHigh7, 25},        {osPriorityRealtime, 26},
        {osPriorityRealtime1, 27},    {osPriorityRealtime2, 28},    {osPriorityRealtime3, 29},
        {osPriorityRealtime7, 29},    {osPriorityISR, 31},
    };
    std::vector<Observed> seen(std::size(cases));
    std::vector<void*> records(std::size(cases));
    std::vector<void*> core_ids(std::size(cases));
    ASSERT_TRUE(run_booted([&] {
        for(size_t i = 0; i < std::size(cases); i++) {
            osThreadAttr_t attr = {};
            attr.name = "cmsis_prio";
            attr.stack_size = 1024;
            attr.priority = cases[i].cmsis;
            records[i] = osThreadNew(&observe, &seen[i], &attr);
            // The adapter record returned by osThreadNew holds the core thread it wraps.
            core_ids[i] = static_cast<MivoThreadAdapter*>(records[i])->thread;
            // Terminate waits for the thread to end, as the next test shows, so seen[i] is filled
            // before it is checked.
            osThreadTerminate(records[i]);
        }
    }));
    for(size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(testing::Message() << "CMSIS priority " << static_cast<int>(cases[i].cmsis));
        EXPECT_TRUE(seen[i].ran);
        EXPECT_EQ(seen[i].kernel_priority, cases[i].kernel);
        // Inside the thread the id is the core's, not the adapter record.
        EXPECT_EQ(seen[i].own_id, core_ids[i]);
        EXPECT_NE(seen[i].own_id, records[i]);
    }
}

// The thread sleeps 50 ticks. Terminate must return no earlier than that, with the free heap back
// at its starting size.
TEST(CmsisAdapter, TerminateWaitsForTheThreadToEndAndFreesIt) {
    uint32_t started = 0;
    uint32_t joined = 0;
    size_t heap_before = 0;
    size_t heap_after = 0;
    ASSERT_TRUE(run_booted([&] {
        heap_before = memmgr_get_free_heap();
        osThreadAttr_t attr = {};
        attr.name = "cmsis_sleeper";
        attr.stack_size = 1024;
        attr.priority = osPriorityNormal;
        started = osKernelGetTickCount();
        osThreadId_t id = osThreadNew([](void*) { osDelay(50); }, nullptr, &attr);
        osThreadTerminate(id);
        joined = osKernelGetTickCount();
        heap_after = memmgr_get_free_heap();
    }));
    EXPECT_GE(joined - started, 50u);
    EXPECT_EQ(heap_after, heap_before);
}

TEST(CmsisAdapter, DelayOfZeroLetsAnEqualPriorityThreadRun) {
    Observed seen;
    bool ran_before_delay = true;
    bool ran_after_delay = false;
    ASSERT_TRUE(run_booted([&] {
        osThreadAttr_t attr = {};
        attr.name = "cmsis_peer";
        attr.stack_size = 1024;
        // Equal priority does not preempt, so the peer has not run when osThreadNew returns.
        // osDelay(0) yields to it.
        attr.priority = osPriorityAboveNormal; // 16, the test thread's own level
        osThreadId_t id = osThreadNew(&observe, &seen, &attr);
        ran_before_delay = seen.ran;
        osDelay(0);
        ran_after_delay = seen.ran;
        osThreadTerminate(id);
    }));
    EXPECT_FALSE(ran_before_delay);
    EXPECT_TRUE(ran_after_delay);
}

struct MutexCase {
    const char* name;
    bool with_attr;
    uint32_t attr_bits;
    bool recursive;
};

TEST(CmsisAdapter, MutexKindComesFromAttributeBitZero) {
    // Only bit 0 selects a recursive mutex. 0xFFFFFFFE sets every other bit and still gives a
    // plain one.
    const MutexCase cases[] = {
        {"no attributes", false, 0, false},
        {"bits clear", true, 0, false},
        {"recursive bit", true, osMutexRecursive, true},
        {"other bits only", true, 0xFFFFFFFEu, false},
    };
    std::vector<osStatus_t> second(std::size(cases));
    std::vector<osThreadId_t> owner(std::size(cases));
    osThreadId_t self = nullptr;
    ASSERT_TRUE(run_booted([&] {
        self = osThreadGetId();
        for(size_t i = 0; i < std::size(cases); i++) {
            osMutexAttr_t attr = {};
            attr.attr_bits = cases[i].attr_bits;
            osMutexId_t m = osMutexNew(cases[i].with_attr ? &attr : nullptr);
            EXPECT_EQ(osMutexAcquire(m, 0), osOK);
            // A second acquire with no wait succeeds only on a recursive mutex. The owner must be
            // the calling thread in every case.
            second[i] = osMutexAcquire(m, 0);
            owner[i] = osMutexGetOwner(m);
            // A mutex taken twice is released twice.
            if(second[i] == osOK) osMutexRelease(m);
            osMutexRelease(m);
            osMutexDelete(m);
        }
    }));
    for(size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(second[i] == osOK, cases[i].recursive);
        EXPECT_EQ(owner[i], self);
    }
}

TEST(CmsisAdapter, TimeOutsPassUnchanged) {
    osStatus_t sem_zero = osOK;
    osStatus_t sem_timed = osOK;
    uint32_t sem_ticks = 0;
    uint32_t flags_timed = 0;
    uint32_t flags_ticks = 0;
    uint32_t flags_set = 0;
    ASSERT_TRUE(run_booted([&] {
        // Maximum count 1, starting at 0, so there is nothing to take.
        osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
        // With a time-out of 0, the failed acquire returns osErrorResource at once instead of
        // osErrorTimeout.
        sem_zero = osSemaphoreAcquire(sem, 0);
        uint32_t t0 = osKernelGetTickCount();
        sem_timed = osSemaphoreAcquire(sem, 25);
        sem_ticks = osKernelGetTickCount() - t0;
        osSemaphoreDelete(sem);

        osEventFlagsId_t ef = osEventFlagsNew(nullptr);
        t0 = osKernelGetTickCount();
        flags_timed = osEventFlagsWait(ef, 0x4, osFlagsWaitAny, 40);
        flags_ticks = osKernelGetTickCount() - t0;
        // Setting 0x5 then waiting for all of 0x5 with no time-out returns the flags, 0x5.
        osEventFlagsSet(ef, 0x5);
        flags_set = osEventFlagsWait(ef, 0x5, osFlagsWaitAll, 0);
        osEventFlagsDelete(ef);
    }));
    EXPECT_EQ(sem_zero, osErrorResource);
    EXPECT_EQ(sem_timed, osErrorTimeout);
    EXPECT_EQ(sem_ticks, 25u);
    EXPECT_EQ(flags_timed, osFlagsErrorTimeout);
    EXPECT_EQ(flags_ticks, 40u);
    EXPECT_EQ(flags_set, 0x5u);
}

struct CrashCase {
    const char* name;
    void (*scenario)();
    const char* message;
};

// Casts any integer to osPriority_t, so out-of-range values reach the adapter's check.
void new_thread_at(int32_t priority) {
    osThreadAttr_t attr = {};
    attr.name = "cmsis_bad";
    attr.stack_size = 1024;
    attr.priority = static_cast<osPriority_t>(priority);
    osThreadNew([](void*) {}, nullptr, &attr);
}

class CmsisAdapterMisuse : public testing::TestWithParam<CrashCase> {};

TEST_P(CmsisAdapterMisuse, StopsTheSystem) {
    // run_crashing returns the message the system halted with, compared here to the expected text.
    EXPECT_EQ(run_crashing(GetParam().scenario), GetParam().message);
}

// The test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmsisAdapterMisuse,
    testing::Values(
        CrashCase{"PriorityNone", [] { new_thread_at(osPriorityNone); }, "CMSIS priority out of range"},
        CrashCase{"PriorityError", [] { new_thread_at(osPriorityError); }, "CMSIS priority out of range"},
        // Would narrow to a valid level (31) if it were not checked first.
        CrashCase{"PriorityWrapping", [] { new_thread_at(287); }, "CMSIS priority out of range"},
        CrashCase{"TerminateOwnCoreThreadId", [] { osThreadTerminate(osThreadGetId()); },
                  "Not a CMSIS thread record"},
        CrashCase{"TerminateOtherCoreThreadId",
                  [] {
                      // A core thread's id is not an adapter record, so terminating it through
                      // CMSIS stops the system.
                      MivoThread* t = mivo_thread_alloc_ex("core_thread", 1024, [](void*) -> int32_t { return 0; }, nullptr);
                      mivo_thread_start(t);
                      osThreadTerminate(mivo_thread_get_id(t));
                  },
                  "Not a CMSIS thread record"},
        CrashCase{"SdkAssertion", [] { assertEFM("sl_sdk.c", 42); }, "AssertEFM"},
        CrashCase{"DescriptorWrite", [] { __wrap__write_r(nullptr, 1, "x", 1); }, "write_r()"}),
    [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

} // namespace
