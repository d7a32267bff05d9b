// Shared fixture of the kernel tests: a fresh core per test, tasks from
// lambdas, and a log of what the tasks did, in order.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_sim.h"
#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "sim_harness.h"
#include "sim_time.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

class KernelTest : public ::testing::Test {
protected:
    struct Box {
        StaticTask_t tcb;
        StackType_t stack[1024];
        std::function<void()> body;
    };

    void SetUp() override { sim::reset(); }
    void TearDown() override {
        if(!expect_halt_) {
            EXPECT_FALSE(sim::is_halted()) << "core halted:\n" << sim::console_text();
        }
        sim::reset();
    }

    // A task running `body`; it deletes itself when the body returns.
    TaskHandle_t spawn(const char* name, UBaseType_t prio, std::function<void()> body, uint32_t depth = 1024) {
        boxes_.push_back(std::make_unique<Box>());
        Box* b = boxes_.back().get();
        b->body = std::move(body);
        return xTaskCreateStatic(
            [](void* p) {
                static_cast<Box*>(p)->body();
                vTaskDelete(nullptr);
            },
            name, depth, b, prio, b->stack, &b->tcb);
    }

    // Boots a main that runs `setup` (creating tasks) and starts the scheduler.
    void start(std::function<void()> setup) {
        sim::boot([setup = std::move(setup)] {
            setup();
            vTaskStartScheduler();
        });
    }

    sim::RunResult run_ms(uint64_t ms) { return sim::run_for(ms * sim::kNsPerMs); }

    void note(const std::string& s) { log_.push_back(s); }
    std::string log() const {
        std::string out;
        for(const auto& s : log_) {
            if(!out.empty()) out += ' ';
            out += s;
        }
        return out;
    }

    std::vector<std::unique_ptr<Box>> boxes_;
    std::vector<std::string> log_;
    bool expect_halt_ = false;
};
