// Scheduling: preemption, FIFO among equals, time slicing, critical sections
// and interrupt levels, scheduler suspension, task life cycle and the task
// queries.
#include <cerrno>
#include <cstring>

#include "kernel_fixture.h"

namespace {

// The test tasks raise this line with a handler at level 10.
constexpr uint32_t kLine = 3; // test interrupt line

// How the actor makes the woken task ready: by creating it, giving a semaphore, sending a
// notification, or raising an interrupt that gives the semaphore.
enum class Wake : uint8_t { Create, Give, Notify, Interrupt };

struct WakeCase {
    const char* name;
    Wake how;
    UBaseType_t woken_prio; // the acting task runs at 2
    const char* expected;
};

class Preemption : public KernelTest, public ::testing::WithParamInterface<WakeCase> {};

} // namespace

TEST_P(Preemption, WokenTaskRunsAtOnceOnlyWhenHigher) {
    const WakeCase c = GetParam();
    static StaticSemaphore_t sem_block;
    SemaphoreHandle_t sem = nullptr;
    TaskHandle_t woken = nullptr;
    // For Create the body only notes; in the other cases it first waits for the actor's give or
    // notification.
    auto woken_body = [this, &sem, c] {
        if(c.how == Wake::Give || c.how == Wake::Interrupt) xSemaphoreTake(sem, portMAX_DELAY);
        if(c.how == Wake::Notify) ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        note("woken");
    };
    // Gives from the interrupt and requests a switch only if the give made a more urgent task
    // ready.
    sim::set_irq_handler(kLine, 10, [&] {
        BaseType_t hp = pdFALSE;
        xSemaphoreGiveFromISR(sem, &hp);
        portYIELD_FROM_ISR(hp);
    });
    start([&] {
        sem = xSemaphoreCreateBinaryStatic(&sem_block);
        // Relative priority: woken_prio 1 gives 3, above the actor, and woken_prio 0 gives 2,
        // equal to the actor.
        if(c.how != Wake::Create) woken = spawn("woken", c.woken_prio + 2, woken_body);
        spawn("actor", 2, [&] {
            // The woken task (if any) is blocked by now only when it ran first;
            // give it the processor so that it waits.
            vTaskDelay(1);
            switch(c.how) {
            // For Create, woken_prio is passed as the absolute priority.
            case Wake::Create: spawn("woken", c.woken_prio, woken_body); break;
            case Wake::Give: xSemaphoreGive(sem); break;
            case Wake::Notify: xTaskNotifyGive(woken); break;
            case Wake::Interrupt: sim::raise_irq(kLine); break;
            }
            // The log order shows whether the woken task ran before the actor went on: "woken
            // actor" means it preempted the actor at once.
            note("actor");
        });
    });
    run_ms(20);
    EXPECT_EQ(log(), c.expected);
}

