// Running heap code on the simulated core: as the reset context of a fresh
// core (the heap works before any scheduler, as at the firmware's start), in
// plain kernel tasks and in a test interrupt; crash capture.
#pragma once

#include "fw_test.h"

#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <cmsis_sim.h>
#include <sim_harness.h>
#include <task.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

// Set by every crash before its report: the message text.
extern uintptr_t __mivo_check_message;

namespace heap_test {

constexpr uint64_t kRunLimitNs = 10 * sim::kNsPerS;
constexpr uint32_t kStackWords = 1024;
constexpr uint32_t kTestLine = 9;
constexpr uint8_t kTestLevel = 10;

// A fresh core and an uninitialised heap, as after a reset.
inline void fresh() {
    sim::reset();
    memmgr_heap_reset_for_test();
}

// Runs `main_fn` as the reset context of a fresh core (the heap is left as it
// is) until it returns, halts or `done` holds.
inline sim::RunResult on_core(
    std::function<void()> main_fn, std::function<bool()> done = [] { return false; }) {
    sim::reset();
    __mivo_check_message = 0;
    sim::boot(std::move(main_fn));
    return sim::run_until(std::move(done), kRunLimitNs);
}

// The message of the last crash, "" when there was none.
inline std::string crash_message() {
    return __mivo_check_message ? reinterpret_cast<const char*>(__mivo_check_message) : "";
}

// The crash message of `main_fn` run by on_core, "" when it did not stop.
inline std::string crash_text_of(
    std::function<void()> main_fn, std::function<bool()> done = [] { return false; }) {
    const sim::RunResult result = on_core(std::move(main_fn), std::move(done));
    return result.halted() ? crash_message() : "";
}

using fw_test::Task;
using fw_test::start_task;

// A fresh core and heap per test; plain heap and string use runs as the
// reset context, before any scheduler, as the firmware's first allocations do.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { fresh(); }

    // Runs `body` as the reset context; a crash fails the test.
    static void on_core(std::function<void()> body) {
        const sim::RunResult result = heap_test::on_core(std::move(body));
        EXPECT_EQ(result.stop, sim::Stop::MainReturned) << crash_message();
    }
};

// Runs `body` in the test interrupt, taken at the next scheduling point.
inline void in_interrupt(std::function<void()> body) {
    sim::set_irq_handler(kTestLine, kTestLevel, std::move(body));
    NVIC_SetPendingIRQ(static_cast<IRQn_Type>(kTestLine));
    sim_cpu_point();
}

} // namespace heap_test
