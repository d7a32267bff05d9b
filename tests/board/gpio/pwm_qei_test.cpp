// The RGB LED on the PWM model and the encoder on the quadrature decoder.
#include "gpio_test_support.h"

#include "k37_regs_gpio_pwm.h"
#include "mivo_hal_pwm.h"
#include "mivo_hal_qei.h"

#include "mivo/core/kernel.h"

#include <sim_time.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using gpio_test::out_lines;

class PwmTest : public ::testing::Test {
protected:
    // Output lines are recorded from a clean list in each test.
    void SetUp() override { gpio_test::capture_outputs(); }
    // Clearing the sink stops later tests from appending to this fixture's list.
    void TearDown() override { chip_gpio::set_output_sink(nullptr); }

    static std::vector<std::string> led_lines() {
        std::vector<std::string> lines;
        for(const auto& l : out_lines()) {
            // rfind with position 0 is a starts-with test for "led ".
            if(l.text.rfind("led ", 0) == 0) lines.push_back(l.text);
        }
        return lines;
    }
};

TEST_F(PwmTest, InitConfiguresThreeChannelsAtThreeKilohertzWithOutputsOff) {
    std::vector<std::pair<uint32_t, uint32_t>> update_writes;
    ASSERT_TRUE(fw_test::run_booted([&] {
        // Only bus accesses made by pwm_init are traced, so the update writes counted below are
        // its own.
        chip_bus_trace_enable(true);
        mivo_hal_pwm_init();
        chip_bus_trace_enable(false);
        for(const ChipBusTraceEntry& e : chip_bus_trace()) {
            if(e.write && (e.addr == PWM_DUTYCYCLE_CTRL_SET_REG || e.addr == PWM_DUTYCYCLE_CTRL_RESET_REG)) {
                update_writes.emplace_back(e.addr, e.value);
            }
        }
    }));
    // Channels 0, 2 and 3 drive the LED. Each needs period 60000, duty 0 and stopped.
    for(const uint8_t channel : {0, 2, 3}) {
        EXPECT_EQ(chip_gpio::pwm_period(channel), 60000) << int(channel);
        EXPECT_EQ(chip_gpio::pwm_duty(channel), 0) << int(channel);
        EXPECT_FALSE(chip_gpio::pwm_running(channel)) << int(channel);
    }
    EXPECT_EQ(chip_gpio::pwm_period(1), 0); // channel 1 is not used
    EXPECT_EQ(chip_bus_peek(PWM_TIME_PRD_COMMON_REG, 4) & PWM_TIME_PRD_USE_0TH_TIMER_ONLY,
              PWM_TIME_PRD_USE_0TH_TIMER_ONLY);
    const std::pair<uint32_t, uint32_t> set{PWM_DUTYCYCLE_CTRL_SET_REG, 1}, clr{PWM_DUTYCYCLE_CTRL_RESET_REG, 1};
    // One set-then-clear pulse of the immediate-update bit per channel, three in all, ordered so
    // no channel's update is left enabled.
    EXPECT_EQ(update_writes, (std::vector<std::pair<uint32_t, uint32_t>>{set, clr, set, clr, set, clr}));
    // After the last clear, the update-enable bit must read back as 0.
    EXPECT_EQ(chip_bus_peek(PWM_DUTYCYCLE_CTRL_SET_REG, 4) & IMDT_DUTYCYCLE_UPDATE_EN_Msk, 0u);
    EXPECT_EQ(chip_gpio::led(), (chip_gpio::Led{0, 0, 0}));
}

TEST_F(PwmTest, ColourShowsAsDutyValuesOnThePinsOutput) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_resources_init_early();
        mivo_hal_pwm_init();
        mivo_hal_pwm_start();
        mivo_hal_pwm_set_rgb(255, 128, 0);
    }));
    // Duty is (value × 60000) >> 8: 255 → 59765 (truncated from 59765.6), 128 → 30000, 0 → 0.
    EXPECT_EQ(chip_gpio::pwm_duty(0), 59765);
    EXPECT_EQ(chip_gpio::pwm_duty(2), 30000);
    EXPECT_EQ(chip_gpio::pwm_duty(3), 0);
    EXPECT_EQ(chip_gpio::led(), (chip_gpio::Led{59765, 30000, 0}));
    ASSERT_FALSE(led_lines().empty());
    EXPECT_EQ(led_lines().back(), "led 59765 30000 0");
}