// For create the woken priority is absolute; otherwise it is relative to the
// actor's (woken_prio + 2), so 1 means higher and 0 equal.
INSTANTIATE_TEST_SUITE_P(
    Kernel, Preemption,
    ::testing::Values(WakeCase{"CreateHigher", Wake::Create, 3, "woken actor"},
                      WakeCase{"CreateEqual", Wake::Create, 2, "actor woken"},
                      WakeCase{"GiveHigher", Wake::Give, 1, "woken actor"},
                      WakeCase{"GiveEqual", Wake::Give, 0, "actor woken"},
                      WakeCase{"NotifyHigher", Wake::Notify, 1, "woken actor"},
                      WakeCase{"NotifyEqual", Wake::Notify, 0, "actor woken"},
                      WakeCase{"InterruptHigher", Wake::Interrupt, 1, "woken actor"},
                      WakeCase{"InterruptEqual", Wake::Interrupt, 0, "actor woken"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, EqualPriorityTasksRunAndWakeInFifoOrder) {
    static StaticSemaphore_t block;
    SemaphoreHandle_t sem = nullptr;
    start([&] {
        // Maximum count 3 and initial count 0, so every take blocks until a give.
        sem = xSemaphoreCreateCountingStatic(3, 0, &block);
        for(const char* n : {"A", "B", "C"}) {
            spawn(n, 2, [this, n, &sem] {
                note(n);
                // The yield hands the core to the next equal task in creation order, so the log
                // reads A B C and then A2 B2 C2.
                taskYIELD();
                note(std::string(n) + "2");
                xSemaphoreTake(sem, portMAX_DELAY);
                note(std::string(n) + "3");
            });
        }
        // A later, higher waiter goes ahead of the earlier equal ones.
        spawn("H", 1, [this, &sem] {
            vTaskPrioritySet(nullptr, 2); // joins the same level last
            taskYIELD();
            vTaskPrioritySet(nullptr, 3);
            xSemaphoreTake(sem, portMAX_DELAY);
            note("H3");
        });
        // At priority 1 the giver is below every waiter, so each give wakes one task, which runs
        // before the next give. H, at 3, is woken first; then A, B and C follow in the order they
        // began waiting. The fourth give finds no waiter and only raises the count.
        spawn("giver", 1, [&sem] {
            // The 2-tick delay makes sure every other task is already blocked before the first
            // give.
            vTaskDelay(2);
            for(int i = 0; i < 4; ++i) xSemaphoreGive(sem);
        });
    });
    run_ms(10);
    EXPECT_EQ(log(), "A B C A2 B2 C2 H3 A3 B3 C3");
}

TEST_F(KernelTest, PreemptedTaskResumesAfterItsReadyEquals) {
    static StaticSemaphore_t block;
    SemaphoreHandle_t sem = nullptr;
    start([&] {
        sem = xSemaphoreCreateBinaryStatic(&block);
        spawn("H", 3, [&] {
            xSemaphoreTake(sem, portMAX_DELAY);
            note("H");
        });
        spawn("A", 2, [&] {
            note("A");
            xSemaphoreGive(sem); // H preempts A while B and C are ready
            note("A2");
        });
        for(const char* n : {"B", "C"}) spawn(n, 2, [this, n] { note(n); });
    });
    run_ms(5);
    // A, preempted by H, is queued behind B and C, which were already ready at its level, so A2
    // comes last.
    EXPECT_EQ(log(), "A H B C A2");
}

TEST_F(KernelTest, BeforeStartTheCurrentTaskIsTheMostUrgentCreated) {
    std::vector<std::string> current;
    auto name = [] {
        TaskHandle_t t = xTaskGetCurrentTaskHandle();
        return std::string(t ? pcTaskGetName(t) : "none");
    };
    start([&] {
        // No task exists yet, so there is no current task.
        current.push_back(name());
        spawn("low", 1, [this] { note("low"); });
        current.push_back(name());
        spawn("high", 3, [this] { note("high"); });
        spawn("lower", 2, [this] { note("lower"); });
        current.push_back(name());
        spawn("high2", 3, [this] { note("high2"); });
        current.push_back(name()); // the latest of equals
        // The current task already reports eRunning before the scheduler starts.
        EXPECT_EQ(eTaskGetState(xTaskGetCurrentTaskHandle()), eRunning);
    });
    run_ms(5);
    EXPECT_EQ(current, (std::vector<std::string>{"none", "low", "high", "high2"}));
    // The timer task, created at the start, is more urgent still and runs
    // first; after it the equals run in the order they were created.
    EXPECT_EQ(log(), "high high2 lower low");
}

TEST_F(KernelTest, BusyTasksOfEqualPriorityShareTheCoreByTicks) {
    uint64_t count[2] = {0, 0};
    // Records switches so the time slices can be measured below.
    sim::trace_enable(true);
    start([&] {
        spawn("busyA", 1, [&] { for(;;) { ++count[0]; __NOP(); } });
        spawn("busyB", 1, [&] { for(;;) { ++count[1]; __NOP(); } });
    });
    run_ms(100);
    int switches = 0;
    uint64_t last = 0;
    for(const auto& e : sim::trace()) {
        // Switches in the first 5 ms are skipped, leaving only the steady sharing between the two
        // busy tasks.
        if(e.kind != sim::TraceKind::Switch || e.time_ns < 5 * sim::kNsPerMs) continue;
        if(last) {
            // Each slice must last one tick, 1 ms, within 20 µs.
            EXPECT_NEAR(static_cast<double>(e.time_ns - last), 1e6, 2e4) << "switch at " << e.time_ns;
        }
        last = e.time_ns;
        ++switches;
    }
    // 95 ms of one-tick slices after the 5 ms skip gives about 95 switches, so at least 90 are
    // required.
    EXPECT_GE(switches, 90);
    EXPECT_GT(count[0], 0u);
    // Both tasks must get equal shares of the core, within 5%.
    EXPECT_NEAR(static_cast<double>(count[0]) / static_cast<double>(count[1]), 1.0, 0.05);
}

TEST_F(KernelTest, Level4InterruptRunsInsideCriticalSectionOthersWaitForExit) {
    for(auto [line, level] : {std::pair<uint32_t, uint8_t>{4, 4}, {5, 5}, {10, 10}}) {
        sim::set_irq_handler(line, level, [this, level = level] { note("irq" + std::to_string(level)); });
    }
    start([&] {
        spawn("T", 1, [&] {
            taskENTER_CRITICAL();
            // 0x14 is level 5 shifted left by 2, the same encoding as the 11 << 2 written in the
            // next test. Level 4 stays unmasked while levels 5 and 10 wait.
            EXPECT_EQ(__get_BASEPRI(), 0x14u);
            NVIC_SetPendingIRQ(10);
            NVIC_SetPendingIRQ(5);
            NVIC_SetPendingIRQ(4);
            note("in");
            // On exit, level 5 runs before level 10 even though 10 was pended first, because the
            // lower level number is more urgent.
            taskEXIT_CRITICAL();
            note("out");
        });
    });
    run_ms(5);
    EXPECT_EQ(log(), "irq4 in irq5 irq10 out");
}

TEST_F(KernelTest, MoreUrgentInterruptsNestAndMasksHoldThemOff) {
    sim::set_irq_handler(1, 7, [this] { note("irq7"); });
    sim::set_irq_handler(2, 10, [this] {
        note("irq10-start");
        EXPECT_EQ(__get_IPSR(), SIM_EXC_IRQ(2));
        NVIC_SetPendingIRQ(1); // more urgent: nests here
        note("irq10-end");
    });
    sim::set_irq_handler(3, 12, [this] { note("irq12"); });
    start([&] {
        spawn("T", 1, [&] {
            NVIC_SetPendingIRQ(2);
            note("|");
            __disable_irq();
            NVIC_SetPendingIRQ(3);
            note("masked");
            __enable_irq();
            note("|");
            __set_BASEPRI(11 << 2);
            NVIC_SetPendingIRQ(3); // level 12 is masked by BASEPRI 11
            NVIC_SetPendingIRQ(1); // level 7 is not
            note("basepri");
            // Clearing BASEPRI lets the pending level 12 run before the task body returns.
            __set_BASEPRI(0);
        });
    });
    run_ms(5);
    EXPECT_EQ(log(), "irq10-start irq7 irq10-end | masked irq12 | irq7 basepri irq12");
}

TEST_F(KernelTest, SwitchesWaitWhileTheSchedulerIsSuspended) {
    static StaticSemaphore_t block;
    SemaphoreHandle_t sem = nullptr;
    TaskHandle_t high = nullptr;
    sim::set_irq_handler(kLine, 10, [&] {
        BaseType_t hp = pdFALSE;
        vTaskNotifyGiveFromISR(high, &hp);
        portYIELD_FROM_ISR(hp);
    });
    start([&] {
        sem = xSemaphoreCreateBinaryStatic(&block);
        high = spawn("H", 3, [&] {
            xSemaphoreTake(sem, portMAX_DELAY);
            note("H-sem");
            ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
            note("H-notify");
        });
        spawn("L", 1, [&] {
            vTaskSuspendAll();
            EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
            // With the scheduler suspended, the give makes H ready but does not switch to it.
            xSemaphoreGive(sem);
            EXPECT_EQ(eTaskGetState(high), eReady);
            taskYIELD(); // PendSV is taken but cannot switch
            note("L-suspended");
            // pdTRUE because the resume itself yielded to the ready H, which logs H-sem before L
            // goes on.
            EXPECT_EQ(xTaskResumeAll(), pdTRUE);
            note("L-resumed");
            vTaskSuspendAll();
            // The handler's notification makes H ready and requests a yield, but the switch waits
            // until xTaskResumeAll, so L-irq is logged first.
            sim::raise_irq(kLine);
            note("L-irq");
            EXPECT_EQ(xTaskResumeAll(), pdTRUE);
            note("L-end");
        });
    });
    run_ms(5);
    EXPECT_EQ(log(), "L-suspended H-sem L-resumed L-irq H-notify L-end");
}

TEST_F(KernelTest, TicksPendedWhileSuspendedAreReplayedOnResume) {
    TickType_t before = 0, during = 0, after = 0;
    start([&] {
        spawn("D", 3, [&] {
            // D, at priority 3, runs first and blocks for 2 ticks, so it is waiting when L
            // suspends the scheduler.
            vTaskDelay(2);
            note("D");
        });
        spawn("L", 1, [&] {
            vTaskSuspendAll();
            before = xTaskGetTickCount();
            const uint64_t until = sim_time_ns() + 5 * sim::kNsPerMs;
            while(sim_time_ns() < until) __NOP();
            // The tick count does not move while the scheduler is suspended.
            during = xTaskGetTickCount();
            note("L");
            // The five pended ticks are replayed here. D's delay expires during the replay, and D
            // runs before this call returns, which puts "D" before "L-resumed".
            xTaskResumeAll();
            after = xTaskGetTickCount();
            note("L-resumed");
        });
    });
    run_ms(20);
    EXPECT_EQ(during, before);
    EXPECT_EQ(after, before + 5);
    EXPECT_EQ(log(), "L D L-resumed");
}

TEST_F(KernelTest, HandleIsTheStaticBlock) {
    static StaticQueue_t q;
    static uint8_t q_storage[4 * 8];
    static StaticSemaphore_t s[4];
    static StaticStreamBuffer_t sb;
    static uint8_t sb_storage[17];
    static StaticEventGroup_t eg;
    start([&] {
        // spawn returns the handle, which must be the address of the Box's static TCB.
        TaskHandle_t t = spawn("T", 1, [] {});
        EXPECT_EQ(static_cast<void*>(t), static_cast<void*>(&boxes_.back()->tcb));
        EXPECT_EQ(static_cast<void*>(xQueueCreateStatic(4, 8, q_storage, &q)), static_cast<void*>(&q));
        EXPECT_EQ(static_cast<void*>(xSemaphoreCreateBinaryStatic(&s[0])), static_cast<void*>(&s[0]));
        EXPECT_EQ(static_cast<void*>(xSemaphoreCreateCountingStatic(3, 1, &s[1])), static_cast<void*>(&s[1]));
        EXPECT_EQ(static_cast<void*>(xSemaphoreCreateMutexStatic(&s[2])), static_cast<void*>(&s[2]));
        EXPECT_EQ(static_cast<void*>(xSemaphoreCreateRecursiveMutexStatic(&s[3])), static_cast<void*>(&s[3]));
        EXPECT_EQ(static_cast<void*>(xStreamBufferCreateStatic(17, 1, sb_storage, &sb)), static_cast<void*>(&sb));
        EXPECT_EQ(static_cast<void*>(xEventGroupCreateStatic(&eg)), static_cast<void*>(&eg));
    });
    run_ms(1);
    EXPECT_EQ(q.uxLength, 4u);
    EXPECT_EQ(q.ucQueueType, queueQUEUE_TYPE_BASE);
    EXPECT_EQ(s[0].ucQueueType, queueQUEUE_TYPE_BINARY_SEMAPHORE);
    EXPECT_EQ(s[1].ucQueueType, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    // The counting semaphore was created with an initial count of 1.
    EXPECT_EQ(s[1].uxMessagesWaiting, 1u);
    EXPECT_EQ(s[2].ucQueueType, queueQUEUE_TYPE_MUTEX);
    EXPECT_EQ(s[3].ucQueueType, queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // The stream buffer was created with trigger level 1.
    EXPECT_EQ(sb.xTriggerLevelBytes, 1u);
}

TEST_F(KernelTest, ThreadLocalPointersArePerTaskAndSlot) {
    // Two tasks times three slots; index 3 is out of range, so each loop covers three slots.
    static int values[6];
    start([&] {
        for(int t = 0; t < 2; ++t) {
            spawn(t ? "T1" : "T0", 1, [&, t] {
                for(BaseType_t i = 0; i < configNUM_THREAD_LOCAL_STORAGE_POINTERS; ++i) {
                    // Task t fills its slots with values[t*3] to values[t*3+2], so no two slots
                    // anywhere share an address.
                    vTaskSetThreadLocalStoragePointer(nullptr, i, &values[t * 3 + i]);
                }
                vTaskSetThreadLocalStoragePointer(nullptr, 3, &values[0]); // out of range: ignored
                // The yield lets the other task set its own slots before this task reads its own
                // back.
                taskYIELD();
                for(BaseType_t i = 0; i < configNUM_THREAD_LOCAL_STORAGE_POINTERS; ++i) {
                    EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, i), &values[t * 3 + i]);
                }
                // The write to slot 3 had no effect, and the read returns null.
                EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 3), nullptr);
                note("ok");
            });
        }
    });
    run_ms(2);
    EXPECT_EQ(log(), "ok ok");
}

