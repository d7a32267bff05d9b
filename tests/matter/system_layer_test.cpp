// The system layer's timers as a table of scenarios on the running loop.
#include "matter_test.h"

#include <system/SystemLayer.h>

#include <vector>

namespace {

using namespace matter_test;
using namespace chip::System;
using chip::DeviceLayer::SystemLayer;
using chip::DeviceLayer::SystemLayerImpl;

// Exercises the system layer's timer pool and its platform timer on the running loop. Each
// TimerCase body runs with the stack started on a fresh store, and its callbacks append (state,
// tick) pairs to fired through record. Helper callbacks restart themselves, re-arm once, or chain
// a zero-delay timer, which shows how timers started from inside a callback behave. The pool holds
// 32 nodes shared by timers and scheduled work, and several cases fill it. A second table checks
// that each timer call made without the stack lock aborts and names its source position.
std::vector<std::pair<int, uint32_t>> fired; // (state, tick)

// The state pointer carries a small integer, so the entries read back as the S(i) values the cases
// started.
void record(Layer*, void* state) { fired.push_back({static_cast<int>(reinterpret_cast<intptr_t>(state)), mivo_get_tick()}); }
void* S(intptr_t i) { return reinterpret_cast<void*>(i); }
Clock::Timeout ms(uint32_t v) { return Clock::Timeout(v); }
// Counts timer nodes in use, including those of the loop and the stack, which is why the cases
// measure against a base.
uint32_t timers_in_use() { return Stats::GetResourcesInUse(Stats::kSystemLayer_NumTimers); }

struct TimerCase {
    const char* name;
    std::function<void()> body; // runs on the stack's thread with the stack started
};

// Stays -1 unless restart_self restarted. Timers resets it before each case.
int self_restart_result = -1;
void restart_self(Layer* layer, void* state) {
    record(layer, state);
    // Restarts only on the first firing, since fired then holds one entry. The StartTimer result
    // is stored as an int, and the case expects 0.
    if(fired.size() == 1) self_restart_result = static_cast<int>(layer->StartTimer(ms(10), restart_self, state));
}

// States below 100 re-arm once at delay 0 with state plus 100, so 20 starts give 40 firings.
void rearm_once(Layer* layer, void* state) {
    record(layer, state);
    const intptr_t i = reinterpret_cast<intptr_t>(state);
    if(i < 100) (void)layer->StartTimer(ms(0), rearm_once, S(i + 100));
}

// Only state 1 starts the follow-up, so the chain has exactly two firings.
void chain_zero(Layer* layer, void* state) {
    record(layer, state);
    if(state == S(1)) (void)layer->StartTimer(ms(0), chain_zero, S(2));
}

const std::vector<TimerCase>& cases() {
    // Built once on first use and then shared by every run of Timers.
    static const std::vector<TimerCase> c = {
        {"restarting a pending pair moves it",
         [] {
             const uint32_t base = timers_in_use();
             {
                 StackLock lock;
                 ASSERT_EQ(SystemLayer().StartTimer(ms(100), record, S(1)), CHIP_NO_ERROR);
                 // The same callback and state replaces the pending timer. The node count rises by
                 // one only, and the remaining time is the newer 300 ms.
                 ASSERT_EQ(SystemLayer().StartTimer(ms(300), record, S(1)), CHIP_NO_ERROR);
                 EXPECT_EQ(timers_in_use(), base + 1);
                 EXPECT_EQ(SystemLayer().GetRemainingTime(record, S(1)).count(), 300u);
             }
             const uint32_t t0 = mivo_get_tick();
             run_loop_for(400);
             ASSERT_EQ(fired.size(), 1u);
             // Only the restarted timer fires, 300 ticks after t0, so the 100 ms start left
             // nothing behind.
             EXPECT_EQ(fired[0].second - t0, 300u);
         }},
        {"equal awaken times fire in start order",
         [] {
             {
                 StackLock lock;
                 for(intptr_t i = 1; i <= 3; ++i) ASSERT_EQ(SystemLayer().StartTimer(ms(50), record, S(i)), CHIP_NO_ERROR);
             }
             run_loop_for(60);
             ASSERT_EQ(fired.size(), 3u);
             EXPECT_EQ(fired[0].first, 1);
             EXPECT_EQ(fired[1].first, 2);
             EXPECT_EQ(fired[2].first, 3);
             // All three fire on the same tick, in the order they were started.
             EXPECT_EQ(fired[0].second, fired[2].second);
         }},
        {"the 33rd timer gets no memory",
         [] {
             StackLock lock;
             // The free nodes are what the 32-node pool has left after the loop's and the stack's
             // own timers.
             const uint32_t free_nodes = 32 - timers_in_use();
             for(uint32_t i = 0; i < free_nodes; ++i)
                 ASSERT_EQ(SystemLayer().StartTimer(ms(1000), record, S(10 + i)), CHIP_NO_ERROR) << i;
             EXPECT_EQ(SystemLayer().StartTimer(ms(1000), record, S(999)), CHIP_ERROR_NO_MEMORY);
             // ScheduleWork takes a node from the same pool, so it fails with no memory too.
             EXPECT_EQ(SystemLayer().ScheduleWork(record, S(998)), CHIP_ERROR_NO_MEMORY);
             // Cancelling frees the nodes again so the rest of the case and the shutdown start
             // from a normal pool.
             for(uint32_t i = 0; i < free_nodes; ++i) SystemLayer().CancelTimer(record, S(10 + i));
         }},
        {"ExtendTimerTo: zero, shorter, longer, not pending",
         [] {
             StackLock lock;
             // A zero extension is refused before any lookup. A shorter one leaves 500 in place,
             // and a longer one replaces it.
             EXPECT_EQ(SystemLayer().ExtendTimerTo(ms(0), record, S(1)), CHIP_ERROR_INVALID_ARGUMENT);
             ASSERT_EQ(SystemLayer().StartTimer(ms(500), record, S(1)), CHIP_NO_ERROR);
             EXPECT_EQ(SystemLayer().ExtendTimerTo(ms(200), record, S(1)), CHIP_NO_ERROR);
             EXPECT_EQ(SystemLayer().GetRemainingTime(record, S(1)).count(), 500u);
             EXPECT_EQ(SystemLayer().ExtendTimerTo(ms(800), record, S(1)), CHIP_NO_ERROR);
             EXPECT_EQ(SystemLayer().GetRemainingTime(record, S(1)).count(), 800u);
             EXPECT_FALSE(SystemLayer().IsTimerActive(record, S(2)));
             // Extending a timer that is not pending starts it with the given delay.
             EXPECT_EQ(SystemLayer().ExtendTimerTo(ms(100), record, S(2)), CHIP_NO_ERROR);
             EXPECT_TRUE(SystemLayer().IsTimerActive(record, S(2)));
             SystemLayer().CancelTimer(record, S(1));
             SystemLayer().CancelTimer(record, S(2));
             SystemLayer().CancelTimer(record, S(3)); // not pending: nothing
             EXPECT_FALSE(SystemLayer().IsTimerActive(record, S(1)));
         }},
        {"delay 0 started by a callback fires in the same pass",
         [] {
             {
                 StackLock lock;
                 ASSERT_EQ(SystemLayer().StartTimer(ms(5), chain_zero, S(1)), CHIP_NO_ERROR);
             }
             run_loop_for(10);
             ASSERT_EQ(fired.size(), 2u);
             // The zero-delay timer started inside the callback fires in the same pass, on the
             // same tick.
             EXPECT_EQ(fired[0].second, fired[1].second);
         }},
        {"40 due at once: 32 in the first call, the rest after a re-arm with 0",
         [] {
             StackLock lock;
             // Each of the 20 re-arms once at delay 0, so 40 firings are due, and the re-armed
             // ones join the same pass.
             for(intptr_t i = 0; i < 20; ++i) ASSERT_EQ(SystemLayer().StartTimer(ms(0), rearm_once, S(i)), CHIP_NO_ERROR);
             // Called directly under the lock, without the loop. The first call stops after 32
             // firings and re-arms the platform timer with 0 ticks so that the second call fires
             // the last 8.
             ASSERT_EQ(SystemLayerImpl().HandlePlatformTimer(), CHIP_NO_ERROR);
             EXPECT_EQ(fired.size(), 32u);
             EXPECT_TRUE(Access::ChipTimerActive());
             EXPECT_EQ(Access::ChipTimerTicks(), 0u);
             ASSERT_EQ(SystemLayerImpl().HandlePlatformTimer(), CHIP_NO_ERROR);
             EXPECT_EQ(fired.size(), 40u);
         }},
        {"a callback restarts itself with the pool full",
         [] {
             {
                 StackLock lock;
                 // The loop's stop timer takes the last node.
                 const uint32_t others = 32 - timers_in_use() - 2;
                 for(uint32_t i = 0; i < others; ++i)
                     ASSERT_EQ(SystemLayer().StartTimer(ms(10000), record, S(50 + i)), CHIP_NO_ERROR);
                 ASSERT_EQ(SystemLayer().StartTimer(ms(5), restart_self, S(7)), CHIP_NO_ERROR);
             }
             run_loop_for(30);
             // The pool reached all 32 nodes, yet restart_self's restart succeeded, so the node of
             // the firing timer is free again by the time its callback runs.
             EXPECT_EQ(Stats::GetHighWatermark(Stats::kSystemLayer_NumTimers), 32u);
             EXPECT_EQ(self_restart_result, 0);
             ASSERT_GE(fired.size(), 2u);
             EXPECT_EQ(fired[1].first, 7);
         }},
        {"scheduled work runs on the loop; a failed post frees its node",
         [] {
             {
                 StackLock lock;
                 ASSERT_EQ(SystemLayer().ScheduleWork(record, S(5)), CHIP_NO_ERROR);
             }
             // The work runs on the loop, so its record appears only after run_loop_for.
             run_loop_for(1);
             ASSERT_EQ(fired.size(), 1u);
             chip::DeviceLayer::ChipDeviceEvent e{};
             e.Type = chip::DeviceLayer::DeviceEventType::kNoOp;
             // These 25 no-ops fill the event queue because the loop is not running. The next
             // ScheduleWork must post and gets the queue-full error.
             for(int i = 0; i < 25; ++i) ASSERT_EQ(PlatformMgr().PostEvent(&e), CHIP_NO_ERROR);
             StackLock lock;
             const uint32_t before = timers_in_use();
             EXPECT_EQ(SystemLayer().ScheduleWork(record, S(6)), 0x01FFFFFEu);
             // The node taken for the failed work is returned, so the count is unchanged.
             EXPECT_EQ(timers_in_use(), before);
         }},
        {"outside Initialized: 0x03, cancel does nothing",
         [] {
             StackLock lock;
             // After Shutdown, starting, scheduling and handling the platform timer all return
             // CHIP_ERROR_INCORRECT_STATE, and cancelling is ignored.
             SystemLayer().Shutdown();
             EXPECT_FALSE(SystemLayer().IsInitialized());
             EXPECT_EQ(SystemLayer().StartTimer(ms(5), record, S(1)), CHIP_ERROR_INCORRECT_STATE);
             EXPECT_EQ(SystemLayer().ScheduleWork(record, S(1)), CHIP_ERROR_INCORRECT_STATE);
             EXPECT_EQ(SystemLayerImpl().HandlePlatformTimer(), CHIP_ERROR_INCORRECT_STATE);
             EXPECT_EQ(SystemLayerImpl().StartPlatformTimer(ms(5)), CHIP_ERROR_INCORRECT_STATE);
             SystemLayer().CancelTimer(record, S(1));
             // Init brings the layer back for the rest of the run. A second Init on an initialised
             // layer is refused.
             EXPECT_EQ(SystemLayer().Init(), CHIP_NO_ERROR);
             EXPECT_EQ(SystemLayer().Init(), CHIP_ERROR_INCORRECT_STATE);
         }},
    };
    return c;
}

// Resets fired and self_restart_result for each case and gives each case its own store and run.
TEST(SystemLayer, Timers) {
    for(const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        erase_store();
        fired.clear();
        self_restart_result = -1;
        ASSERT_TRUE(run([&] {
            start_stack();
            c.body();
        }));
    }
}

// line is the position in SystemLayerImplMivo.cpp that the abort's log must name for this call.
struct UnlockedCall {
    const char* name;
    int line;
    std::function<void()> call;
};

TEST(SystemLayer, UnlockedCallsStopTheSystem) {
    const std::vector<UnlockedCall> rows = {
        {"StartTimer", 58, [] { (void)SystemLayer().StartTimer(ms(5), record, S(1)); }},
        {"ExtendTimerTo", 87, [] { (void)SystemLayer().ExtendTimerTo(ms(5), record, S(1)); }},
        {"CancelTimer", 106, [] { SystemLayer().CancelTimer(record, S(1)); }},
        {"ScheduleWork", 117, [] { (void)SystemLayer().ScheduleWork(record, S(1)); }},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.name);
        erase_store();
        // Each call is made after start_stack without a StackLock. run_crashing returns the name
        // of the handler that caught the abort, and the log must name the call's own check.
        const std::string crash = fw_test::run_crashing([&] {
            start_stack();
            row.call();
        });
        EXPECT_EQ(crash, "AbortHandler");
        const std::string text = "SystemLayerImplMivo.cpp:" + std::to_string(row.line) + "'. Code is unsafe/racy";
        EXPECT_NE(fw_test::log_text().find("\b[DL] Chip stack locking error at '"), std::string::npos);
        EXPECT_NE(fw_test::log_text().find(text), std::string::npos) << fw_test::log_text();
    }
}

} // namespace
