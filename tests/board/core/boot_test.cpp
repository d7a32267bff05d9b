// The firmware's own start-up: main, the "Init" thread and the launcher on
// the chip models, abort, and a scheduler that returns.
#include "firmware_applications_k37/applications.h"
#include "fw_test.h"
#include "k37_regs.h"

#include <chip_bus.h>
#include <cmsis_sim.h>
#include <sim_harness.h>
#include <timers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The firmware's entry point, run by boot_main. __mivo_check_message is read below as the address
// of a C string once the system has halted.
int mivo_firmware_main();
extern uintptr_t __mivo_check_message;

namespace {

// Searches all console text written so far, not just the latest output.
bool console_has(const char* text) {
    return sim::console_text().find(text) != std::string::npos;
}

void boot_firmware() {
    fw_test::boot_main([] { mivo_firmware_main(); });
}

TEST(Boot, LauncherLinesReachTheLogPortEarlierLinesDoNot) {
    boot_firmware();
    // Stop::Predicate means the hooks line appeared before 5 s of simulated time ran out.
    const sim::RunResult r = sim::run_until([] { return console_has("startup hooks"); }, 5 * sim::kNsPerS);
    ASSERT_EQ(r.stop, sim::Stop::Predicate) << sim::console_text();
    const std::string out = sim::console_text();

    // The expected counts come from the application tables, so these lines follow the tables'
    // sizes.
    const size_t services = out.find("Starting " + std::to_string(TALVRIN_SERVICES_COUNT) + " services");
    const size_t hooks = out.find("Running " + std::to_string(TALVRIN_ON_SYSTEM_START_COUNT) + " startup hooks");
    ASSERT_NE(services, std::string::npos) << out;
    ASSERT_NE(hooks, std::string::npos) << out;
    EXPECT_LT(services, hooks);
    // Searching backwards from the services line requires "SvcStartup" to come before it.
    EXPECT_NE(out.rfind("SvcStartup", services), std::string::npos);
    // One line per row of the table, in order, before the hooks.
    size_t row_at = services;
    // row_at only moves forward, so each row's line must come after the previous row's. A missing
    // row or a row out of order fails.
    for(size_t i = 0; i < TALVRIN_SERVICES_COUNT; i++) {
        row_at = out.find(std::string("Starting service ") + TALVRIN_SERVICES[i].name, row_at);
        ASSERT_NE(row_at, std::string::npos) << TALVRIN_SERVICES[i].name;
        EXPECT_LT(row_at, hooks);
    }

    // Everything before the log port existed went nowhere.
    for(const char* early : {"MivoHalOs", "MivoHalClock", "Initializing RNG", "MivoHalInterrupt"}) {
        EXPECT_EQ(out.find(early), std::string::npos) << early;
    }
}

TEST(Boot, BoardIsUpWhenTheServicesStart) {
    boot_firmware();
    ASSERT_EQ(sim::run_until([] { return console_has("startup hooks"); }, 5 * sim::kNsPerS).stop,
              sim::Stop::Predicate);
    // 180 MHz with a 1 ms tick gives 180000000 / 1000 - 1 = 179999 in the SysTick reload register.
    EXPECT_EQ(SystemCoreClock, 180000000u);
    EXPECT_EQ(chip_bus_peek(SysTick_LOAD, 4), 179999u);
    EXPECT_TRUE(chip_bus_peek(MCU_FSM_CLK_ENS_AND_FIRST_BOOTUP, 4) & MCU_ULP_32KHZ_XTAL_CLK_EN_b);
    EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_SVCALL), 0);
    // Levels are held shifted left by 2 in the priority byte, so level 15 reads as 60.
    EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_PENDSV), 15 << 2);
    EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_SYSTICK), 15 << 2);
    // The drivers' lines at their levels: uDMA at Normal, GPIO above the
    // kernel's mask boundary.
    EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_IRQ(33)), 10 << 2);
    EXPECT_TRUE(sim_cpu_get_enabled(SIM_EXC_IRQ(33)));
    for(uint32_t line : {18u, 21u, 52u, 53u, 54u, 55u, 56u, 57u, 58u, 59u}) {
        EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_IRQ(line)), 5 << 2) << line;
        EXPECT_TRUE(sim_cpu_get_enabled(SIM_EXC_IRQ(line))) << line;
    }
    EXPECT_FALSE(sim::is_halted());
}

TEST(Boot, ReturnFromTheSchedulerIsAKernelDeath) {
    boot_firmware();
    ASSERT_EQ(sim::run_until([] { return console_has("startup hooks"); }, 5 * sim::kNsPerS).stop,
              sim::Stop::Predicate);
    // Only a task may end the scheduler: hand it to the timer task.
    sim::raise_irq(40, 10, [] {
        BaseType_t woken = pdFALSE;
        xTimerPendFunctionCallFromISR([](void*, uint32_t) { vTaskEndScheduler(); }, nullptr, 0, &woken);
        portYIELD_FROM_ISR(woken);
    });
    // 100 ms gives the timer task time to run and main time to halt.
    const sim::RunResult r = sim::run_for(100 * sim::kNsPerMs);
    EXPECT_TRUE(r.halted());
    ASSERT_NE(__mivo_check_message, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(__mivo_check_message), "Kernel is Dead");
    EXPECT_TRUE(console_has("[main] Kernel is Dead")) << sim::console_text();
    EXPECT_TRUE(console_has("System halted")) << sim::console_text();
}

TEST(Abort, StopsTheSystemNamingTheThread) {
    // run_crashing returns what the halt names. For abort, that is the handler's name.
    EXPECT_EQ(fw_test::run_crashing([] { abort(); }), "AbortHandler");
    EXPECT_NE(fw_test::log_text().find("[Test] AbortHandler"), std::string::npos) << fw_test::log_text();
}

} // namespace
