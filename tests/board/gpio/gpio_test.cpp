// Pads, pins and edge interrupts of the three pin domains on the chip model.
#include "gpio_test_support.h"

#include "k37_regs_gpio_pwm.h"

#include "mivo/core/kernel.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using gpio_test::calls;
using gpio_test::prio_byte;
using gpio_test::record;

// Clock gate registers, whose writes pin_writes drops.
constexpr uint32_t kClockGates[] = {0x46000000u, 0x46000004u, 0x46000008u, 0x4600000Cu,
                                    0x46000010u, 0x46000014u, 0x24041400u};

bool is_clock_gate(uint32_t addr) {
    for(const uint32_t a : kClockGates) {
        if(a == addr) return true;
    }
    return false;
}

// Writes of the pin layer (clock gates left out: they have their own tests).
std::vector<std::pair<uint32_t, uint32_t>> pin_writes() {
    // Keeps the bus writes in order as address and value pairs, so a change in write order fails
    // the comparison too.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for(const ChipBusTraceEntry& e : chip_bus_trace()) {
        if(e.write && !is_clock_gate(e.addr)) writes.emplace_back(e.addr, e.value);
    }
    return writes;
}

// Each test starts with no recorded callback calls and its pin output captured. TearDown detaches
// the output sink so it does not outlive the test.
class GpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls().clear();
        gpio_test::capture_outputs();
    }
    void TearDown() override { chip_gpio::set_output_sink(nullptr); }
};

TEST_F(GpioTest, EarlyResourcesSetUpPadSelectionAndEveryInputPin) {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    ASSERT_TRUE(fw_test::run_booted([&] {
        chip_bus_trace_enable(true);
        mivo_hal_resources_init_early();
        chip_bus_trace_enable(false);
        writes = pin_writes();
    }));
    // A UULP input pad needs its receiver on and its output enable bit set. An HP input with
    // pull-up needs the receiver and the pull field.
    constexpr uint32_t kUulpInput = NPSS_GPIO_REN | NPSS_GPIO_OEN;
    constexpr uint32_t kHpPullUpInput = PADCONFIG_REN | (1u << PADCONFIG_P1_P2_Pos);
    // Compared as a whole, in order. ULP_PAD_CONFIG_REG2 is written twice and the second value
    // keeps bit 7 while adding bit 6, so that register is updated by read-modify-write.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x41300610u, 0x003FFDFEu},
        {0x41300618u, 0x00000FCEu},
        {NPSS_GPIO_CTRLS(1), kUulpInput},                      // Ok
        {NPSS_GPIO_CTRLS(3), kUulpInput},                      // Back
        {NPSS_GPIO_CTRLS(2), kUulpInput},                      // Start/Pause
        {PAD_CONFIG_REG(50), kHpPullUpInput},                  // Switch Orvel
        {GPIO_CONFIG_REG(EGPIO_BASE, 50), GPIO_CONFIG_DIRECTION},
        {ULP_PAD_CONFIG_REG2, 1u << 7},                        // Switch Status
        {ULP_PAD_CONFIG_REG0, (1u << ULP_PAD_P1_P2_Pos) << 8},
        {GPIO_CONFIG_REG(ULP_EGPIO_BASE, 7), GPIO_CONFIG_DIRECTION},
        {NPSS_GPIO_CTRLS(0), kUulpInput},                      // Switch Off
        {ULP_PAD_CONFIG_REG2, (1u << 7) | (1u << 6)},          // Switch Apps
        {ULP_PAD_CONFIG_REG0, (1u << ULP_PAD_P1_P2_Pos) << 8},
        {GPIO_CONFIG_REG(ULP_EGPIO_BASE, 6), GPIO_CONFIG_DIRECTION},
        {PAD_CONFIG_REG(51), kHpPullUpInput},                  // Switch Settings
        {GPIO_CONFIG_REG(EGPIO_BASE, 51), GPIO_CONFIG_DIRECTION},
    };
    EXPECT_EQ(writes, expected);
}

