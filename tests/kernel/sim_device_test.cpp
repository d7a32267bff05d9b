// Device mode and the watchdog, each in a process of its own: real time,
// console to stdout, exit status 3 on a halt.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kernel_fixture.h"
#include "sim_console.h"

namespace {

struct Task {
    StaticTask_t tcb;
    StackType_t stack[1024];
};
Task g_task;

void run_device(void (*body)(void*)) {
    sim::device_run([body] {
        xTaskCreateStatic(body, "dev", 1024, nullptr, 1, g_task.stack, &g_task.tcb);
        vTaskStartScheduler();
    });
}

} // namespace

// Simulated time stays behind wall time; a post from another host thread
// wakes the sleeping core at once; the halt exits with status 3 after the
// console text reached stdout.
TEST(SimDevice, RealTimeInboxAndHaltExitStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::chrono::steady_clock::time_point started;
    EXPECT_EXIT(
        {
            started = std::chrono::steady_clock::now();
            run_device([](void*) {
                static volatile bool posted = false;
                vTaskDelay(120);
                // Simulated time never runs ahead of wall time (it may lag
                // on a loaded machine, so only this bound is checked).
                const double wall_ns = std::chrono::duration<double, std::nano>(
                    std::chrono::steady_clock::now() - started).count();
                const bool delay_ok = static_cast<double>(sim_time_ns()) <= wall_ns + 2e6 &&
                                      sim_time_ns() >= 120 * sim::kNsPerMs;
                std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    sim_inbox_post([] { posted = true; });
                }).detach();
                const TickType_t before = xTaskGetTickCount();
                while(!posted) vTaskDelay(1);
                const TickType_t waited = xTaskGetTickCount() - before;
                std::fprintf(stderr, "delay_ok=%d post_ok=%d\n", delay_ok, waited >= 1 && waited < 10000);
                sim_console_write("bye\r\n", 5);
                __BKPT(0);
            });
        },
        ::testing::ExitedWithCode(3), "delay_ok=1 post_ok=1");
}

// The watchdog names the task that holds the core: one that never comes to
// a scheduling point, and one blocked in a host call, which spends no
// processor time and is caught at ten times the limit in wall time.
TEST(SimDevice, WatchdogNamesTheStuckTask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        TaskFunction_t body;
        const char* said;
    };
    const Case cases[] = {
        {"stuck-task",
            [](void*) {
                for(;;) __asm__ volatile("" ::: "memory"); // no scheduling point, ever
            },
            "no scheduling point for 1 s; current task \"stuck-task\""},
        {"blocked-task",
            [](void*) {
                for(;;) std::this_thread::sleep_for(std::chrono::hours(1)); // never returns
            },
            "no scheduling point for 1 s; current task \"blocked-task\""},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                setenv("SIM_WATCHDOG", "1", 1);
                sim::reset();
                sim::boot([&c] {
                    xTaskCreateStatic(c.body, c.name, 1024, nullptr, 1, g_task.stack, &g_task.tcb);
                    vTaskStartScheduler();
                });
                sim::run_for(sim::kNsPerS);
            },
            c.said);
    }
}

// The idle core sleeps until its next timer (ten seconds away here); every
// post from another host thread wakes it at once, however close it comes
// to the core going to sleep.
TEST(SimDevice, EveryPostWakesTheSleepingCore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<int> ran{0};
            // Posts begin once the core runs: its start empties the inbox.
            static const auto poster = [] {
                for(int i = 1; i <= 2000; i++) {
                    sim_inbox_post([] { ran++; });
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while(ran < i) {
                        if(std::chrono::steady_clock::now() > end) {
                            std::fprintf(stderr, "post %d was not taken\n", i);
                            std::_Exit(4);
                        }
                        std::this_thread::yield();
                    }
                }
                std::fprintf(stderr, "every post taken\n");
                std::_Exit(0);
            };
            run_device([](void*) {
                std::thread(poster).detach();
                for(;;) vTaskDelay(10000);
            });
        },
        ::testing::ExitedWithCode(0), "every post taken");
}

// A crash in code the test body calls between runs cannot be resumed.
TEST(SimDevice, HaltOnTheHarnessThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::reset();
            sim_console_write("report\r\n", 8);
            __disable_irq();
            for(;;) __WFI();
        },
        "__WFI on the harness thread, outside a run(.|\n)*report");
}

// The device's host threads (the link socket's, the pins server's) post
// until the process is gone, also while exit() destroys the statics.
TEST(SimDevice, AHostThreadMayPostWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<unsigned> posted{0};
            std::thread([] {
                for(;;) {
                    sim_inbox_post([] {});
                    posted++;
                    std::this_thread::sleep_for(std::chrono::microseconds(10));
                }
            }).detach();
            while(posted < 100) std::this_thread::yield();
            std::fprintf(stderr, "exiting\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "exiting");
}

TEST_F(KernelTest, EndingTheSchedulerReturnsToMain) {
    start([&] {
        spawn("T", 1, [&] {
            vTaskDelay(2);
            note("T");
            vTaskEndScheduler();
        });
    });
    // start() calls vTaskStartScheduler as the last thing of main.
    EXPECT_EQ(run_ms(10).stop, sim::Stop::MainReturned);
    EXPECT_EQ(log(), "T");
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED);
}
