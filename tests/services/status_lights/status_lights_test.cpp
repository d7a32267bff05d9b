// The status lights service on the booted core: commands delivered as the
// link would, colours read back from the PWM model's pins.
#include "services/status_lights/status_lights.h"

#include "fake_link.h"
#include "fw_test.h"

#include "chip_gpio.h"
#include "k37_regs_gpio_pwm.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "services/intercom/intercom_frame.h"
#include "toolbox/colors.h"

#include <chip_bus.h>
#include <sim_time.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using chip_gpio::Led;

// Timer counts of one colour byte on the 60,000-count period.
uint16_t duty(uint8_t value) {
    // For example, 255 gives 255 * 60000 / 256 = 59765 (truncated), 128 gives 30000, and 0 gives
    // 0.
    return static_cast<uint16_t>((value * 60000u) >> 8);
}

Led led_of(uint8_t r, uint8_t g, uint8_t b) {
    return {duty(r), duty(g), duty(b)};
}

void send(std::vector<uint8_t> bytes) {
    // A failed ASSERT here ends only this helper, but it still marks the test failed, for example
    // when no callback is installed.
    ASSERT_TRUE(fake_link::deliver(IntercomChannelStatusLights, bytes.data(), bytes.size()));
}

// {preset, blue, green, red}, as on the wire.
void command(uint8_t preset, uint8_t b, uint8_t g, uint8_t r) {
    // Arguments are in wire order, so the colour arrives blue first and red last.
    send({preset, b, g, r});
}

// Every change of the LED with its time, so readings can be taken at exact
// instants afterwards.
struct LedChange {
    uint64_t time_ns;
    Led led;
};

// Static, so the output sink's capture-less lambda can reach it; watch_led clears it for each run.
std::vector<LedChange>& led_changes() {
    static std::vector<LedChange> list;
    return list;
}

void watch_led() {
    led_changes().clear();
    // The first entry is the state at the start, so led_at never falls back to off for times after
    // it.
    led_changes().push_back({sim_time_ns(), chip_gpio::led()});
    // Every output event on a pin appends the LED as it is now; the label is ignored. TearDown
    // removes the sink so later tests stop appending.
    chip_gpio::set_output_sink([](const std::string&) { led_changes().push_back({sim_time_ns(), chip_gpio::led()}); });
}

Led led_at(uint64_t time_ns) {
    Led led{};
    for(const LedChange& c : led_changes()) {
        // Entries are appended in time order, so the last one at or before `time_ns` is the LED
        // shown then; before the first entry the result is all zero.
        if(c.time_ns > time_ns) break;
        led = c.led;
    }
    return led;
}

constexpr uint64_t kMs = 1000000;

// `count` readings `period_ms` apart, the first `offset_ms` after `from_ns`.
std::vector<Led> readings(uint64_t from_ns, uint32_t offset_ms, uint32_t period_ms, size_t count) {
    std::vector<Led> out;
    // With offset 5 and period 10, readings fall at 5, 15, 25 ms and so on, midway between changes
    // that come every 10 ms.
    for(size_t i = 0; i < count; i++) out.push_back(led_at(from_ns + (offset_ms + i * period_ms) * kMs));
    return out;
}

size_t duty_writes() {
    size_t n = 0;
    for(const ChipBusTraceEntry& e : chip_bus_trace()) {
        // Counts writes to the duty registers of PWM channels 0 to 3 in the bus trace.
        if(e.write && e.addr >= PWM_DUTYCYCLE_REG_WR_VALUE(0) && e.addr <= PWM_DUTYCYCLE_REG_WR_VALUE(3)) n++;
    }
    return n;
}

class StatusLightsTest : public ::testing::Test {
protected:
    void SetUp() override { fake_link::reset(); }
    void TearDown() override { chip_gpio::set_output_sink(nullptr); }

    // `body` runs on the thread "Test" once the channel 3 callback is in place.
    static ::testing::AssertionResult run(std::function<void()> body) {
        fw_test::BootOptions options;
        options.before_scheduler = [] { mivo_hal_init_early(); };
        return fw_test::run_booted(
            [body] {
                mivo_hal_init();
                fake_link::install();
                mivo_thread_start(
                    mivo_thread_alloc_service("StatusLightsSrv", 1024, status_lights_srv, nullptr));
                // Waits up to 100 ms for the service to install its channel 3 callback; deliver
                // would return false before then.
                for(int i = 0; i < 100 && !fake_link::has_rx_callback(IntercomChannelStatusLights); i++) {
                    mivo_delay_ms(1);
                }
                ASSERT_TRUE(fake_link::has_rx_callback(IntercomChannelStatusLights));
                body();
            },
            options);
    }
};