TEST_F(GpioTest, LateResourcesEnableTheGpioLinesAtLevelFive) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_resources_init_early();
        mivo_hal_resources_init();
    }));
    for(const uint32_t line : {52u, 53u, 54u, 55u, 56u, 57u, 58u, 59u, 18u, 21u}) {
        EXPECT_TRUE(sim_cpu_get_enabled(SIM_EXC_IRQ(line))) << line;
        EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_IRQ(line)), prio_byte(5)) << line;
    }
    for(const uint32_t line : {19u, 50u, 51u}) EXPECT_FALSE(sim_cpu_get_enabled(SIM_EXC_IRQ(line))) << line;
    EXPECT_NE(fw_test::log_text().find("[MivoHalResources] \033[0mInit OK"), std::string::npos);
}

// An input pin of each domain, its edge from the outside, the line it
// arrives on.
struct EdgeCase {
    // Name shown by PrintTo in test output.
    const char* name;
    const GpioPin* gpio;
    GpioCondition cond;
    // press(true) pulls the pin low and press(false) releases it, so a press is a falling edge and
    // a release a rising one.
    void (*press)(bool down);
    uint32_t line;
    // Calls expected over one press and one release: 2 for both edges, 1 for a single edge.
    int expected_calls; // for a press and a release
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

const EdgeCase kEdgeCases[] = {
    {"UulpButtonBothEdges", &gpio_sw_ok, GpioConditionRiseFall, [](bool d) { chip_gpio::button("Ok", d); }, 21, 2},
    {"UulpButtonRiseOnly", &gpio_sw_back, GpioConditionRise, [](bool d) { chip_gpio::button("Back", d); }, 21, 1},
    {"UlpSwitchFall", &gpio_sw_apps, GpioConditionFall,
     [](bool d) { chip_gpio::set_external(chip_gpio::Domain::Ulp, 6, d ? chip_gpio::Drive::Low : chip_gpio::Drive::Released); },
     18, 1},
    {"HpSwitchFall", &gpio_sw_orvel, GpioConditionFall,
     [](bool d) { chip_gpio::set_external(chip_gpio::Domain::Hp, 50, d ? chip_gpio::Drive::Low : chip_gpio::Drive::Released); },
     52, 1},
};

class GpioEdgeTest : public GpioTest, public ::testing::WithParamInterface<EdgeCase> {};

// Each edge gets a millisecond to be served. Every recorded call must have run on the case's line
// at level five with the context given at registration.
TEST_P(GpioEdgeTest, EdgesRunTheCallbackAtLevelFiveWithItsContext) {
    const EdgeCase& c = GetParam();
    static int context;
    bool level_pressed = true;
    bool level_released = false;
    ASSERT_TRUE(fw_test::run_booted([&] {
        gpio_test::bring_up_pins();
        mivo_hal_gpio_add_int_callback(c.gpio, c.cond, record, &context);
        c.press(true);
        mivo_delay_ms(1);
        level_pressed = mivo_hal_gpio_read(c.gpio);
        c.press(false);
        mivo_delay_ms(1);
        level_released = mivo_hal_gpio_read(c.gpio);
    }));
    EXPECT_FALSE(level_pressed);
    EXPECT_TRUE(level_released);
    // A count off by one means an edge was missed or served twice.
    ASSERT_EQ(static_cast<int>(calls().size()), c.expected_calls);
    for(const gpio_test::Call& call : calls()) {
        EXPECT_EQ(call.exception, SIM_EXC_IRQ(c.line));
        EXPECT_EQ(call.priority, prio_byte(5));
        EXPECT_EQ(call.context, &context);
    }
}

INSTANTIATE_TEST_SUITE_P(Domains, GpioEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, NoCallbackRunsBeforeTheLinesAreEnabled) {
    size_t before_init = 0;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_hal_resources_init_early();
        mivo_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, record, nullptr);
        chip_gpio::button("Ok", true);
        mivo_delay_ms(1);
        before_init = calls().size();
        // The press comes before the lines are enabled. Its edge must stay latched and run the
        // callback exactly once when init turns the line on.
        mivo_hal_resources_init();
        mivo_delay_ms(1);
    }));
    EXPECT_EQ(before_init, 0u);
    EXPECT_EQ(calls().size(), 1u); // the held edge, once the line is on
}