TEST_F(PwmTest, StopDarkensAtOnceAndStartKeepsTheLastColour) {
    chip_gpio::Led after_stop{1, 1, 1};
    bool red_is_input = false;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_hal_resources_init_early();
        mivo_hal_pwm_init();
        // Set before start, so the colour is only stored; it appears once start is called.
        mivo_hal_pwm_set_rgb(10, 20, 30); // before start: stored, not shown
        mivo_hal_pwm_start();
        mivo_hal_pwm_stop();
        after_stop = chip_gpio::led();
        // The test reads the direction bit of EGPIO pin 7 right after stop and expects it set.
        red_is_input = (chip_bus_peek(GPIO_CONFIG_REG(EGPIO_BASE, 7), 4) & GPIO_CONFIG_DIRECTION) != 0;
        mivo_hal_pwm_start();
    }));
    EXPECT_EQ(after_stop, (chip_gpio::Led{0, 0, 0}));
    EXPECT_TRUE(red_is_input);
    // The same >> 8 scaling: 10 → 2343, 20 → 4687, 30 → 7031, matching the line expected below.
    const chip_gpio::Led colour{(10 * 60000) >> 8, (20 * 60000) >> 8, (30 * 60000) >> 8};
    EXPECT_EQ(chip_gpio::led(), colour);
    // Each pin changes hands on its own, so the output steps through.
    const std::vector<std::string> lines = led_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "led 0 0 0"), lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "led 2343 4687 7031");
}

// --- Encoder -------------------------------------------------------------------

struct Delta {
    // One delta delivered by the decoder, together with the context, exception number and priority
    // the callback saw.
    int16_t delta;
    void* context;
    uint32_t exception;
    int32_t priority;
};

std::vector<Delta>& deltas() {
    static std::vector<Delta> list;
    return list;
}

void on_delta(int16_t delta, void* context) {
    deltas().push_back({delta, context, sim_cpu_get_ipsr(), sim_cpu_execution_priority()});
}

// Only its address is used, as the context that every delivered delta must carry.
int context_token;

class QeiTest : public ::testing::Test {
protected:
    void SetUp() override { deltas().clear(); }

    // Boots, starts the decoder with the callback, runs `turns` from the test
    // thread, then waits `settle_ms` for the knob to come to rest.
    static void run(std::function<void()> turns, uint32_t settle_ms = 200) {
        // ASSERT inside a void helper only leaves this helper, so a failed boot still reaches the
        // test's expectations, which then fail on the empty list.
        ASSERT_TRUE(fw_test::run_booted([&] {
            mivo_hal_qei_init();
            mivo_hal_qei_set_delta_pos_callback(on_delta, &context_token);
            turns();
            mivo_delay_ms(settle_ms);
        }));
    }

    static std::vector<int> values() {
        std::vector<int> v;
        for(const Delta& d : deltas()) v.push_back(d.delta);
        return v;
    }
};

TEST_F(QeiTest, SingleDetentGivesOneDeltaThenRestZeroesTheCounter) {
    for(const int step : {+1, -1}) {
        deltas().clear();
        // Each direction gets its own boot, so the counter starts at 0 both times.
        run([step] { chip_gpio::encoder_turn(step); });
        EXPECT_EQ(values(), std::vector<int>{step});
        // Once the knob has rested, the position counter must read 0 again.
        EXPECT_EQ(chip_gpio::qei_position(), 0);
        ASSERT_FALSE(deltas().empty());
        EXPECT_EQ(deltas()[0].context, &context_token);
        // The decoder's routine runs on its dispatch line at Normal.
        EXPECT_EQ(deltas()[0].exception, SIM_EXC_IRQ(49));
        // Level 10 gives register byte 10 << 2 = 40.
        EXPECT_EQ(deltas()[0].priority, gpio_test::prio_byte(10));
    }
}

