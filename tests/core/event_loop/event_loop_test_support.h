// Event-loop and pipe scenarios on the booted core: a start-up thread "Init"
// that reaps as the device's does and a thread "Test" that runs the
// scenario, with every log byte captured. Misuse runs in crash children: a
// halted core stays halted and a process prints only its first crash report
// in full, so every crash gets a process of its own.
#pragma once

#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"

#include <sim_harness.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace loop_test {

constexpr uint64_t kRunLimitNs = 20 * sim::kNsPerS;

struct State {
    std::string log;
    std::function<void()> scenario;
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
    mivo_thread_start(mivo_thread_alloc_ex("Test", 8192, test_entry, nullptr));
    mivo_background();
}

// Fresh kernel, heap and core; `scenario` runs on "Test".
inline void boot(std::function<void()> scenario) {
    sim::reset();
    memmgr_heap_reset_for_test();
    state().log.clear();
    state().scenario = std::move(scenario);
    state().scenario_done = false;
    sim::boot([] {
        mivo_init();
        mivo_thread_start(mivo_thread_alloc_ex("Init", 4096, init_entry, nullptr));
        mivo_run();
    });
}

inline sim::RunResult run_scenario() {
    return sim::run_until([] { return state().scenario_done; }, kRunLimitNs);
}

inline const std::string& log_text() {
    return state().log;
}

// Runs `scenario` on "Test"; it must finish without a crash.
inline void run_booted(std::function<void()> scenario) {
    boot(std::move(scenario));
    const sim::RunResult result = run_scenario();
    ASSERT_FALSE(result.halted()) << log_text();
    ASSERT_TRUE(state().scenario_done) << "the scenario did not finish";
}

// The message of the crash report, "" when there was none.
inline std::string crash_message() {
    const std::string& log = log_text();
    const size_t crash = log.find("[CRASH]");
    if(crash == std::string::npos) return "";
    const size_t context_end = log.find("] ", crash + 7);
    if(context_end == std::string::npos) return "";
    const size_t start = context_end + 2;
    return log.substr(start, log.find("\r\n", start) - start);
}

// The child reports the crash message between markers on stderr. A crash
// inside a critical section leaves the core sleeping with every interrupt
// masked instead of halted: the finished report counts as the halt.
[[noreturn]] inline void crash_child(std::function<void()> scenario) {
    boot(std::move(scenario));
    const sim::RunResult result = run_scenario();
    const bool halted =
        result.halted() || log_text().find("System halted. Connect debugger") != std::string::npos;
    fprintf(stderr, "<<%s>>%s\n", crash_message().c_str(), halted ? "halted" : "running");
    fflush(stderr);
    _exit(halted ? 3 : 0);
}

inline std::string crash_pattern(const std::string& message) {
    return "<<" + message + ">>halted";
}

// Children re-run the binary for their one test instead of forking a
// process that has the harness's host threads.
inline void use_threadsafe_death_tests() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

} // namespace loop_test

// The scenario stops the system with a crash report carrying `message`.
#define EXPECT_LOOP_CRASH(scenario, message)                                          \
    do {                                                                              \
        ::loop_test::use_threadsafe_death_tests();                                    \
        EXPECT_EXIT(::loop_test::crash_child(scenario), ::testing::ExitedWithCode(3), \
            ::loop_test::crash_pattern(message));                                     \
    } while(0)
