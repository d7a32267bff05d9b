// Kernel assertions and halts: misuse stops the core with "FreeRTOS Assert"
// on the log output, and the harness reports the halt.
#include "kernel_fixture.h"
#include "sim_console.h"

namespace {

// Interrupt line shared by the fault cases and the halt tests; each test installs its own handler
// on it, at level 10, or at level 4 for the Isr4 case.
constexpr uint32_t kLine = 11;

// Static blocks for the kernel objects the cases misuse. The objects are created again in every
// boot, and the handles stored here let the captureless case lambdas reach them.
struct Fixtures {
    StaticSemaphore_t sem_block, mutex_block;
    StaticQueue_t q_block;
    uint32_t q_storage[2];
    StaticEventGroup_t eg_block;
    StaticTask_t tcb;
    StackType_t stack[512];
    SemaphoreHandle_t sem, mutex;
    QueueHandle_t q;
    EventGroupHandle_t eg;
};

// Global because a case's action is a plain function pointer, so its lambda cannot capture and can
// only reach the objects through this variable.
Fixtures fx;

// Where the action runs: Main is inside boot before the scheduler starts, Task is in task T after
// one tick, and Isr10 and Isr4 are in the kLine handler at that level.
enum class Where : uint8_t { Main, Task, Isr10, Isr4 };

struct FaultCase {
    const char* name;
    Where where;
    void (*action)(KernelTest*);
};

class KernelAssert : public KernelTest, public ::testing::WithParamInterface<FaultCase> {};

// The helper runs at priority 3, above T's 2, so it runs at once when T creates it. It reuses one
// TCB and stack, so each case can create only one helper.
void spawn_helper(void (*fn)(void*)) { xTaskCreateStatic(fn, "helper", 512, nullptr, 3, fx.stack, &fx.tcb); }

} // namespace

