// Thread scenarios on the booted core (see fw_test.h): "Init" reaps as the
// device's does, the scenario runs on "Test", every log byte is captured and
// crashes are caught in-process.
#pragma once

#include "fw_test.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"
#include "mivo_hal_cortex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace thread_test {

constexpr uint64_t kRunLimitNs = fw_test::kRunLimitNs;

struct State {
    bool scenario_done;
    MivoThread* init;
    MivoThread* test;
};

// The latest boot's threads and progress.
inline State state() {
    return {fw_test::scenario_done(), fw_test::init_thread(), fw_test::test_thread()};
}

inline fw_test::BootOptions options(std::function<void()> before_scheduler, MivoThreadPriority priority) {
    fw_test::BootOptions opts;
    opts.test_stack_size = 4096;
    opts.test_priority = priority;
    opts.before_scheduler = std::move(before_scheduler);
    return opts;
}

// Fresh core; `scenario` runs on "Test" once the scheduler runs.
inline void boot(std::function<void()> scenario,
    std::function<void()> before_scheduler = {},
    MivoThreadPriority scenario_priority = MivoThreadPriorityNormal) {
    fw_test::boot(std::move(scenario), options(std::move(before_scheduler), scenario_priority));
}

inline sim::RunResult run_until(std::function<bool()> predicate, uint64_t limit_ns = kRunLimitNs) {
    return sim::run_until(std::move(predicate), limit_ns);
}

inline sim::RunResult run_scenario(uint64_t limit_ns = kRunLimitNs) {
    return fw_test::run_scenario(limit_ns);
}

inline const std::string& log_text() {
    return fw_test::log_text();
}

inline std::string crash_message() {
    return fw_test::crash_message(fw_test::log_text());
}

// The scenario, run on "Test", stops the system with a report carrying `message`.
inline void expect_crash(std::function<void()> scenario, const char* message,
    MivoThreadPriority scenario_priority = MivoThreadPriorityNormal) {
    EXPECT_EQ(fw_test::run_crashing(std::move(scenario), options({}, scenario_priority)), message);
}

} // namespace thread_test