TEST_F(GpioTest, RemovedCallbackNoLongerRunsAndMayRemoveItselfFromItsCallback) {
    // Static so the captureless callback can name the pin it removes.
    static const GpioPin* self = &gpio_u5_irq;
    ASSERT_TRUE(fw_test::run_booted([] {
        gpio_test::bring_up_pins();
        mivo_hal_gpio_init(&gpio_u5_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
        mivo_hal_gpio_add_int_callback(
            &gpio_u5_irq, GpioConditionFall,
            [](void* ctx) {
                record(ctx);
                mivo_hal_gpio_remove_int_callback(self);
            },
            nullptr);
        // Three pulses of the request line, but the callback removes itself on the first one, so
        // only one call is recorded.
        for(int i = 0; i < 3; i++) {
            chip_gpio::request_pull_low(true);
            mivo_delay_ms(1);
            chip_gpio::request_pull_low(false);
            mivo_delay_ms(1);
        }
        // The slot is free again: all eight can be taken.
        for(int i = 0; i < 8; i++) mivo_hal_gpio_add_int_callback(&gpio_u5_irq, GpioConditionFall, record, nullptr);
    }));
    EXPECT_EQ(calls().size(), 1u);
}

// Open drain in each domain: the chip and the outside share the line, and
// it reads high only while neither pulls it low.
struct OpenDrainCase {
    // Name shown by PrintTo in test output.
    const char* name;
    const GpioPin* gpio;
    chip_gpio::Domain domain;
    // Pull passed to init. The Hp case uses its pad pull-up, since that pin has no board pull-up.
    GpioPull pull; // the request line and the UULP pads have the board's pull-ups
};

void PrintTo(const OpenDrainCase& c, std::ostream* os) {
    *os << c.name;
}

const OpenDrainCase kOpenDrainCases[] = {
    {"UlpRequestLine", &gpio_u5_irq, chip_gpio::Domain::Ulp, GpioPullNo},
    {"Hp", &gpio_sw_orvel, chip_gpio::Domain::Hp, GpioPullUp},
    {"Uulp", &gpio_sw_off, chip_gpio::Domain::Uulp, GpioPullNo},
};

class GpioOpenDrainTest : public GpioTest, public ::testing::WithParamInterface<OpenDrainCase> {};

// The chip and the outside take turns pulling the line low. It reads high only at the start and
// after both let go, and while the chip alone holds it low, the line itself is low as well.
TEST_P(GpioOpenDrainTest, LineIsSharedWithTheOutside) {
    const OpenDrainCase& c = GetParam();
    struct Levels {
        bool released, outside_low, both_low, chip_low_alone, line_chip_low_alone, after;
    } seen{};
    auto outside = [&](bool low) {
        chip_gpio::set_external(c.domain, c.gpio->pin, low ? chip_gpio::Drive::Low : chip_gpio::Drive::Released);
    };
    ASSERT_TRUE(fw_test::run_booted([&] {
        gpio_test::bring_up_pins();
        mivo_hal_gpio_init(c.gpio, GpioModeOutputOpenDrain, c.pull, GpioSpeedLow);
        seen.released = mivo_hal_gpio_read(c.gpio);
        outside(true);
        seen.outside_low = mivo_hal_gpio_read(c.gpio);
        mivo_hal_gpio_write_open_drain(c.gpio, false);
        seen.both_low = mivo_hal_gpio_read(c.gpio);
        outside(false);
        seen.chip_low_alone = mivo_hal_gpio_read(c.gpio);
        seen.line_chip_low_alone = chip_gpio::level(c.domain, c.gpio->pin);
        mivo_hal_gpio_write_open_drain(c.gpio, true);
        seen.after = mivo_hal_gpio_read(c.gpio) && chip_gpio::level(c.domain, c.gpio->pin);
    }));
    EXPECT_TRUE(seen.released);
    EXPECT_FALSE(seen.outside_low);
    EXPECT_FALSE(seen.both_low);
    EXPECT_FALSE(seen.chip_low_alone);
    EXPECT_FALSE(seen.line_chip_low_alone);
    EXPECT_TRUE(seen.after);
}

INSTANTIATE_TEST_SUITE_P(Domains, GpioOpenDrainTest, ::testing::ValuesIn(kOpenDrainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A line nothing drives reads what pulls it: the pad's pull, else the
// board's pull-up where the board has one, else it floats and reads low.
TEST_F(GpioTest, AnUndrivenLineReadsItsPull) {
    struct Case {
        const char* name;
        const GpioPin* gpio;
        GpioPull pull;
        bool level;
    };
    // A pad pull decides first. Without one, the board's pull-up on the request line and the
    // buttons reads high, and a pin with neither floats and reads low.
    static const Case cases[] = {
        {"HpNoPull", &gpio_sw_orvel, GpioPullNo, false},
        {"HpPullUp", &gpio_sw_orvel, GpioPullUp, true},
        {"HpPullDown", &gpio_sw_orvel, GpioPullDown, false},
        {"UlpNoPull", &gpio_sw_apps, GpioPullNo, false},
        {"BoardPullUpOnTheRequestLine", &gpio_u5_irq, GpioPullNo, true},
        {"BoardPullUpOnAButton", &gpio_sw_ok, GpioPullNo, true},
    };
    for(const Case& c : cases) {
        // Statics carry the case in and the result out of the captureless boot lambda.
        static const Case* current;
        static bool read;
        current = &c;
        ASSERT_TRUE(fw_test::run_booted([] {
            mivo_hal_resources_init_early();
            mivo_hal_gpio_init(current->gpio, GpioModeInput, current->pull, GpioSpeedLow);
            read = mivo_hal_gpio_read(current->gpio);
        })) << c.name;
        EXPECT_EQ(read, c.level) << c.name;
    }
}

// The chip sees a pad only through its receiver: with it off the pin reads
// low and edges on the line go unseen.
TEST_F(GpioTest, EdgesAreSeenOnlyWithTheReceiverOn) {
    static bool read_off;
    static size_t calls_off;
    // Flips only the receiver enable bit of pad 50, keeping the rest of its configuration.
    auto receiver = [](bool on) {
        const uint32_t pad = chip_bus_peek(PAD_CONFIG_REG(50), 4);
        chip_bus_poke(PAD_CONFIG_REG(50), on ? pad | PADCONFIG_REN : pad & ~PADCONFIG_REN, 4);
    };
    // Changes the external drive and runs one millisecond, and the run must stop on time rather
    // than halt.
    auto line = [](chip_gpio::Drive drive) {
        chip_gpio::set_external(chip_gpio::Domain::Hp, 50, drive);
        ASSERT_EQ(sim::run_for(sim::kNsPerMs).stop, sim::Stop::Time);
    };
    // The body registers a rising-edge callback and waits 10 ms, so the steps below happen once
    // setup is done.
    fw_test::boot([] {
        gpio_test::bring_up_pins();
        mivo_hal_gpio_add_int_callback(&gpio_sw_orvel, GpioConditionRise, record, nullptr);
        mivo_delay_ms(10);
    });
    line(chip_gpio::Drive::Low);
    receiver(false);
    // The chip doesn't see this rise: no call is recorded and the load bit reads 0.
    line(chip_gpio::Drive::Released); // pulled up: a rising edge the chip does not see
    calls_off = calls().size();
    read_off = (chip_bus_peek(BIT_LOAD_REG(EGPIO_BASE, 50), 4) & BIT_LOAD) != 0;
    line(chip_gpio::Drive::Low);
    receiver(true);
    line(chip_gpio::Drive::Released);
    // Runs the booted body to its end so the edge seen with the receiver on is served before
    // counting.
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    EXPECT_EQ(calls_off, 0u);
    EXPECT_FALSE(read_off);
    EXPECT_EQ(calls().size(), 1u);
}

// The link's request pulse as the peer sees it on the pins output.
TEST_F(GpioTest, RequestPulseShowsOnThePinsOutputForTenMicroseconds) {
    ASSERT_TRUE(fw_test::run_booted([] {
        gpio_test::bring_up_pins();
        mivo_hal_gpio_init(&gpio_u5_irq, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
        mivo_hal_gpio_write_open_drain(&gpio_u5_irq, false);
        mivo_delay_us(10);
        mivo_hal_gpio_write_open_drain(&gpio_u5_irq, true);
        mivo_hal_gpio_init(&gpio_u5_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
    }));
    // Only the two level changes appear: switching back to input adds no output line.
    const auto& lines = gpio_test::out_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "request low");
    EXPECT_EQ(lines[1].text, "request high");
    const uint64_t width = lines[1].time_ns - lines[0].time_ns;
    // The pulse must last at least the 10 µs asked for and less than 15 µs.
    EXPECT_GE(width, 10 * sim::kNsPerUs);
    EXPECT_LT(width, 15 * sim::kNsPerUs);
}

TEST_F(GpioTest, UlpPadsShareDriveSpeedAndPullPerGroup) {
    uint32_t group = 0xFFFFFFFFu;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_hal_resources_init_early();
        mivo_hal_gpio_init(&gpio_sw_apps, GpioModeInput, GpioPullUp, GpioSpeedLow);  // ULP 6
        mivo_hal_gpio_init(&gpio_sw_status, GpioModeInput, GpioPullNo, GpioSpeedLow); // ULP 7
        // ULP 6 and ULP 7 share one group field. The test expects 0 after the second init, not the
        // pull-up given to the first.
        group = (chip_bus_peek(ULP_PAD_CONFIG_REG0, 4) >> ULP_PAD_GROUP1_SHIFT) & ULP_PAD_GROUP_Msk;
    }));
    EXPECT_EQ(group, 0u);
}

TEST_F(GpioTest, UlpPeripheralRoutingTakesTheLowThreeBitsOfTheFunction) {
    uint32_t mode = 0;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_hal_gpio_enable_ulp_on_hp(&gpio_uart1_rx, GpioAltFn6UART1_RX);
        mivo_hal_gpio_enable_ulp_on_hp(&gpio_uart1_tx, GpioAltFn9UART1_TX);
        // Only the low three bits of the function go to the mode register, so function 9 routes as
        // 9 & 7 = 1. The second register is shifted by 8 so both checks fit in one comparison.
        mode = chip_bus_peek(ULP_SOC_GPIO_MODE_REG(8), 4) | chip_bus_peek(ULP_SOC_GPIO_MODE_REG(11), 4) << 8;
    }));
    EXPECT_EQ(mode, 6u | (1u << 8));
}

