// The random generator's seed: fixed in tests, from the host's entropy in
// the device program, so two devices never yield the same bytes.
#include <chip_bus.h>
#include <device_env.h>
#include <k37_chip_models.h>
#include <sim_harness.h>

#include <gtest/gtest.h>

#include <array>

namespace {

constexpr uint32_t kGateSet1 = 0x46000000u;
constexpr uint32_t kCtrl = 0x45090000u;
constexpr uint32_t kData = 0x45090004u;

// The first words after a reset, read as the firmware's fill does.
std::array<uint32_t, 4> words_after_reset() {
    sim::reset();
    chip_bus_poke(kGateSet1, chip_gates::kHwrngPclk.bit, 4);
    EXPECT_NE(k37_chip::gate_reg(1) & chip_gates::kHwrngPclk.bit, 0u);
    chip_bus_poke(kCtrl, 1, 4);
    std::array<uint32_t, 4> words{};
    for(uint32_t& w : words) w = chip_bus_peek(kData, 4);
    EXPECT_EQ(k37_chip::rng_state().words_read, words.size());
    return words;
}

} // namespace

TEST(RandomSeedTest, TestsRepeatTheirSequenceDevicesNeverShareOne) {
    device_env::set("unused", false);
    EXPECT_EQ(words_after_reset(), words_after_reset());

    device_env::set("unused", true);
    const auto first = words_after_reset();
    const auto second = words_after_reset();
    EXPECT_NE(first, second);
    device_env::set("unused", false);
    EXPECT_NE(first, words_after_reset());
}
