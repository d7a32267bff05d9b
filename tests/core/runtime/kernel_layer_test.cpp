// Kernel access layer: lock/restore, delays, ticks and critical sections in
// every context they can be called from.
#include "fw_test.h"

#include "mivo/core/kernel.h"
#include "mivo/mivo.h"

#include <FreeRTOS.h>
#include <cmsis_sim.h>
#include <task.h>

#include <gtest/gtest.h>

namespace {

// Test interrupt line; one test also uses the line after it.
constexpr uint32_t kTestIrqLine = 7;

// The first lock finds the scheduler running and returns 0; the second finds it locked and returns
// 1. Restoring 1 keeps it locked and yields 1, and restoring 0 yields 0.
TEST(KernelLock, NestsAndRestores) {
    int32_t first = 99, second = 99, restore1 = 99, restore0 = 99;
    BaseType_t state_after = -1;
    ASSERT_TRUE(fw_test::run_booted([&] {
        first = mivo_kernel_lock();
        second = mivo_kernel_lock();
        restore1 = mivo_kernel_restore_lock(second);
        restore0 = mivo_kernel_restore_lock(first);
        state_after = xTaskGetSchedulerState();
    }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(restore1, 1);
    EXPECT_EQ(restore0, 0);
    // Restoring "suspended" while suspended must not add a level.
    EXPECT_EQ(state_after, taskSCHEDULER_RUNNING);
}

// A value other than the 0 and 1 that lock returns, here 5, is rejected with -1.
TEST(KernelLock, RestoreOfUnknownValueFails) {
    int32_t result = 0;
    ASSERT_TRUE(fw_test::run_booted([&] { result = mivo_kernel_restore_lock(5); }));
    EXPECT_EQ(result, -1);
}

// Before the scheduler starts, lock and restore both return -1. With PRIMASK set,
// mivo_kernel_is_irq_or_masked still reports false.
TEST(KernelLock, BeforeSchedulerReportsNotStarted) {
    int32_t lock = 0, restore = 0;
    bool masked_before_start = true;
    fw_test::boot_main([&] {
        mivo_init();
        lock = mivo_kernel_lock();
        restore = mivo_kernel_restore_lock(0);
        __disable_irq();
        masked_before_start = mivo_kernel_is_irq_or_masked();
        __enable_irq();
    });
    sim::run_for(sim::kNsPerMs);
    EXPECT_EQ(lock, -1);
    EXPECT_EQ(restore, -1);
    EXPECT_FALSE(masked_before_start);
}

// In an interrupt and with interrupts disabled, lock fails a check instead of returning.
TEST(KernelLock, RefusedInInterruptAndMasked) {
    EXPECT_EQ(fw_test::run_crashing([] {
        sim::raise_irq(kTestIrqLine, 10, [] { mivo_kernel_lock(); });
        mivo_delay_tick(1);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        __disable_irq();
        mivo_kernel_lock();
    }), "mivo_check failed");
}

// The tick runs at 1000 Hz, so 5 ms is 5 ticks and the sleep takes one more, 6 in all. A delay of
// 0 ms consumes no tick.
TEST(Delay, MillisecondsSleepOneTickMore) {
    uint32_t slept_5 = 0, slept_0 = 99;
    ASSERT_TRUE(fw_test::run_booted([&] {
        uint32_t start = mivo_get_tick();
        mivo_delay_ms(5);
        slept_5 = mivo_get_tick() - start;
        start = mivo_get_tick();
        mivo_delay_ms(0);
        slept_0 = mivo_get_tick() - start;
    }));
    EXPECT_EQ(slept_5, 6u);
    EXPECT_EQ(slept_0, 0u);
}

// The peer is created at the test thread's own priority, so it does not preempt. It runs only when
// the zero delay yields, which gives the order 1, 2, 3.
TEST(Delay, ZeroYieldsToEqualPriority) {
    // A yield lets another ready thread of the same priority run first.
    std::vector<int> order;
    ASSERT_TRUE(fw_test::run_booted([&] {
        static StaticTask_t tcb;
        static StackType_t stack[256];
        static std::vector<int>* out;
        out = &order;
        xTaskCreateStatic([](void*) {
            out->push_back(2);
            vTaskSuspend(nullptr);
        }, "Peer", 256, nullptr, uxTaskPriorityGet(nullptr), stack, &tcb);
        order.push_back(1);
        mivo_delay_ms(0);
        order.push_back(3);
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// In an interrupt the delay busy-waits in simulated time. 10 ms must land in [10 ms, 11 ms), and 0
// ms must return within 10 µs.
TEST(Delay, SpinsInInterrupt) {
    uint64_t spun_10 = 0, spun_0 = 99;
    ASSERT_TRUE(fw_test::run_booted([&] {
        sim::raise_irq(kTestIrqLine, 10, [&] {
            uint64_t start = sim::now_ns();
            mivo_delay_ms(10);
            spun_10 = sim::now_ns() - start;
            start = sim::now_ns();
            mivo_delay_ms(0);
            spun_0 = sim::now_ns() - start;
        });
        mivo_delay_tick(1);
    }));
    EXPECT_GE(spun_10, 10 * sim::kNsPerMs);
    EXPECT_LT(spun_10, 11 * sim::kNsPerMs);
    EXPECT_LT(spun_0, 10 * sim::kNsPerUs);
}

// The test thread sleeps 5 ticks, which lets the idle task run the queued body. The crash report
// then names the idle context as "[(-_-)]".
TEST(Delay, TickRefusedMaskedAndOnIdle) {
    EXPECT_EQ(fw_test::run_crashing([] {
        __disable_irq();
        mivo_delay_tick(1);
    }), "mivo_check failed");
    // The idle task must never block.
    const std::string idle = fw_test::run_crashing([] {
        sim::run_on_idle([] { mivo_delay_tick(1); });
        mivo_delay_tick(5);
    });
    EXPECT_EQ(idle, "mivo_check failed");
    EXPECT_NE(fw_test::log_text().find("[CRASH][(-_-)] mivo_check failed"), std::string::npos)
        << fw_test::log_text();
}

// At 1000 ticks per second, milliseconds convert one to one: 250 ms is 250 ticks.
TEST(Tick, FrequencyAndConversion) {
    EXPECT_EQ(mivo_kernel_get_tick_frequency(), 1000u);
    EXPECT_EQ(mivo_ms_to_ticks(250), 250u);
}

// Before the scheduler, a section entered with interrupts enabled sets PRIMASK and clears it on
// exit. When PRIMASK is already set, the section raises BASEPRI to 0x14 instead and restores only
// BASEPRI, leaving PRIMASK at 1.
TEST(Critical, BeforeSchedulerDisablesInterrupts) {
    uint32_t primask_inside = 0, primask_after = 1;
    uint32_t basepri_inside = 0, basepri_after = 1, primask_masked_after = 0;
    fw_test::boot_main([&] {
        MivoCriticalInfo info = __mivo_critical_enter();
        primask_inside = __get_PRIMASK();
        __mivo_critical_exit(info);
        primask_after = __get_PRIMASK();

        __disable_irq();
        info = __mivo_critical_enter();
        basepri_inside = __get_BASEPRI();
        __mivo_critical_exit(info);
        basepri_after = __get_BASEPRI();
        primask_masked_after = __get_PRIMASK();
        __enable_irq();
    });
    sim::run_for(sim::kNsPerMs);
    EXPECT_EQ(primask_inside, 1u);
    EXPECT_EQ(primask_after, 0u);
    EXPECT_EQ(basepri_inside, 0x14u);
    EXPECT_EQ(basepri_after, 0u);
    EXPECT_EQ(primask_masked_after, 1u);
}

// The expected order shows the level-4 handler running inside the section, before "inside". The
// level-10 handler runs only after the exit, before "after".
TEST(Critical, ThreadSectionMasksKernelLevelsOnly) {
    // Inside a thread's section a level-4 interrupt still runs, level 10 waits.
    std::vector<std::string> order;
    ASSERT_TRUE(fw_test::run_booted([&] {
        const MivoCriticalInfo info = __mivo_critical_enter();
        sim::raise_irq(kTestIrqLine, 4, [&] { order.push_back("level4"); });
        sim::raise_irq(kTestIrqLine + 1, 10, [&] { order.push_back("level10"); });
        (void)mivo_get_tick();
        order.push_back("inside");
        __mivo_critical_exit(info);
        order.push_back("after");
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"level4", "inside", "level10", "after"}));
}

// From an interrupt, the section records from_isr, raises BASEPRI to 0x14 and puts back 0 on exit.
TEST(Critical, InterruptSectionRaisesAndRestoresBasepri) {
    uint32_t inside = 0, after = 1;
    bool from_isr = false;
    ASSERT_TRUE(fw_test::run_booted([&] {
        sim::raise_irq(kTestIrqLine, 10, [&] {
            const MivoCriticalInfo info = __mivo_critical_enter();
            from_isr = info.from_isr;
            inside = __get_BASEPRI();
            __mivo_critical_exit(info);
            after = __get_BASEPRI();
        });
        mivo_delay_tick(1);
    }));
    EXPECT_TRUE(from_isr);
    EXPECT_EQ(inside, 0x14u);
    EXPECT_EQ(after, 0u);
}

// run_crashing runs its body after the firmware has started, so calling either entry point again
// fails a check.
TEST(StartEntryPoints, InitAfterStartIsMisuse) {
    EXPECT_EQ(fw_test::run_crashing([] { mivo_init(); }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] { mivo_run(); }), "mivo_check failed");
}

} // namespace