TEST_F(KernelTest, ErrnoIsKeptPerTask) {
    start([&] {
        for(int v : {11, 22}) {
            spawn(v == 11 ? "A" : "B", 1, [this, v] {
                // Each task sets a different errno and then gives up the core twice before reading
                // it back, so the log shows whether the value stayed with the task.
                errno = v;
                taskYIELD();
                vTaskDelay(1);
                note(std::to_string(errno));
            });
        }
    });
    run_ms(3);
    EXPECT_EQ(log(), "11 22");
}

TEST_F(KernelTest, SystemStateReportsEveryTask) {
    static StaticSemaphore_t block;
    TaskHandle_t busy = nullptr, waiting = nullptr, parked = nullptr, holder = nullptr;
    SemaphoreHandle_t mutex = nullptr;
    std::vector<TaskStatus_t> st;
    uint32_t total = 0;
    start([&] {
        DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;
        mutex = xSemaphoreCreateMutexStatic(&block);
        holder = spawn("holder", 1, [&] {
            // The holder takes the mutex before the waiter wakes after its 2-tick delay.
            xSemaphoreTake(mutex, portMAX_DELAY);
            for(;;) __NOP();
        });
        busy = spawn("busy", 1, [] { for(;;) __NOP(); });
        // The name is longer than the stored field, so the report truncates it to 31 characters.
        waiting = spawn("a-task-name-that-is-longer-than-31-chars", 4, [&] {
            vTaskDelay(2);
            // The waiter, at 4, blocks on the held mutex, which raises the holder to 4.
            xSemaphoreTake(mutex, portMAX_DELAY);
        });
        parked = spawn("parked", 2, [] { vTaskSuspend(nullptr); });
        // At priority 5 the observer preempts everything after its 20-tick delay, so the snapshot
        // is taken while it runs.
        spawn("observer", 5, [&] {
            vTaskDelay(20);
            st.resize(uxTaskGetNumberOfTasks());
            // An array one entry too small makes the call report nothing.
            EXPECT_EQ(uxTaskGetSystemState(st.data(), st.size() - 1, &total), 0u); // too small
            EXPECT_EQ(uxTaskGetSystemState(st.data(), st.size(), &total), st.size());
        });
    });
    run_ms(30);
    ASSERT_EQ(st.size(), 7u); // five tasks, idle, TimersSrv
    auto find = [&](TaskHandle_t h) -> const TaskStatus_t& {
        for(const auto& s : st) {
            if(s.xHandle == h) return s;
        }
        static TaskStatus_t none{};
        ADD_FAILURE() << "task not reported";
        return none;
    };
    EXPECT_STREQ(find(waiting).pcTaskName, "a-task-name-that-is-longer-than");
    EXPECT_EQ(std::strlen(find(waiting).pcTaskName), 31u);
    EXPECT_EQ(find(waiting).eCurrentState, eBlocked);
    EXPECT_EQ(find(parked).eCurrentState, eSuspended);
    EXPECT_EQ(find(holder).uxCurrentPriority, 4u); // inherited from the waiter
    EXPECT_EQ(find(holder).uxBasePriority, 1u);
    // boxes_ follows spawn order, so index 1 is the busy task.
    EXPECT_EQ(find(busy).pxStackBase, boxes_[1]->stack);
    // The holder ran at the inherited level from 2 ms on; before, it shared
    // the core with the busy task.
    EXPECT_GT(find(holder).ulRunTimeCounter, 180000u * 15);
    EXPECT_NEAR(find(busy).ulRunTimeCounter, 180000.0, 20000.0);
    EXPECT_LT(find(waiting).ulRunTimeCounter, find(busy).ulRunTimeCounter / 10);
    // The total run time covers at least the two tasks that took most of the core.
    EXPECT_GE(total, find(busy).ulRunTimeCounter + find(holder).ulRunTimeCounter);
    bool idle = false, timers = false;
    for(const auto& s : st) {
        // The idle task is named "(-_-)" at priority 0, and the timer task "TimersSrv" at 30.
        idle |= std::strcmp(s.pcTaskName, "(-_-)") == 0 && s.uxCurrentPriority == 0;
        timers |= std::strcmp(s.pcTaskName, "TimersSrv") == 0 && s.uxCurrentPriority == 30;
        EXPECT_GT(s.usStackHighWaterMark, 0u);
        EXPECT_LT(s.usStackHighWaterMark, 1024u);
    }
    EXPECT_TRUE(idle);
    EXPECT_TRUE(timers);
}

