// The model's generic family hooks: commands that run a family's body on the
// NWP after its latency, and work the NWP hands to the SDK's threads.

#include "nwp_test_support.h"

#include "../../platform/nwp/src/nwp_sdk.h"
#include "mivo_hal_nwp.h"

#include "cmsis_os2.h"
#include "FreeRTOS.h"
#include "task.h"
#include "sim_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nwp_model::SdkThread;
using nwp_test::run_booted;

// Global because record and discard are plain callbacks whose only context is the tag; SetUp
// clears it for each test.
struct Trace {
    std::vector<std::string> entries;
    int discarded = 0;
};
Trace g_trace;

// One millisecond, in the nanoseconds that sim_time_ns counts.
constexpr uint64_t kMs = 1000 * 1000ull;

// Context for probe_body: answer is what the command returns, while ran_at and runs show when and
// how often the body ran.
struct CommandProbe {
    sl_status_t answer;
    uint64_t ran_at = 0;
    int runs = 0;
};

sl_status_t probe_body(void* context) {
    auto* probe = static_cast<CommandProbe*>(context);
    probe->ran_at = sim_time_ns();
    probe->runs++;
    return probe->answer;
}

// Work records its tag and the thread it ran on.
void record(void* context) {
    // pcTaskGetName(nullptr) names the running task, so each entry shows which SDK thread took the
    // work.
    g_trace.entries.push_back(std::string(static_cast<const char*>(context)) + "@" +
                              pcTaskGetName(nullptr));
}
void discard(void*) {
    g_trace.discarded++;
}

// Interleaves work for the two threads; each thread must keep its own order.
sl_status_t post_mixed(void*) {
    nwp_model::post(SdkThread::Rx, &record, const_cast<char*>("r1"), &discard);
    nwp_model::post(SdkThread::Engine, &record, const_cast<char*>("e1"), &discard);
    nwp_model::post(SdkThread::Rx, &record, const_cast<char*>("r2"), &discard);
    nwp_model::post(SdkThread::Engine, &record, const_cast<char*>("e2"), &discard);
    return SL_STATUS_OK;
}

class NwpFamily : public testing::Test {
protected:
    void SetUp() override { g_trace = {}; }
};

TEST_F(NwpFamily, CommandRunsItsBodyAfterItsLatencyOnlyWhileUp) {
    CommandProbe down{SL_STATUS_OK};
    CommandProbe up{static_cast<sl_status_t>(0x1234)};
    sl_status_t status_down = 0, status_up = 0;
    uint64_t issued_at = 0, returned_at = 0;
    ASSERT_TRUE(run_booted([&] {
        // Issued before any init, so it is refused with SL_STATUS_NOT_INITIALIZED and the body
        // never runs.
        status_down = nwp_sdk_command(&probe_body, &down, 3 * kMs);
        mivo_hal_nwp_init();
        issued_at = sim_time_ns();
        status_up = nwp_sdk_command(&probe_body, &up, 3 * kMs);
        returned_at = sim_time_ns();
        mivo_hal_nwp_deinit();
    }));
    EXPECT_EQ(status_down, SL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(down.runs, 0);
    EXPECT_EQ(status_up, 0x1234u);
    EXPECT_EQ(up.runs, 1);
    // The body runs no earlier than its 3 ms latency after the call. The command returns only
    // after the body ran, carrying its answer.
    EXPECT_GE(up.ran_at, issued_at + 3 * kMs);
    EXPECT_GE(returned_at, up.ran_at);
}

TEST_F(NwpFamily, PostedWorkRunsOnItsThreadInPostingOrder) {
    ASSERT_TRUE(run_booted([&] {
        mivo_hal_nwp_init();
        nwp_sdk_command(&post_mixed, nullptr, kMs);
        // Gives both threads time to run the posted work before the shutdown.
        osDelay(5);
        mivo_hal_nwp_deinit();
    }));
    std::vector<std::string> rx, engine;
    // Splits the entries by their thread tag; the order across the two threads is not compared.
    for(const std::string& e : g_trace.entries) {
        (e.find("@si91x_async_rx_event") != std::string::npos ? rx : engine).push_back(e);
    }
    EXPECT_EQ(rx, (std::vector<std::string>{"r1@si91x_async_rx_event", "r2@si91x_async_rx_event"}));
    EXPECT_EQ(engine,
              (std::vector<std::string>{"e1@sli_wifi_command_engine", "e2@sli_wifi_command_engine"}));
    EXPECT_EQ(g_trace.discarded, 0);
}

// Frames the NWP delivers on the engine thread must not wait for a slow
// command to finish.
TEST_F(NwpFamily, EngineWorkIsNotHeldUpBehindACommandInFlight) {
    CommandProbe slow{SL_STATUS_OK};
    size_t seen_before_return = 0;
    ASSERT_TRUE(run_booted([&] {
        mivo_hal_nwp_init();
        // Fires 2 ms into the 20 ms command, and posts without a discard callback.
        sim_event_after(2 * kMs, [](void*) {
            nwp_model::post(SdkThread::Engine, &record, const_cast<char*>("frame"));
        }, nullptr);
        nwp_sdk_command(&probe_body, &slow, 20 * kMs);
        seen_before_return = g_trace.entries.size();
        mivo_hal_nwp_deinit();
    }));
    // The frame ran before the command returned.
    EXPECT_EQ(seen_before_return, 1u);
    EXPECT_EQ(slow.runs, 1);
}

TEST_F(NwpFamily, WorkPostedWhileDownIsDiscarded) {
    ASSERT_TRUE(run_booted([&] {
        // Fires at 1 ms, before the init, so the work finds the NWP down.
        sim_event_after(kMs, [](void*) {
            nwp_model::post(SdkThread::Rx, &record, const_cast<char*>("early"), &discard);
        }, nullptr);
        osDelay(3);
        mivo_hal_nwp_init();
        osDelay(3);
        mivo_hal_nwp_deinit();
    }));
    EXPECT_TRUE(g_trace.entries.empty());
    // The work's discard callback ran instead of its function.
    EXPECT_EQ(g_trace.discarded, 1);
}

} // namespace