// Seven slots go to one HP pin and the eighth to pin 63, which fits the port and pin fields as 3 ×
// 16 + 15.
TEST_F(GpioTest, EightSlotsPerBlockAndPinSixtyThreeFitsThePortField) {
    static constexpr GpioPin hp63 = {GpioTypeHp, 63};
    uint32_t ctrl = 0;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_hal_resources_init_early();
        for(int i = 0; i < 7; i++) mivo_hal_gpio_add_int_callback(&gpio_sw_orvel, GpioConditionFall, record, nullptr);
        mivo_hal_gpio_add_int_callback(&hp63, GpioConditionRise, record, nullptr);
        ctrl = chip_bus_peek(GPIO_INTR_CTRL(EGPIO_BASE, 7), 4);
        // The ULP block has slots of its own.
        mivo_hal_gpio_add_int_callback(&gpio_sw_apps, GpioConditionFall, record, nullptr);
    }));
    // Slot 7's control must hold port 3, pin 15 and the rising edge only.
    EXPECT_EQ(ctrl, (3u << PORT_NUMBER_Pos) | (15u << PIN_NUMBER_Pos) | RISE_EDGE_ENABLE);
}

struct CrashCase {
    const char* name;
    void (*scenario)();
    const char* message;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

// Callback for the crash cases, which never need it to record anything.
void noop(void*) {}

const CrashCase kCrashCases[] = {
    {"NinthHpSlot",
     [] {
         for(int i = 0; i < 9; i++) mivo_hal_gpio_add_int_callback(&gpio_sw_orvel, GpioConditionFall, noop, nullptr);
     },
     "Maximum HP/ULP interrupt count exceeded"},
    {"NinthUlpSlot",
     [] {
         for(int i = 0; i < 9; i++) mivo_hal_gpio_add_int_callback(&gpio_sw_apps, GpioConditionFall, noop, nullptr);
     },
     "Maximum HP/ULP interrupt count exceeded"},
    {"RemoveThroughAnEqualPinObject",
     [] {
         static constexpr GpioPin copy = {GpioTypeUlp, 1};
         mivo_hal_gpio_add_int_callback(&gpio_u5_irq, GpioConditionFall, noop, nullptr);
         mivo_hal_gpio_remove_int_callback(&copy);
     },
     "HP/ULP Gpio not configured as interrupt source"},
    {"PinAboveSixtyThree",
     [] {
         static constexpr GpioPin hp64 = {GpioTypeHp, 64};
         mivo_hal_gpio_add_int_callback(&hp64, GpioConditionFall, noop, nullptr);
     },
     "mivo_check failed"},
    {"EncoderPinAboveSixtyThree",
     [] { mivo_hal_gpio_add_int_callback(&gpio_i_encoder_a, GpioConditionFall, noop, nullptr); },
     "mivo_check failed"},
    {"UulpPull", [] { mivo_hal_gpio_init(&gpio_sw_ok, GpioModeInput, GpioPullUp, GpioSpeedLow); }, "mivo_check failed"},
    {"NullCallback", [] { mivo_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, nullptr, nullptr); },
     "mivo_check failed"},
    {"NullPin", [] { mivo_hal_gpio_add_int_callback(nullptr, GpioConditionFall, noop, nullptr); },
     "mivo_check failed"},
    {"UulpPinFourInterrupt",
     [] {
         static constexpr GpioPin uulp4 = {GpioTypeUulp, 4};
         mivo_hal_gpio_add_int_callback(&uulp4, GpioConditionFall, noop, nullptr);
     },
     "mivo_assert failed"},
    {"RoutingOfANonUlpPin", [] { mivo_hal_gpio_enable_ulp_on_hp(&gpio_sw_orvel, GpioAltFn6UART1_RX); },
     "mivo_check failed"},
    {"ImpossibleMode",
     [] { mivo_hal_gpio_init(&gpio_sw_orvel, static_cast<GpioMode>(3), GpioPullNo, GpioSpeedLow); }, "Fatal Error"},
    {"ImpossibleCondition",
     [] { mivo_hal_gpio_add_int_callback(&gpio_sw_orvel, static_cast<GpioCondition>(3), noop, nullptr); },
     "Fatal Error"},
    {"ImpossibleType",
     [] {
         static constexpr GpioPin bad = {static_cast<GpioType>(3), 0};
         (void)mivo_hal_gpio_read(&bad);
     },
     "Fatal Error"},
    {"GroupLine",
     [] {
         gpio_test::bring_up_pins();
         sim_cpu_set_enabled(SIM_EXC_IRQ(50), true);
         sim_cpu_raise_irq(50);
         mivo_delay_ms(1);
     },
     "Not implemented"},
    {"UulpPinFourEdge",
     [] {
         gpio_test::bring_up_pins();
         mivo_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, noop, nullptr);
         // Pin 4 has no slot; its receiver and an edge enabled behind the
         // driver's back.
         chip_gpio::set_external(chip_gpio::Domain::Uulp, 4, chip_gpio::Drive::High);
         chip_bus_poke(NPSS_GPIO_CTRLS(4), NPSS_GPIO_REN | NPSS_GPIO_OEN, 4);
         chip_bus_poke(NPSS_GPIO_INTR_EDGE_REG, chip_bus_peek(NPSS_GPIO_INTR_EDGE_REG, 4) | (1u << 12), 4);
         chip_bus_poke(NPSS_INTR_MASK_CLR_REG, NPSS_INTR_BIT(4), 4);
         chip_gpio::set_external(chip_gpio::Domain::Uulp, 4, chip_gpio::Drive::Low);
         mivo_delay_ms(1);
     },
     "Not present"},
};

class GpioCrashTest : public GpioTest, public ::testing::WithParamInterface<CrashCase> {};

// Each case must stop with exactly its own message; a different text fails the case.
TEST_P(GpioCrashTest, StopsTheSystem) {
    EXPECT_EQ(fw_test::run_crashing(GetParam().scenario), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Misuse, GpioCrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