TEST_F(KernelTest, StackIsFilledAndHighWaterMarkFollowsUse) {
    UBaseType_t light = 0, heavy = 0;
    start([&] {
        spawn("light", 1, [&] { light = uxTaskGetStackHighWaterMark(nullptr); });
        TaskHandle_t t = spawn("heavy", 1, [&] {
            // A volatile 2048-byte array on the task's stack, written in full so that it is
            // actually used.
            volatile uint8_t big[2048];
            for(auto& b : big) b = 1;
            heavy = uxTaskGetStackHighWaterMark(nullptr);
        });
        (void)t;
        // Checked in setup, before the scheduler starts, so the fill pattern must come from task
        // creation itself.
        const StackType_t* stack = boxes_.back()->stack;
        for(int i = 0; i < 1024; ++i) {
            ASSERT_EQ(stack[i], 0xA5A5A5A5u);
        }
    });
    run_ms(2);
    EXPECT_GT(light, 0u);
    // The heavy task's mark must be lower than the light one's by at least 2048 / 8 = 256.
    EXPECT_LE(heavy + 2048 / 8, light);
}

TEST_F(KernelTest, DeleteSuspendResumeAndStates) {
    TaskHandle_t worker = nullptr, self_deleter = nullptr;
    UBaseType_t count_before = 0;
    start([&] {
        worker = spawn("worker", 2, [&] {
            for(;;) {
                note("w");
                vTaskDelay(3);
            }
        });
        // At priority 3 this task runs before the worker, logs "gone", and never reaches "never".
        self_deleter = spawn("gone", 3, [&] {
            note("gone");
            vTaskDelete(nullptr);
            note("never");
        });
        spawn("ctl", 4, [&] {
            vTaskDelay(1);
            count_before = uxTaskGetNumberOfTasks();
            // The task that deleted itself reports eDeleted one tick later.
            EXPECT_EQ(eTaskGetState(self_deleter), eDeleted);
            EXPECT_EQ(eTaskGetState(worker), eBlocked);
            vTaskSuspend(worker);
            EXPECT_EQ(eTaskGetState(worker), eSuspended);
            // The worker's 3-tick delay ends during these 5 ticks, but the suspension keeps it
            // from running, so nothing is logged before "|".
            vTaskDelay(5);
            note("|");
            vTaskResume(worker);
            EXPECT_EQ(eTaskGetState(worker), eReady);
            EXPECT_EQ(eTaskGetState(xTaskGetCurrentTaskHandle()), eRunning);
            // This delay lets the resumed worker log its second "w" and block again before it is
            // deleted.
            vTaskDelay(1);
            vTaskDelete(worker);
            // The count drops by exactly one for the deleted worker.
            EXPECT_EQ(uxTaskGetNumberOfTasks(), count_before - 1);
            note("deleted");
        });
    });
    run_ms(20);
    EXPECT_EQ(log(), "gone w | w deleted");
}