TEST_F(StatusLightsTest, StartsDarkAndPublishesItsRecord) {
    void* record = nullptr;
    bool running = true;
    ASSERT_TRUE(run([&] {
        record = mivo_record_open("status_lights");
        running = chip_gpio::pwm_running(0) || chip_gpio::pwm_running(2) || chip_gpio::pwm_running(3);
    }));
    EXPECT_NE(record, nullptr);
    EXPECT_FALSE(running);
    EXPECT_EQ(chip_gpio::led(), (Led{0, 0, 0}));
}

TEST_F(StatusLightsTest, StaticColourIsShownAtOnceAndWrittenAgainEverySecond) {
    Led shown{};
    size_t writes = 0;
    ASSERT_TRUE(run([&] {
        command(1, 0, 0, 255);
        mivo_delay_ms(5);
        shown = chip_gpio::led();
        // Tracing starts after the first write, so the 3 s window counts only the repeats.
        chip_bus_trace_clear();
        chip_bus_trace_enable(true);
        mivo_delay_ms(3000);
        chip_bus_trace_enable(false);
        writes = duty_writes();
    }));
    EXPECT_EQ(shown, led_of(255, 0, 0));
    EXPECT_EQ(chip_gpio::led(), led_of(255, 0, 0));
    EXPECT_EQ(writes, 3u * 3u); // three channels, at 1, 2 and 3 s
}

// Level of run n (from 0): 1 up to 128, then down to 0, every 256 runs.
uint8_t fade_level(size_t n) {
    const size_t old = n % 256;
    return static_cast<uint8_t>(old < 128 ? old + 1 : 255 - old);
}

TEST_F(StatusLightsTest, FadeBreathesOnlyInChannelsOfAtLeast128) {
    uint64_t at = 0;
    ASSERT_TRUE(run([&] {
        watch_led();
        at = sim_time_ns();
        command(2, 200, 100, 50); // blue only: green 100 and red 50 are below 128
        mivo_delay_ms(3100);
    }));
    // 300 readings cover 3 s; a cycle is 256 runs of 10 ms, so reading 256 is back at level 1.
    const std::vector<Led> seen = readings(at, 5, 10, 300);
    ASSERT_EQ(seen.size(), 300u);
    EXPECT_EQ(seen[0], led_of(0, 0, 1));
    EXPECT_EQ(seen[127], led_of(0, 0, 128));
    EXPECT_EQ(seen[255], led_of(0, 0, 0));
    for(size_t i = 0; i < seen.size(); i++) {
        // For example, run 127 gives level 128, run 128 gives 127, run 255 gives 0 and run 256
        // gives 1 again.
        ASSERT_EQ(seen[i], led_of(0, 0, fade_level(i))) << "run " << i;
    }
}

TEST_F(StatusLightsTest, RepeatedFadeRestartsAtLevelOne) {
    uint64_t first = 0;
    uint64_t again = 0;
    ASSERT_TRUE(run([&] {
        watch_led();
        first = sim_time_ns();
        command(2, 0, 255, 255);
        mivo_delay_ms(500);
        again = sim_time_ns();
        command(2, 0, 255, 255);
        mivo_delay_ms(100);
    }));
    const std::vector<Led> before = readings(first, 5, 10, 50);
    const std::vector<Led> after = readings(again, 5, 10, 2);
    // Reading 49 is level 50; the channels at 255 breathe, and blue at 0 stays off.
    EXPECT_EQ(before.back(), led_of(50, 50, 0));
    // The second command starts again at 1 instead of going on from about 51.
    EXPECT_EQ(after, (std::vector<Led>{led_of(1, 1, 0), led_of(2, 2, 0)}));
}

