// A small bench for the waitable objects on the simulated core: a "Test" task
// that runs the scenario, helpers that run a piece of it as plain thread
// code, with interrupts masked or inside a test interrupt handler, a record
// of the event-loop link notifications, and crash capture.
#pragma once

#include "mivo/core/event_loop_link.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <cmsis_sim.h>
#include <sim_harness.h>
#include <task.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sync_test {

constexpr uint64_t kRunLimitNs = 10 * sim::kNsPerS;
constexpr UBaseType_t kTestPriority = 16;
constexpr uint32_t kStackWords = 1024;

enum class Context : uint8_t { Thread, Masked, Interrupt };

inline const char* context_name(Context context) {
    switch(context) {
    case Context::Thread: return "thread";
    case Context::Masked: return "masked";
    case Context::Interrupt: return "interrupt";
    }
    return "?";
}

// One notification as the objects sent it.
struct Notification {
    MivoEventLoopLink* link;
    MivoEventLoopEvent event;
    bool operator==(const Notification&) const = default;
};

// A plain kernel task with its memory.
struct Task {
    StaticTask_t tcb;
    StackType_t stack[kStackWords];
    std::function<void()> body;
    bool done = false;
    TaskHandle_t handle = nullptr;
};

struct State {
    std::string log;
    std::vector<Notification> notifications;
    std::function<void()> scenario;
    std::function<void()> interrupt_body;
    bool interrupt_ran = false;
    Task test;
};

inline State& state() {
    static State instance;
    return instance;
}

// The test interrupt: an external line at a kernel-aware level.
constexpr uint32_t kTestLine = 7;
constexpr uint8_t kTestLevel = 10;

inline void capture_log(const uint8_t* data, size_t size, void*) {
    state().log.append(reinterpret_cast<const char*>(data), size);
}

inline void task_entry(void* parameter) {
    auto* task = static_cast<Task*>(parameter);
    task->body();
    task->done = true;
    vTaskSuspend(nullptr);
}

// Creates a plain kernel task; the memory must outlive the run.
inline TaskHandle_t start_task(Task& task, const char* name, UBaseType_t priority,
    std::function<void()> body) {
    task.body = std::move(body);
    task.done = false;
    task.handle = xTaskCreateStatic(
        task_entry, name, kStackWords, &task, priority, task.stack, &task.tcb);
    return task.handle;
}

// Fresh kernel, heap and log; `scenario` runs on the task "Test".
inline void boot(std::function<void()> scenario) {
    sim::reset();
    memmgr_heap_reset_for_test();
    State& s = state();
    s.log.clear();
    s.notifications.clear();
    s.scenario = std::move(scenario);
    s.interrupt_body = nullptr;
    s.interrupt_ran = false;
    sim::set_irq_handler(kTestLine, kTestLevel, [] {
        state().interrupt_body();
        state().interrupt_ran = true;
    });
    sim::boot([] {
        mivo_log_init();
        mivo_log_add_handler({capture_log, nullptr});
        start_task(state().test, "Test", kTestPriority, [] { state().scenario(); });
        vTaskStartScheduler();
    });
}

inline sim::RunResult run_scenario(uint64_t limit_ns = kRunLimitNs) {
    return sim::run_until([] { return state().test.done; }, limit_ns);
}

// Runs `body` from the calling task as the given context: plainly, with
// interrupts disabled, or inside the test interrupt handler.
inline void in_context(Context context, const std::function<void()>& body) {
    switch(context) {
    case Context::Thread:
        body();
        break;
    case Context::Masked:
        __disable_irq();
        body();
        __enable_irq();
        break;
    case Context::Interrupt:
        state().interrupt_body = body;
        state().interrupt_ran = false;
        NVIC_SetPendingIRQ(static_cast<IRQn_Type>(kTestLine));
        // Taken at the next scheduling point.
        sim_cpu_point();
        EXPECT_TRUE(state().interrupt_ran) << "the test interrupt did not run";
        break;
    }
}

inline std::vector<Notification>& notifications() {
    return state().notifications;
}

inline uint32_t ticks() {
    return xTaskGetTickCount();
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

// Each crash runs in a child process of its own: a halted core stays halted,
// and the crash report prints in full only for the first crash of a process.
// The child reports the crash message between markers on stderr.
[[noreturn]] inline void crash_child(std::function<void()> scenario) {
    boot(std::move(scenario));
    const sim::RunResult result = run_scenario();
    fprintf(stderr, "<<%s>>%s\n", crash_message().c_str(), result.halted() ? "halted" : "running");
    fflush(stderr);
    _exit(result.halted() ? 3 : 0);
}

// What a crash child prints for a crash report carrying `message`.
inline std::string crash_pattern(const std::string& message) {
    return "<<" + message + ">>halted";
}

} // namespace sync_test

// The scenario stops the system with a crash report carrying `message`.
#define EXPECT_CRASH(scenario, message)                                           \
    EXPECT_EXIT(::sync_test::crash_child(scenario), ::testing::ExitedWithCode(3), \
        ::sync_test::crash_pattern(message))