// A run that ends between a task's self-deletion and its last switch: the
// test body then creates a task (which would take a freed stack) and the
// next run must finish the deletion and switch to the ready middle task.
TEST_F(KernelTest, RunEndingInsideASelfDeletion) {
    bool deleting = false;
    start([&] {
        spawn("mid", 2, [&] {
            note("mid");
            for(;;) __NOP();
        });
        spawn("short", 3, [&] {
            vTaskDelay(1);
            // Set just before the body returns, so the wrapper in spawn is about to call
            // vTaskDelete.
            deleting = true;
        });
    });
    // Stops at the entry of vTaskDelete, then at its very next scheduling
    // point: the end of its critical section, before PendSV switches away.
    ASSERT_EQ(sim::run_until([&] { return deleting; }, 5 * sim::kNsPerMs).stop, sim::Stop::Predicate);
    ASSERT_EQ(sim::run_for(1).stop, sim::Stop::Time);
    // Created from the test body while the core is stopped mid-deletion; at priority 1, below mid.
    spawn("low", 1, [this] { note("low"); });
    EXPECT_EQ(run_ms(2).stop, sim::Stop::Time);
    // Only "mid" is logged: mid spins forever at 2, so low never runs.
    EXPECT_EQ(log(), "mid");
}

TEST_F(KernelTest, PriorityChangesPreemptAndYield) {
    TaskHandle_t low = nullptr;
    start([&] {
        low = spawn("low", 1, [&] { note("low"); });
        spawn("mid", 2, [&] {
            note("mid");
            vTaskPrioritySet(low, 3); // above the caller: runs at once
            note("mid2");
            // At priority 0 the task still logs mid3.
            vTaskPrioritySet(nullptr, 0); // below idle's peers: the idle level runs
            note("mid3");
        });
    });
    run_ms(2);
    EXPECT_EQ(log(), "mid low mid2 mid3");
}

