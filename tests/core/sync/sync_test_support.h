// A small bench for the waitable objects on the simulated core: a "Test" task
// that runs the scenario, helpers that run a piece of it as plain thread
// code, with interrupts masked or inside a test interrupt handler, a record
// of the event-loop link notifications, and crash capture.
#pragma once

#include "fw_test.h"

#include "mivo/core/event_loop_link.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <cmsis_sim.h>
#include <sim_harness.h>
#include <task.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

using fw_test::Task;
using fw_test::start_task;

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


// Fresh kernel, heap and log; `scenario` runs on the task "Test".
inline void boot(std::function<void()> scenario) {
    fw_test::reset();
    State& s = state();
    s.log.clear();
    s.notifications.clear();
    s.scenario = std::move(scenario);
    s.interrupt_body = nullptr;
    s.interrupt_ran = false;
    s.test.done = false;
    sim::set_irq_handler(kTestLine, kTestLevel, [] {
        state().interrupt_body();
        state().interrupt_ran = true;
    });
    sim::boot([] {
        mivo_log_init();
        start_task(state().test, "Test", kTestPriority, [] {
            // Once the scheduler runs: the log lock needs an owner task.
            mivo_log_add_handler({capture_log, nullptr});
            state().notifications.clear();
            state().scenario();
        });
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

// The operation notified `link` once, for `expected`, or nothing at all.
inline void expect_notified(const std::vector<Notification>& seen, MivoEventLoopLink* link,
    std::optional<MivoEventLoopEvent> expected) {
    if(expected) {
        EXPECT_EQ(seen, (std::vector<Notification>{{link, *expected}}));
    } else {
        EXPECT_TRUE(seen.empty());
    }
}

// Names a row of a table of cases after its `name`.
struct RowName {
    template<class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

inline uint32_t ticks() {
    return xTaskGetTickCount();
}

// The message of the crash report, "" when there was none.
inline std::string crash_message() {
    return fw_test::crash_message(state().log);
}

// Boots `scenario` and runs it until the core stops; the crash message, or
// "" when the core did not halt.
inline std::string run_crashing(std::function<void()> scenario) {
    boot(std::move(scenario));
    const sim::RunResult result = run_scenario();
    return result.halted() ? crash_message() : "";
}

// Short names for the tables of cases.
namespace table {
constexpr auto T = Context::Thread;
constexpr auto M = Context::Masked;
constexpr auto I = Context::Interrupt;
constexpr auto In = MivoEventLoopEventIn;
constexpr auto Out = MivoEventLoopEventOut;
constexpr std::nullopt_t None = std::nullopt;
} // namespace table

// A subscription stand-in: misuse checks only look whether a link slot is taken.
inline MivoEventLoopItem* fake_item() {
    static uint64_t item;
    return reinterpret_cast<MivoEventLoopItem*>(&item);
}

struct CrashCase {
    const char* name;
    void (*scenario)();
    const char* message;
};

} // namespace sync_test

// The scenario stops the system with a crash report carrying `message`.
#define EXPECT_CRASH(scenario, message) \
    EXPECT_EQ(::sync_test::run_crashing(scenario), std::string(message))

namespace sync_test {

inline void expect_crashes(std::span<const CrashCase> cases) {
    for(const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CRASH(c.scenario, c.message);
    }
}

} // namespace sync_test
