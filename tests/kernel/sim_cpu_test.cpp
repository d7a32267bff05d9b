// The core model under the kernel: SysTick, the cycle counter, priority
// registers, exception state, simulated time, the event queue and the inbox.
#include <thread>

#include "kernel_fixture.h"

using SimCpu = KernelTest;

TEST_F(SimCpu, SysTickInterruptsEveryReloadPlusOneCycles) {
    std::vector<uint64_t> at;
    std::vector<uint32_t> vals;
    sim_cpu_set_vector(SIM_EXC_SYSTICK, nullptr);
    sim::boot([&] {
        // The vector takes a capture-free lambda, so the result vector is reached through a static
        // pointer set just before.
        static std::vector<uint64_t>* out;
        out = &at;
        sim_cpu_set_vector(SIM_EXC_SYSTICK, [] { out->push_back(sim_time_cycles()); });
        // A reload of 1000 cycles returns 0 and sets an interrupt every 1000 cycles, with VAL
        // counting down from 999. 0x2000000 does not fit the 24-bit reload, so it returns 1.
        EXPECT_EQ(SysTick_Config(1000), 0u);
        EXPECT_EQ(SysTick_Config(0x2000000), 1u); // does not fit 24 bits
        // SysTick_Config sets the lowest priority, (1 << priority bits) - 1; 63 matches six
        // implemented bits, as do the << 2 shifts in the priority test.
        EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 63u);
        const uint64_t start = sim_time_cycles();
        while(at.size() < 5) {
            vals.push_back(SysTick->VAL);
        }
        // COUNTFLAG is set once the counter has wrapped, and reading CTRL clears it, so the second
        // read sees 0.
        EXPECT_TRUE(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk);
        EXPECT_FALSE(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk); // cleared by the read
        EXPECT_GE(at[0] - start, 900u);
    });
    run_ms(1);
    ASSERT_GE(at.size(), 5u);
    // Each gap between interrupts must be within 50 cycles of the 1000-cycle period.
    for(size_t i = 1; i < at.size(); ++i) EXPECT_NEAR(static_cast<double>(at[i] - at[i - 1]), 1000.0, 50.0);
    for(uint32_t v : vals) EXPECT_LE(v, 999u);
}

TEST_F(SimCpu, CycleCounterFollowsTimeAndSpinsAdvanceIt) {
    uint32_t frozen = 0, written = 0;
    uint64_t spin_ns = 0;
    sim::boot([&] {
        // The cycle counter reads 0 until trace and counting are enabled below.
        EXPECT_EQ(DWT->CYCCNT, 0u); // off after reset
        CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA_Msk;
        DWT->CYCCNT = 0;
        DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;
        const uint64_t t0 = sim_time_ns();
        const uint32_t c0 = DWT->CYCCNT;
        while(DWT->CYCCNT - c0 < 180000u) { // 1 ms at 180 MHz
        }
        spin_ns = sim_time_ns() - t0;
        DWT->CTRL &= ~DWT_CTRL_CYCCNTENA_Msk;
        // With counting disabled the value holds, so two reads in a row match.
        frozen = DWT->CYCCNT;
        EXPECT_EQ(DWT->CYCCNT, frozen);
        DWT->CYCCNT = 5;
        DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;
        // The written 5 is kept, and re-enabling only adds the few cycles spent since, well under
        // 100.
        written = DWT->CYCCNT;
    });
    run_ms(5);
    EXPECT_NEAR(static_cast<double>(spin_ns), 1e6, 1e3);
    EXPECT_GE(written, 5u);
    EXPECT_LT(written, 5u + 100u);
}

TEST_F(SimCpu, ClockChangeReanchorsCycleTime) {
    uint64_t ns_per_100k = 0;
    sim::boot([&] {
        DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;
        // The new clock rate applies from this point, so 100000 cycles at 50 ns take 5e6 ns.
        SystemCoreClock = 20000000u; // 20 MHz: 50 ns a cycle
        const uint32_t c0 = DWT->CYCCNT;
        const uint64_t t0 = sim_time_ns();
        while(DWT->CYCCNT - c0 < 100000u) {
        }
        ns_per_100k = sim_time_ns() - t0;
        // The core waits for interrupts, so simulated time can reach the 10 ms event.
        for(;;) __WFI();
    });
    sim::raise_irq_at(10 * sim::kNsPerMs, 1); // events keep their time across the change
    uint64_t fired = 0;
    sim::set_irq_handler(1, 8, [&] { fired = sim_time_ns(); });
    run_ms(20);
    EXPECT_NEAR(static_cast<double>(ns_per_100k), 5e6, 5e3);
    EXPECT_NEAR(static_cast<double>(fired), 10e6, 2000.0); // within a few cycles at 20 MHz
}