TEST_F(KernelTest, DelayUntilKeepsAPeriodAndDelaysRunOnTicks) {
    std::vector<TickType_t> wakes;
    start([&] {
        spawn("periodic", 1, [&] {
            TickType_t last = xTaskGetTickCount();
            for(int i = 0; i < 4; ++i) {
                const uint64_t until = sim_time_ns() + 3 * sim::kNsPerMs; // work longer than a tick
                while(sim_time_ns() < until) __NOP();
                // pdTRUE, because 3 ms of work is less than the 10-tick period, so the call still
                // delayed.
                EXPECT_EQ(xTaskDelayUntil(&last, 10), pdTRUE);
                wakes.push_back(xTaskGetTickCount());
            }
            const uint64_t until = sim_time_ns() + 3 * sim::kNsPerMs;
            while(sim_time_ns() < until) __NOP();
            // The next wake time is one tick after the last wake, but the 3 ms of work has already
            // passed it.
            EXPECT_EQ(xTaskDelayUntil(&last, 1), pdFALSE); // already past: no delay
            // Even without a delay, the wake time advances by exactly the period.
            EXPECT_EQ(last, wakes.back() + 1);
        });
    });
    run_ms(60);
    ASSERT_EQ(wakes.size(), 4u);
    // Wakes stay exactly 10 ticks apart despite the 3 ms of work before each call.
    for(size_t i = 1; i < wakes.size(); ++i) EXPECT_EQ(wakes[i] - wakes[i - 1], 10u);
}