TEST_P(KernelAssert, StopsTheCore) {
    // Tells TearDown that a halted core is the expected outcome and not a failure.
    expect_halt_ = true;
    const FaultCase c = GetParam();
    bool reached = false;
    // Only the Isr4 case gets the more urgent level 4; every other case that raises the line runs
    // its handler at level 10.
    const uint8_t level = c.where == Where::Isr4 ? 4 : 10;
    // reached is set only if the action returns; a kernel assert stops the core before that line.
    sim::set_irq_handler(kLine, level, [&] {
        c.action(this);
        reached = true;
    });
    // Boots directly instead of using start(), because the Main case must act before
    // vTaskStartScheduler is called.
    sim::boot([&] {
        fx.sem = xSemaphoreCreateBinaryStatic(&fx.sem_block);
        fx.mutex = xSemaphoreCreateMutexStatic(&fx.mutex_block);
        fx.q = xQueueCreateStatic(2, sizeof(uint32_t), reinterpret_cast<uint8_t*>(fx.q_storage), &fx.q_block);
        fx.eg = xEventGroupCreateStatic(&fx.eg_block);
        if(c.where == Where::Main) {
            c.action(this);
            reached = true;
        }
        spawn("T", 2, [&] {
            // The action runs only after one tick has passed with the scheduler running and T
            // resumed from a delay.
            vTaskDelay(1);
            if(c.where == Where::Task) {
                c.action(this);
                reached = true;
            } else {
                // Non-task cases enter the handler from here, so the action runs in interrupt
                // context at the chosen level.
                sim::raise_irq(kLine);
            }
            // Reached only if the action returned; T then parks here, and the reached check fails.
            vTaskDelay(portMAX_DELAY);
        });
        vTaskStartScheduler();
    });
    const auto r = run_ms(10);
    EXPECT_EQ(r.stop, sim::Stop::Halted);
    // Proves that execution stopped inside the action and not after it.
    EXPECT_FALSE(reached);
    // The assert message must be the whole console output, so nothing else may have been written
    // first.
    EXPECT_EQ(sim::console_text(), "FreeRTOS Assert\r\n");
    // A second run must still report Halted, so the core does not resume after the assert.
    EXPECT_EQ(run_ms(10).stop, sim::Stop::Halted); // for good
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelAssert,
    ::testing::Values(
        FaultCase{"DelayWithSchedulerSuspended", Where::Task,
                  [](KernelTest*) {
                      vTaskSuspendAll();
                      vTaskDelay(5);
                  }},
        FaultCase{"ReceiveWithTicksWhileSuspendedEvenIfDataIsThere", Where::Task,
                  [](KernelTest*) {
                      // Fills the queue first, so the receive below would not need to block; the
                      // assert must come from the nonzero timeout while the scheduler is
                      // suspended.
                      uint32_t v = 1;
                      xQueueSend(fx.q, &v, 0);
                      vTaskSuspendAll();
                      xQueueReceive(fx.q, &v, 10);
                  }},
        FaultCase{"TakeInsideCriticalSection", Where::Task,
                  [](KernelTest*) {
                      taskENTER_CRITICAL();
                      xSemaphoreTake(fx.sem, 10);
                  }},
        FaultCase{"NotifyWaitWithInterruptsDisabled", Where::Task,
                  [](KernelTest*) {
                      __disable_irq();
                      ulTaskNotifyTake(pdTRUE, 10);
                  }},
        FaultCase{"StreamReceiveUnderBasepri", Where::Task,
                  [](KernelTest*) {
                      static StaticStreamBuffer_t b;
                      static uint8_t s[8];
                      StreamBufferHandle_t sb = xStreamBufferCreateStatic(8, 1, s, &b);
                      uint8_t x;
                      // A nonzero BASEPRI masks part of the interrupt levels while the task asks
                      // to block on the buffer.
                      __set_BASEPRI(0x20);
                      xStreamBufferReceive(sb, &x, 1, 10);
                  }},
        FaultCase{"SecondStreamReceiverBlocks", Where::Task,
                  [](KernelTest*) {
                      static StaticStreamBuffer_t b;
                      static uint8_t s[8];
                      // Static so that the helper's captureless lambda can reach the same buffer.
                      static StreamBufferHandle_t sb;
                      sb = xStreamBufferCreateStatic(8, 1, s, &b);
                      // The helper runs at once and blocks forever on the empty buffer, so T's
                      // timed receive below would make a second waiting receiver.
                      spawn_helper([](void*) {
                          uint8_t x;
                          xStreamBufferReceive(sb, &x, 1, portMAX_DELAY);
                      });
                      uint8_t x;
                      xStreamBufferReceive(sb, &x, 1, 10);
                  }},
        FaultCase{"SecondStreamSenderBlocks", Where::Task,
                  [](KernelTest*) {
                      static StaticStreamBuffer_t b;
                      static uint8_t s[8];
                      static StreamBufferHandle_t sb;
                      sb = xStreamBufferCreateStatic(8, 1, s, &b);
                      // Fills all 8 bytes of storage, so any further send has to wait.
                      xStreamBufferSend(sb, "12345678", 8, 0); // full
                      // The helper preempts T and becomes the first blocked sender; T's timed send
                      // is then the second.
                      spawn_helper([](void*) { xStreamBufferSend(sb, "a", 1, portMAX_DELAY); });
                      xStreamBufferSend(sb, "b", 1, 10);
                  }},
        FaultCase{"BlockInInterrupt", Where::Isr10, [](KernelTest*) { xSemaphoreTake(fx.sem, 10); }},
        FaultCase{"KernelCallFromLevelAboveTheMask", Where::Isr4,
                  [](KernelTest*) { xSemaphoreGiveFromISR(fx.sem, nullptr); }},
        FaultCase{"TaskCriticalSectionInInterrupt", Where::Isr10, [](KernelTest*) { taskENTER_CRITICAL(); }},
        FaultCase{"BlockBeforeSchedulerStarts", Where::Main, [](KernelTest*) { xSemaphoreTake(fx.sem, 10); }},
        FaultCase{"MutexGivenByAnotherTask", Where::Task,
                  [](KernelTest*) {
                      // The mutex is free, so the helper takes it with zero ticks and then parks
                      // forever still holding it.
                      spawn_helper([](void*) {
                          xSemaphoreTake(fx.mutex, 0);
                          vTaskDelay(portMAX_DELAY);
                      });
                      // T gives a mutex that the helper holds.
                      xSemaphoreGive(fx.mutex);
                  }},
        FaultCase{"DeletingAMutexHolder", Where::Task,
                  [](KernelTest*) {
                      spawn_helper([](void*) {
                          xSemaphoreTake(fx.mutex, 0);
                          vTaskDelay(portMAX_DELAY);
                      });
                      // A task handle is the address of its static TCB, so this deletes the parked
                      // helper while it holds the mutex.
                      vTaskDelete(reinterpret_cast<TaskHandle_t>(&fx.tcb));
                  }},
        FaultCase{"EventBitsInTheControlByte", Where::Task,
                  [](KernelTest*) { xEventGroupSetBits(fx.eg, 0x01000000u); }},
        FaultCase{"ExitCriticalWithoutEnter", Where::Task, [](KernelTest*) { taskEXIT_CRITICAL(); }},
        FaultCase{"SuspendSelfWhileSchedulerSuspended", Where::Task,
                  [](KernelTest*) {
                      vTaskSuspendAll();
                      vTaskSuspend(nullptr);
                  }},
        FaultCase{"TaskFunctionReturns", Where::Task,
                  [](KernelTest*) {
                      // The helper's function returns at once. Because it is the raw function
                      // passed to xTaskCreateStatic, no vTaskDelete follows it.
                      spawn_helper([](void*) {});
                      vTaskDelay(1);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Text written straight to the console, then a wait for interrupt with PRIMASK set, must be
// detected as a permanent halt even though another task still has delays pending.
TEST_F(KernelTest, MaskedWaitForInterruptHaltsWithTheLogText) {
    expect_halt_ = true;
    start([&] {
        spawn("crasher", 1, [&] {
            vTaskDelay(3);
            static const char text[] = "System halted\r\n";
            sim_console_write(text, sizeof(text) - 1);
            __disable_irq();
            for(;;) __WFI();
        });
        spawn("other", 1, [&] { for(;;) vTaskDelay(1); });
    });
    const auto r = run_ms(100);
    EXPECT_EQ(r.stop, sim::Stop::Halted);
    // The halt must be reported soon after the crasher's 3-tick delay, not at the end of the 100
    // ms budget.
    EXPECT_LT(r.time_ns, 5 * sim::kNsPerMs);
    EXPECT_TRUE(sim::is_halted());
    // Only the task's own text is on the console, with no kernel assert message.
    EXPECT_EQ(sim::console_text(), "System halted\r\n");
}

TEST_F(KernelTest, MaskedWaitInsideAnInterruptHaltsWhenOnlyTheTickRemains) {
    expect_halt_ = true;
    sim::set_irq_handler(kLine, 10, [] {
        __disable_irq();
        for(;;) __WFI(); // the tick is less urgent: nothing can wake this
    });
    start([&] {
        spawn("T", 1, [&] {
            vTaskDelay(2);
            sim::raise_irq(kLine);
            // Never logged: the handler never returns, so the log checked below stays empty.
            note("never");
        });
    });
    const auto r = run_ms(100);
    EXPECT_EQ(r.stop, sim::Stop::Halted);
    // The halt must be found within 3 ms, shortly after the 2-tick delay.
    EXPECT_LT(r.time_ns, 3 * sim::kNsPerMs);
    EXPECT_EQ(log(), "");
}

TEST_F(KernelTest, BreakpointHaltsWhenADebuggerIsAttached) {
    expect_halt_ = true;
    sim::set_debugger_attached(true);
    bool attached = false;
    start([&] {
        spawn("T", 1, [&] {
            // Reads the core debug status register, to show the simulated attach is visible to the
            // code running on the core.
            attached = (CoreDebug->DHCSR & CoreDebug_DHCSR_C_DEBUGEN_Msk) != 0;
            __disable_irq();
            for(;;) {
                // With a debugger attached, the breakpoint halts the core before the WFI is
                // reached.
                __BKPT(0);
                __WFI();
            }
        });
    });
    EXPECT_EQ(run_ms(10).stop, sim::Stop::Halted);
    EXPECT_TRUE(attached);
}

TEST_F(KernelTest, WaitForInterruptSleepsUntilAnInterrupt) {
    std::vector<uint64_t> woke;
    // An empty handler at level 8; it only gives the line something to run when it is taken.
    sim::set_irq_handler(kLine, 8, [] {});
    sim::raise_irq_at(7 * sim::kNsPerMs, kLine);
    sim::boot([&] {
        __WFI(); // no scheduler, no tick: only the line wakes it
        woke.push_back(sim_time_ns());
        __disable_irq();
        sim::raise_irq_at(sim_time_ns() + sim::kNsPerMs, kLine);
        __WFI(); // masked: woken by the pending line, which is not taken
        woke.push_back(sim_time_ns());
        // The line woke the WFI but stayed pending, because PRIMASK kept its handler from running.
        EXPECT_TRUE(NVIC_GetPendingIRQ(kLine));
        __enable_irq();
        // Enabling interrupts takes the pending line at once, which clears its pending bit.
        EXPECT_FALSE(NVIC_GetPendingIRQ(kLine));
    });
    const auto r = run_ms(20);
    // MainReturned, because the boot function returns without ever starting the scheduler.
    EXPECT_EQ(r.stop, sim::Stop::MainReturned);
    ASSERT_EQ(woke.size(), 2u);
    // Each wake must fall within 1 µs of its raise time: 7 ms for the first and 8 ms for the
    // second.
    EXPECT_NEAR(static_cast<double>(woke[0]), 7e6, 1e3);
    EXPECT_NEAR(static_cast<double>(woke[1]), 8e6, 1e3);
}

TEST_F(KernelTest, ResetGivesAFreshCoreAfterAHalt) {
    expect_halt_ = true;
    start([&] { spawn("T", 1, [] { __BKPT(0); }); });
    EXPECT_EQ(run_ms(5).stop, sim::Stop::Halted);
    // Reset clears the halt, the simulated time and the console, as checked below.
    sim::reset();
    // From here TearDown again requires that the core is not halted.
    expect_halt_ = false;
    EXPECT_FALSE(sim::is_halted());
    EXPECT_EQ(sim::now_ns(), 0u);
    EXPECT_EQ(sim::console_text(), "");
    start([&] {
        spawn("T", 1, [&] {
            vTaskDelay(3);
            // Logs 3, because the fresh core's tick count starts from 0 again.
            note(std::to_string(xTaskGetTickCount()));
        });
    });
    // Stop::Time means the second boot ran the full 5 ms without halting.
    EXPECT_EQ(run_ms(5).stop, sim::Stop::Time);
    EXPECT_EQ(log(), "3");
}