TEST_F(StatusLightsTest, RainbowStepsThroughTheWheelWhateverColourWasSent) {
    // Two commands with different colour bytes must give the same sequence.
    for(const std::vector<uint8_t>& cmd : {std::vector<uint8_t>{3, 0, 0, 0}, std::vector<uint8_t>{3, 200, 10, 99}}) {
        SCOPED_TRACE(static_cast<int>(cmd[1]));
        fake_link::reset();
        uint64_t at = 0;
        ASSERT_TRUE(run([&] {
            watch_led();
            at = sim_time_ns();
            send(cmd);
            // 300 steps of 16 ms, plus margin for the last one.
            mivo_delay_ms(300 * 16 + 100);
        }));
        // Each reading is 8 ms into its 16 ms step, away from the changes.
        const std::vector<Led> seen = readings(at, 8, 16, 300);
        ASSERT_EQ(seen.size(), 300u);
        // The wheel starts at blue: red and blue trade places on the way out.
        EXPECT_EQ(seen[0].red, 0);
        EXPECT_GT(seen[0].blue, 0);
        for(size_t i = 0; i < seen.size(); i++) {
            // Step i shows hue i + 1 at saturation 255 and value 16, with the wheel's red and blue
            // swapped onto the LED.
            const toolbox::Color rgb = color_hsv_to_rgb({static_cast<uint8_t>(i + 1), 255, 16});
            ASSERT_EQ(seen[i], led_of(rgb.b, rgb.g, rgb.r)) << "step " << i;
        }
    }
}

TEST_F(StatusLightsTest, OffStopsThePwmAndTheTimerAndFreesThePreset) {
    size_t heap_before = 0;
    size_t heap_after = 0;
    // 99 stays if `body` never ran, so the zero check cannot pass by default.
    size_t writes_after_off = 99;
    bool running = true;
    ASSERT_TRUE(run([&] {
        // Measured before any preset, so equality at the end shows that the static, rainbow and
        // fade presets left nothing allocated.
        heap_before = memmgr_get_free_heap();
        command(1, 10, 20, 30);
        mivo_delay_ms(20);
        command(3, 0, 0, 0);
        mivo_delay_ms(50);
        command(2, 255, 255, 255);
        mivo_delay_ms(100);
        // Off ignores the colour bytes.
        command(0, 1, 2, 3);
        mivo_delay_ms(5);
        running = chip_gpio::pwm_running(0) || chip_gpio::pwm_running(2) || chip_gpio::pwm_running(3);
        chip_bus_trace_clear();
        chip_bus_trace_enable(true);
        // Longer than the 1 s repeat of a static colour, so a repeat left running after off would
        // write the duty registers.
        mivo_delay_ms(1100);
        chip_bus_trace_enable(false);
        writes_after_off = duty_writes();
        heap_after = memmgr_get_free_heap();
    }));
    EXPECT_FALSE(running);
    EXPECT_EQ(chip_gpio::led(), (Led{0, 0, 0}));
    EXPECT_EQ(writes_after_off, 0u);
    EXPECT_EQ(heap_after, heap_before);
}

struct BadCommand {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* warning;
};

TEST_F(StatusLightsTest, MalformedCommandIsDroppedWithAWarning) {
    // Covers the lengths on either side of 4 bytes and the lowest and highest preset bytes above
    // 3.
    const BadCommand cases[] = {
        {"empty", {}, "Dropped command of 0 bytes"},
        {"short", {1, 0, 0}, "Dropped command of 3 bytes"},
        {"long", {1, 0, 0, 255, 0}, "Dropped command of 5 bytes"},
        {"first unknown preset", {4, 0, 0, 255}, "Dropped command with unknown preset 4"},
        {"largest preset byte", {255, 0, 0, 255}, "Dropped command with unknown preset 255"},
    };
    for(const BadCommand& c : cases) {
        SCOPED_TRACE(c.name);
        fake_link::reset();
        Led shown{};
        ASSERT_TRUE(run([&] {
            command(1, 0, 255, 0); // green
            mivo_delay_ms(5);
            std::vector<uint8_t> bytes = c.bytes;
            bytes.reserve(8); // a valid pointer even for no bytes
            ASSERT_TRUE(fake_link::deliver(IntercomChannelStatusLights, bytes.data(), bytes.size()));
            // Spans one 1 s repeat, so the green must survive a rewrite as well as the bad
            // command.
            mivo_delay_ms(1100);
            shown = chip_gpio::led();
        }));
        EXPECT_EQ(shown, led_of(0, 255, 0));
        EXPECT_NE(fw_test::log_text().find(c.warning), std::string::npos) << fw_test::log_text();
    }
}

} // namespace
