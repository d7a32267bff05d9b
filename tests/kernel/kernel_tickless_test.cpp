// Tickless idle: while every task is blocked the core sleeps through the
// ticks that have nothing to do; the firmware sees the same tick counts,
// timer expiries, time-outs and order of wake-ups as with every tick taken.
#include "kernel_fixture.h"

#include <cstdio>

namespace {

constexpr uint32_t kLine = 7;

std::vector<std::string>* g_log = nullptr;
SemaphoreHandle_t g_sem = nullptr;

void stamp(const char* what) {
    char line[96];
    std::snprintf(line, sizeof(line), "%s@%lu/%llu", what, static_cast<unsigned long>(sim_cpu_get_ipsr() ? xTaskGetTickCountFromISR() : xTaskGetTickCount()),
                  static_cast<unsigned long long>(sim_time_ns() / 1000));
    g_log->push_back(line);
}

struct Outcome {
    std::vector<std::string> log;
    TickType_t final_tick = 0;
    int ticks_taken = 0;
};

} // namespace

class TicklessTest : public KernelTest {
protected:
    // Tasks that delay and wait with time-outs, a periodic task, model
    // events whose interrupt wakes the waiter early, and an inbox post.
    Outcome run_scenario(bool tickless) {
        sim::reset();
        sim::set_tickless(tickless);
        sim::trace_enable(true);
        Outcome out;
        g_log = &out.log;
        static StaticSemaphore_t sem_buf;
        g_sem = xSemaphoreCreateBinaryStatic(&sem_buf);
        sim::set_irq_handler(kLine, 10, [] {
            stamp("irq");
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(g_sem, &woken);
            portYIELD_FROM_ISR(woken);
        });
        sim::raise_irq_at(412345678, kLine);
        sim::raise_irq_at(1000000000, kLine); // on a tick's own time
        start([this] {
            spawn("delayer", 2, [] {
                for(int i = 0; i < 6; i++) {
                    vTaskDelay(37 + 50 * i);
                    stamp("d");
                }
            });
            spawn("waiter", 3, [] {
                for(int i = 0; i < 8; i++) stamp(xSemaphoreTake(g_sem, 120) == pdTRUE ? "w+" : "w-");
            });
            spawn("periodic", 1, [] {
                TickType_t last = xTaskGetTickCount();
                for(;;) {
                    xTaskDelayUntil(&last, 250);
                    stamp("p");
                }
            });
        });
        run_ms(700);
        sim_inbox_post_fn([](void*) { sim_cpu_raise_irq(kLine); }, nullptr);
        run_ms(1300);
        out.final_tick = xTaskGetTickCount();
        for(const auto& e : sim::trace()) {
            if(e.kind == sim::TraceKind::Enter && e.exc == SIM_EXC_SYSTICK) out.ticks_taken++;
        }
        g_log = nullptr;
        return out;
    }
};

TEST_F(TicklessTest, IdleCoreSleepsThroughEmptyTicksAndTheFirmwareSeesTheSame) {
    const Outcome ticked = run_scenario(false);
    const Outcome tickless = run_scenario(true);
    EXPECT_EQ(tickless.log, ticked.log);
    EXPECT_EQ(ticked.log.size(), 24u); // every delay, time-out, interrupt and turn
    EXPECT_EQ(tickless.final_tick, ticked.final_tick);
    EXPECT_EQ(static_cast<TickType_t>(ticked.ticks_taken), ticked.final_tick); // every tick taken
    EXPECT_GT(ticked.final_tick, 1990u);
    // Only the ticks with work: time-outs, delays and the periodic task's turns.
    EXPECT_LT(tickless.ticks_taken, 60) << "of " << ticked.ticks_taken;
}

TEST_F(TicklessTest, SysTickRegistersReadAsIfEveryTickHadPassed) {
    uint32_t val[2] = {};
    bool countflag[2] = {};
    TickType_t tick[2] = {};
    for(bool tickless : {false, true}) {
        sim::reset();
        sim::set_tickless(tickless);
        start([this] { spawn("sleeper", 1, [] { vTaskDelay(500); }); });
        run_ms(123);
        sim::run_for(456789); // mid-tick
        val[tickless] = sim_cpu_reg_read(0xE000E018u);
        countflag[tickless] = (sim_cpu_reg_read(0xE000E010u) >> 16) & 1u;
        tick[tickless] = xTaskGetTickCount();
    }
    EXPECT_EQ(val[1], val[0]);
    EXPECT_EQ(countflag[1], countflag[0]);
    EXPECT_EQ(tick[1], tick[0]);
}