TEST_F(KernelTest, TimeOutStateCountsDownAndExpires) {
    start([&] {
        spawn("T", 1, [&] {
            TimeOut_t to;
            TickType_t left = 10;
            vTaskSetTimeOutState(&to);
            vTaskDelay(4);
            EXPECT_EQ(xTaskCheckForTimeOut(&to, &left), pdFALSE);
            // 10 ticks minus the 4 already passed.
            EXPECT_EQ(left, 6u);
            vTaskDelay(5);
            EXPECT_EQ(xTaskCheckForTimeOut(&to, &left), pdFALSE);
            EXPECT_EQ(left, 1u);
            vTaskDelay(1);
            // 4 + 5 + 1 ticks have used up all 10, so the call reports a timeout and sets left to
            // 0.
            EXPECT_EQ(xTaskCheckForTimeOut(&to, &left), pdTRUE);
            EXPECT_EQ(left, 0u);
            TickType_t forever = portMAX_DELAY;
            vTaskSetTimeOutState(&to);
            vTaskDelay(100);
            // portMAX_DELAY never times out, even after 100 ticks.
            EXPECT_EQ(xTaskCheckForTimeOut(&to, &forever), pdFALSE);
            note("done");
        });
    });
    run_ms(200);
    EXPECT_EQ(log(), "done");
}

TEST_F(KernelTest, SchedulerStateAndTicksAcrossStart) {
    BaseType_t before = -1;
    start([&] {
        before = xTaskGetSchedulerState();
        EXPECT_EQ(xTaskGetCurrentTaskHandle(), nullptr);
        spawn("T", 1, [&] {
            EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
            EXPECT_STREQ(pcTaskGetName(nullptr), "T");
            EXPECT_STREQ(pcTaskGetName(xTaskGetIdleTaskHandle()), "(-_-)");
            EXPECT_STREQ(pcTaskGetName(xTimerGetTimerDaemonTaskHandle()), "TimersSrv");
            vTaskDelay(7);
            // Started from tick 0, the delay wakes on tick 7.
            note(std::to_string(xTaskGetTickCount()));
        });
    });
    run_ms(10);
    EXPECT_EQ(before, taskSCHEDULER_NOT_STARTED);
    EXPECT_EQ(log(), "7");
}