TEST_F(SimCpu, PriorityRegistersAndExceptionState) {
    sim::boot([&] {
        NVIC_SetPriority(5, 5);
        // Six priority bits sit at the top of the 8-bit field, so 5 is stored as 5 << 2 = 0x14.
        EXPECT_EQ(NVIC->IP[5], 0x14u);
        EXPECT_EQ(NVIC_GetPriority(5), 5u);
        NVIC_SetPriority(PendSV_IRQn, 15);
        // SHPR is indexed by exception number minus 4; PendSV is exception 14, so its priority
        // sits at SHPR[10].
        EXPECT_EQ(SCB->SHPR[10], 15u << 2);
        // Group 0 gives all six bits to preemption and none to subpriority, so 15 passes through
        // unchanged.
        EXPECT_EQ(NVIC_EncodePriority(0, 15, 0), 15u);
        EXPECT_EQ(NVIC_EncodePriority(5, 3, 1), (3u << 4) | 1u); // group 5: 2 preempt bits, 4 sub bits
        NVIC_EnableIRQ(40);
        // IRQ 40 lives in word 40 / 32 = 1, at bit 40 % 32 = 8.
        EXPECT_EQ(NVIC->ISER[1], 1u << 8);
        EXPECT_EQ(NVIC_GetEnableIRQ(40), 1u);
        NVIC_DisableIRQ(40);
        EXPECT_EQ(NVIC_GetEnableIRQ(40), 0u);
        NVIC_SetPendingIRQ(40); // disabled: stays pending
        EXPECT_EQ(NVIC_GetPendingIRQ(40), 1u);
        EXPECT_TRUE(SCB->ICSR & SCB_ICSR_ISRPENDING_Msk);
        NVIC_ClearPendingIRQ(40);
        EXPECT_EQ(NVIC_GetPendingIRQ(40), 0u);
        // With interrupts masked, the pending PendSV is not taken, so its set and clear bits can
        // be read back.
        __disable_irq();
        SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
        EXPECT_TRUE(SCB->ICSR & SCB_ICSR_PENDSVSET_Msk);
        SCB->ICSR = SCB_ICSR_PENDSVCLR_Msk;
        EXPECT_FALSE(SCB->ICSR & SCB_ICSR_PENDSVSET_Msk);
        __enable_irq();
        EXPECT_EQ(SCB->CPUID, 0x410FC241u);
        EXPECT_EQ(__get_IPSR(), 0u);
    });
    uint32_t vectactive = 0, ipsr = 0;
    bool active = false;
    sim::set_irq_handler(7, 9, [&] {
        vectactive = SCB->ICSR & SCB_ICSR_VECTACTIVE_Msk;
        ipsr = __get_IPSR();
        active = NVIC_GetActive(7);
    });
    sim::raise_irq(7);
    run_ms(1);
    EXPECT_EQ(vectactive, SIM_EXC_IRQ(7));
    EXPECT_EQ(ipsr, SIM_EXC_IRQ(7));
    EXPECT_TRUE(active);
}

TEST_F(SimCpu, EventsRunInTimeOrderAndTiesInSchedulingOrder) {
    std::string order;
    sim::boot([] {
        for(;;) __WFI();
    });
    sim_event_at(3000, [&] { order += "c"; });
    sim_event_at(1000, [&] { order += "a"; });
    // This event ties with "a" at 1000 ns and runs after it, because it was scheduled later.
    sim_event_at(1000, [&] { order += "b"; });
    const sim_event_id gone = sim_event_at(2000, [&] { order += "x"; });
    // The first cancel removes the event, so "x" never runs; cancelling the same id again returns
    // false.
    EXPECT_TRUE(sim_event_cancel(gone));
    EXPECT_FALSE(sim_event_cancel(gone));
    uint64_t at = 0;
    sim_event_at(2500, [&] { at = sim_time_ns(); });
    run_ms(1);
    EXPECT_EQ(order, "abc");
    EXPECT_GE(at, 2500u);
    // The event fires at 2500 ns or within 10 ns after it.
    EXPECT_LT(at, 2510u);
}

TEST_F(SimCpu, IdleTimeJumpsToTheNextEvent) {
    start([&] { spawn("T", 1, [] { vTaskDelay(pdMS_TO_TICKS(10000)); }); });
    // The wall time this takes is a figure of `make bench`.
    EXPECT_EQ(sim::run_for(10 * sim::kNsPerS).stop, sim::Stop::Time);
    // The only task sleeps the whole time, so simulated time advances to exactly 10 s and the run
    // stops for time.
    EXPECT_EQ(sim::now_ns(), 10 * sim::kNsPerS);
}

TEST_F(SimCpu, InboxJobsFromOtherThreadsRunOnTheCore) {
    std::thread::id core_thread = std::this_thread::get_id(), ran_on;
    bool done = false;
    start([&] {
        spawn("T", 1, [&] {
            for(;;) {
                vTaskDelay(1);
                if(done) break;
            }
            note("seen");
        });
    });
    run_ms(2);
    // The job is posted from another thread but runs on the core's thread. It sets done, which the
    // task's loop sees on its next tick.
    std::thread poster([&] { sim_inbox_post([&] { ran_on = std::this_thread::get_id(); done = true; }); });
    poster.join();
    run_ms(5);
    EXPECT_EQ(ran_on, core_thread);
    EXPECT_EQ(log(), "seen");
}

TEST_F(SimCpu, TraceRecordsSwitchesAndInterrupts) {
    sim::trace_enable(true);
    sim::set_irq_handler(2, 8, [] {});
    sim::raise_irq_at(1500000, 2);
    start([&] {
        spawn("A", 1, [] {
            vTaskDelay(2);
            for(;;) vTaskDelay(portMAX_DELAY);
        });
    });
    run_ms(3);
    const std::string t = sim::trace_text(false);
    EXPECT_NE(t.find(" switch A\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" switch (-_-)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("1500000 enter 18\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" exit 18\n"), std::string::npos) << t;
    // Exception 15 (SysTick) is left out of the text unless trace_text is given true.
    EXPECT_EQ(t.find("enter 15"), std::string::npos); // ticks left out
    EXPECT_NE(sim::trace_text(true).find("enter 15"), std::string::npos);
}
