// Firmware scenarios on the booted simulated core, shared by the tests.
//
// Each boot starts from a reset: the firmware's static data is put back as
// the reset handler leaves it, the kernel, CPU and time start afresh. `main`
// brings the core runtime up and starts "Init" (the reaper, as on the
// device), which registers a log handler capturing every byte and starts the
// thread "Test" running the scenario.
#pragma once

#include <sim_harness.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace fw_test {

constexpr uint64_t kRunLimitNs = 20 * sim::kNsPerS;

struct BootOptions {
    uint32_t test_stack_size = 8192;
    uint8_t test_priority = 16; // MivoThreadPriorityNormal
    bool capture_log = true;    // register the capturing log handler on "Init"
};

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

// Everything the log handlers received since the boot (the crash report too).
const std::string& log_text();
void log_clear();

// The message of the first crash report in `text`, "" when there is none.
std::string crash_message(const std::string& text);

} // namespace fw_test