TEST_F(QeiTest, CounterWrapBetweenTwoReportsGivesPlusThree) {
    run([] {
        chip_gpio::encoder_turn(-1); // 0 -> 0xFFFF, reported at once
        mivo_delay_ms(5);
        chip_gpio::encoder_turn(+3); // 0xFFFF -> 0x0002 within the window
    });
    // The delta is taken as a 16-bit difference: 0x0002 − 0xFFFF wraps to +3, not −65533.
    EXPECT_EQ(values(), (std::vector<int>{-1, +3}));
}

TEST_F(QeiTest, FastTurnIsBatchedPerWindowAndNoDeltaIsZero) {
    // 60 detents spread over one turn must come out as a few batched deltas. Their sum must be
    // exactly 60, and none may be 0.
    run([] { chip_gpio::encoder_turn(+60, 1000000); }, 300);
    int sum = 0;
    for(const int d : values()) {
        EXPECT_NE(d, 0);
        sum += d;
    }
    EXPECT_EQ(sum, 60);
    EXPECT_LT(deltas().size(), 10u); // one per measuring window, not per detent
    EXPECT_GT(deltas().size(), 1u);
    for(const Delta& d : deltas()) EXPECT_EQ(d.context, &context_token);
}

TEST_F(QeiTest, StepsBeforeTheCallbackIsSetAreDecodedButNotDelivered) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_qei_init();
        chip_gpio::encoder_turn(+2);
        mivo_delay_ms(200);
        mivo_hal_qei_set_delta_pos_callback(on_delta, &context_token);
        chip_gpio::encoder_turn(-1);
        mivo_delay_ms(200);
    }));
    // The +2 decoded before the callback existed must not show up, neither as its own delta nor
    // folded into the later −1.
    EXPECT_EQ(values(), std::vector<int>{-1});
}

// The routine tests only the callback, then reads the context: the first
// detent may land anywhere inside the call that installs them, and must
// never be delivered with a context that is not yet in place.
TEST_F(QeiTest, ADetentDuringInstallationNeverSeesTheCallbackWithoutItsContext) {
    // Static so the captureless scenario lambda can write them, and so the sweep can read them
    // after the probe run.
    static uint64_t call_start, call_end;
    auto scenario = [] {
        mivo_hal_qei_init();
        mivo_delay_ms(1);
        call_start = sim::now_ns();
        mivo_hal_qei_set_delta_pos_callback(on_delta, &context_token);
        call_end = sim::now_ns();
        mivo_delay_ms(200);
    };
    // A probe run finds when the installation runs.
    ASSERT_TRUE(fw_test::run_booted(scenario));
    ASSERT_GT(call_end, call_start);
    const uint64_t first = call_start, last = call_end;

    // The runs are repeatable, so the detent can be placed at every point.
    size_t delivered = 0;
    // Sweeps the detent in 5 ns steps from 50 ns before the call until 50 ns after it, each point
    // on a fresh, repeatable boot.
    for(uint64_t t = first - 50; t <= last + 50; t += 5) {
        deltas().clear();
        fw_test::boot(scenario);
        // The event is scheduled after boot and before the run, so the detent fires at exactly `t`
        // in virtual time.
        sim_event_at(t, [] { chip_gpio::encoder_turn(1); });
        ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
        for(const Delta& d : deltas()) EXPECT_EQ(d.context, &context_token) << "detent at " << t << " ns";
        delivered += deltas().size();
    }
    // At least one point must really deliver, or the per-delta context check above could pass with
    // nothing checked.
    EXPECT_GT(delivered, 0u);
}

TEST_F(QeiTest, NullCallbackStopsTheSystem) {
    // A null callback halts the run, and the crash message must match word for word.
    EXPECT_EQ(fw_test::run_crashing([] { mivo_hal_qei_set_delta_pos_callback(nullptr, &context_token); }),
              "MivoHalQei callback pointer NULL");
}

} // namespace