// How fast idle time passes on the host is a figure of `make bench`.
TEST_F(KernelTest, ThirtySecondDelayEndsOnItsTick) {
    start([&] {
        spawn("sleeper", 1, [&] {
            // 30000 ms converted to ticks.
            vTaskDelay(pdMS_TO_TICKS(30000));
            note("woke");
        });
    });
    // Stops as soon as the sleeper logs, with a 31 s budget.
    const auto r = sim::run_until([&] { return !log_.empty(); }, 31 * sim::kNsPerS);
    EXPECT_EQ(r.stop, sim::Stop::Predicate);
    EXPECT_GE(r.time_ns, 30 * sim::kNsPerS);
    // The wake must come within 2 ms after 30 s.
    EXPECT_LT(r.time_ns, 30 * sim::kNsPerS + 2 * sim::kNsPerMs);
}

namespace {

// A busy scenario: ping-pong through a queue fed also from an interrupt, a
// periodic producer, two equal busy tasks sharing the core, and interrupts
// at two levels raised at odd times.
struct Scenario {
    StaticQueue_t block;
    // Four uint32_t messages, matching the queue created in boot.
    uint8_t storage[4 * sizeof(uint32_t)];
    QueueHandle_t q;
    StaticTask_t tcb[4];
    StackType_t stacks[4][1024];

    // Creates the queue and four tasks: consumer at 3, producer at 2 and two spinners at 1. It
    // then starts the scheduler, which does not return.
    void boot() {
        q = xQueueCreateStatic(4, sizeof(uint32_t), storage, &block);
        xTaskCreateStatic(
            [](void* p) {
                uint32_t v;
                for(;;) xQueueReceive(static_cast<Scenario*>(p)->q, &v, portMAX_DELAY);
            },
            "consumer", 1024, this, 3, stacks[0], &tcb[0]);
        xTaskCreateStatic(
            [](void* p) {
                for(uint32_t i = 0;; ++i) {
                    // Waits up to 5 ticks when the queue is full.
                    xQueueSend(static_cast<Scenario*>(p)->q, &i, 5);
                    // The test is true for i = 0, so the producer delays on its very first pass,
                    // then after every seventh send.
                    if(i % 7 == 0) vTaskDelay(1);
                }
            },
            "producer", 1024, this, 2, stacks[1], &tcb[1]);
        for(int k = 2; k < 4; ++k) {
            xTaskCreateStatic([](void*) { for(;;) __NOP(); }, k == 2 ? "spin1" : "spin2", 1024, nullptr, 1,
                              stacks[k], &tcb[k]);
        }
        vTaskStartScheduler();
    }
};

} // namespace

TEST_F(KernelTest, TwoRunsOfOneScenarioGiveIdenticalTraces) {
    std::string traces[2];
    for(std::string& trace : traces) {
        sim::reset();
        auto sc = std::make_unique<Scenario>();
        Scenario* p = sc.get();
        sim::trace_enable(true);
        // The handler sends 99 from interrupt context and switches if it woke the consumer.
        sim::set_irq_handler(6, 8, [p] {
            BaseType_t hp = pdFALSE;
            const uint32_t v = 99;
            xQueueSendFromISR(p->q, &v, &hp);
            portYIELD_FROM_ISR(hp);
        });
        sim::set_irq_handler(7, 11, [] { NVIC_SetPendingIRQ(6); });
        // Raises at multiples of 777777 ns. Only the first 38 fall inside the 30 ms run, since the
        // 39th comes at about 30.3 ms.
        for(uint64_t i = 1; i < 40; ++i) sim::raise_irq_at(i * 777777u, 7);
        sim::boot([p] { p->boot(); });
        sim::run_for(30 * sim::kNsPerMs);
        trace = sim::trace_text();
        // The reset comes before sc goes out of scope at the end of the iteration.
        sim::reset();
    }
    EXPECT_GT(traces[0].size(), 1000u);
    // The same scenario run twice must produce identical traces, event for event.
    EXPECT_EQ(traces[0], traces[1]);
}
