// Firmware scenarios on the booted simulated core, shared by the tests.
//
// Each boot starts from a reset: the firmware's static data is put back as
// the reset handler leaves it, the kernel, CPU and time start afresh. `main`
// brings the core runtime up and starts "Init" (the reaper, as on the
// device), which registers a log handler capturing every byte and starts the
// thread "Test" running the scenario.
#pragma once

#include <FreeRTOS.h>
#include <sim_harness.h>
#include <task.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

struct MivoThread;

namespace fw_test {

constexpr uint64_t kRunLimitNs = 20 * sim::kNsPerS;

struct BootOptions {
    uint32_t test_stack_size = 8192;
    uint8_t test_priority = 16; // MivoThreadPriorityNormal
    bool capture_log = true;    // register the capturing log handler on "Init"
    // Runs in `main` after the core runtime is up, before the scheduler.
    std::function<void()> before_scheduler;
};

// A reset: the firmware's static data as the reset handler leaves it, a fresh
// kernel, CPU and time, and every model reset.
void reset();

// Resets and boots; `scenario` runs on the thread "Test".
void boot(std::function<void()> scenario, BootOptions options = {});
// Resets and boots `main_fn` as the firmware's main (no runtime set-up).
void boot_main(std::function<void()> main_fn);

// Runs until the scenario returned (or the limit).
sim::RunResult run_scenario(uint64_t limit_ns = kRunLimitNs);
bool scenario_done();

// Boots and runs `scenario`; it must finish without a crash.
::testing::AssertionResult run_booted(
    std::function<void()> scenario, BootOptions options = {});

// Boots and runs `scenario`, which must stop the system; returns the crash
// message ("" when there was no crash report).
std::string run_crashing(std::function<void()> scenario, BootOptions options = {});

// The "Init" and "Test" threads of the latest boot.
MivoThread* init_thread();
MivoThread* test_thread();

// Everything the log handlers received since the boot (the crash report too).
const std::string& log_text();
void log_clear();

// The message of the first crash report in `text`, "" when there is none.
std::string crash_message(const std::string& text);

// A plain kernel task (no MivoThread) with its memory; it must outlive the run.
struct Task {
    static constexpr uint32_t kStackWords = 1024;
    StaticTask_t tcb;
    StackType_t stack[kStackWords];
    std::function<void()> body;
    bool done = false;
    TaskHandle_t handle = nullptr;
};
TaskHandle_t start_task(Task& task, const char* name, UBaseType_t priority, std::function<void()> body);

} // namespace fw_test
