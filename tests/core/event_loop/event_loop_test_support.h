// Event-loop and pipe scenarios on the booted core (see fw_test.h): the
// scenario runs on "Test", every log byte is captured, crashes are caught
// in-process.
#pragma once

#include "fw_test.h"
#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace loop_test {

// Runs `scenario` on "Test"; it must finish without a crash.
inline void run_booted(std::function<void()> scenario) {
    ASSERT_TRUE(fw_test::run_booted(std::move(scenario)));
}

inline const std::string& log_text() {
    return fw_test::log_text();
}

} // namespace loop_test

// The scenario stops the system with a crash report carrying `message`.
#define EXPECT_LOOP_CRASH(scenario, message) \
    EXPECT_EQ(::fw_test::run_crashing(scenario), std::string(message))
