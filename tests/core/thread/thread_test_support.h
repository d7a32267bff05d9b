// Boots the core in the simulated kernel for thread tests: a start-up thread
// "Init" that reaps (as the device's does) and a "Test" thread that runs the
// scenario, with every log byte captured.
#pragma once

#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"
#include "mivo_hal_cortex.h"

#include <sim_harness.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

namespace thread_test {

constexpr uint64_t kRunLimitNs = 20 * sim::kNsPerS;

struct State {
    std::string log;
    std::function<void()> before_scheduler;
    std::function<void()> scenario;
    MivoThreadPriority scenario_priority = MivoThreadPriorityNormal;
    MivoThread* init = nullptr;
    MivoThread* test = nullptr;
    bool scenario_done = false;
};

inline State& state() {
    static State instance;
    return instance;
}

inline void capture_log(const uint8_t* data, size_t size, void*) {
    state().log.append(reinterpret_cast<const char*>(data), size);
}

inline int32_t test_entry(void*) {
    state().scenario();
    state().scenario_done = true;
    return 0;
}

inline int32_t init_entry(void*) {
    mivo_log_add_handler({capture_log, nullptr});
    state().test = mivo_thread_alloc_ex("Test", 4096, test_entry, nullptr);
    mivo_thread_set_priority(state().test, state().scenario_priority);
    mivo_thread_start(state().test);
    mivo_thread_scrub();
}

// Fresh kernel, heap and log; `scenario` runs on "Test" once the scheduler runs.
inline void boot(std::function<void()> scenario,
    std::function<void()> before_scheduler = {},
    MivoThreadPriority scenario_priority = MivoThreadPriorityNormal) {
    sim::reset();
    memmgr_heap_reset_for_test();
    State& s = state();
    s.log.clear();
    s.scenario = std::move(scenario);
    s.before_scheduler = std::move(before_scheduler);
    s.scenario_priority = scenario_priority;
    s.scenario_done = false;
    s.init = nullptr;
    s.test = nullptr;
    sim::boot([] {
        mivo_init();
        // The cycle counter feeds the run-time counters, as on the device.
        mivo_hal_cortex_init_early();
        if(state().before_scheduler) state().before_scheduler();
        state().init = mivo_thread_alloc_ex("Init", 4096, init_entry, nullptr);
        mivo_thread_start(state().init);
        mivo_run();
    });
}

inline sim::RunResult run_until(std::function<bool()> predicate, uint64_t limit_ns = kRunLimitNs) {
    return sim::run_until(std::move(predicate), limit_ns);
}

// Runs until the scenario has returned (or the core halted).
inline sim::RunResult run_scenario(uint64_t limit_ns = kRunLimitNs) {
    return run_until([] { return state().scenario_done; }, limit_ns);
}

inline const std::string& log_text() {
    return state().log;
}

// The message of the crash report, "" when there was none.
inline std::string crash_message() {
    const std::string& log = state().log;
    const size_t crash = log.find("[CRASH]");
    if(crash == std::string::npos) return "";
    const size_t context_end = log.find("] ", crash + 7);
    if(context_end == std::string::npos) return "";
    const size_t start = context_end + 2;
    return log.substr(start, log.find("\r\n", start) - start);
}

inline std::string regex_escaped(const std::string& text) {
    std::string escaped;
    for(char c : text) {
        if(strchr("\\^$.|?*+()[]{}", c)) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Crash children re-run the binary for their one test, so no host thread of
// the harness is forked half-way.
inline void use_threadsafe_death_tests() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// A halted core stays halted and only a process's first crash prints a full
// report, so each crash runs in a child process of its own, which boots the
// scenario, runs it and reports the crash message on stderr.
[[noreturn]] inline void crash_child(std::function<void()> scenario,
    std::function<void()> before_scheduler, MivoThreadPriority scenario_priority) {
    boot(std::move(scenario), std::move(before_scheduler), scenario_priority);
    const sim::RunResult result = run_scenario();
    fprintf(stderr, "<<%s>>%s\n", crash_message().c_str(), result.halted() ? "halted" : "running");
    fflush(stderr);
    _exit(result.halted() ? 3 : 0);
}

// The scenario, run on "Test", stops the system with a report carrying `message`.
inline void expect_crash(std::function<void()> scenario, const char* message,
    MivoThreadPriority scenario_priority = MivoThreadPriorityNormal) {
    use_threadsafe_death_tests();
    EXPECT_EXIT(crash_child(scenario, {}, scenario_priority), ::testing::ExitedWithCode(3),
        "<<" + regex_escaped(message) + ">>halted");
}

// The same for the scenario of the latest boot().
inline void expect_crash(const char* message) {
    const State& s = state();
    use_threadsafe_death_tests();
    EXPECT_EXIT(crash_child(s.scenario, s.before_scheduler, s.scenario_priority),
        ::testing::ExitedWithCode(3), "<<" + regex_escaped(message) + ">>halted");
}

} // namespace thread_test
