// The random fill: start, back-to-back reads, stop; exactly `len` bytes.
#include "board_trace.h"

#include "fw_test.h"
#include "k37_regs.h"
#include "mivo/core/log.h"
#include "mivo_hal_random.h"

#include <chip_bus.h>
#include <k37_chip_models.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace board_test;

namespace {

class RandomFill : public ::testing::TestWithParam<uint32_t> {};

// The buffer is pre-filled with 0xA5 and the fill starts two bytes in, so stray writes on either
// side show up.
TEST_P(RandomFill, WritesExactlyLenBytesFromTheWordsRead) {
    static uint32_t len;
    static std::array<uint8_t, 16> buf;
    len = GetParam();
    buf.fill(0xA5);
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_random_init();
        chip_bus_trace_enable(true);
        mivo_hal_random_fill_buf(buf.data() + 2, len);
    }));

    const auto trace = trace_in(HWRNG_BASE, 0x10);
    // The data register is read once per started word, (len + 3) / 4: 5 bytes need 2 reads, and 0
    // bytes need none. The trace is then a read of control, a start write, the data reads and a
    // stop write.
    const uint32_t words = (len + 3) / 4;
    ASSERT_EQ(trace.size(), 3 + words);
    EXPECT_EQ(trace[0], R(HWRNG_CTRL_REG, 0));
    EXPECT_EQ(trace[1], W(HWRNG_CTRL_REG, HWRNG_RNG_ST));
    EXPECT_EQ(trace.back(), W(HWRNG_CTRL_REG, 0));
    for(uint32_t i = 0; i < len; i++) {
        const Access& word = trace[2 + i / 4];
        ASSERT_EQ(word.addr, HWRNG_RAND_NUM_REG);
        // Byte i comes from word i / 4, low byte first: byte 5 is bits 8 to 15 of the second word.
        EXPECT_EQ(buf[2 + i], static_cast<uint8_t>(word.value >> (8 * (i % 4)))) << i;
    }
    // Nothing outside the requested bytes is touched.
    EXPECT_EQ(buf[0], 0xA5);
    EXPECT_EQ(buf[1], 0xA5);
    for(uint32_t i = 2 + len; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xA5) << i;

    // The model must be stopped, must have served exactly the words the fill used, and must have
    // served none after the stop.
    const k37_chip::RngState rng = k37_chip::rng_state();
    EXPECT_FALSE(rng.running);
    EXPECT_EQ(rng.words_read, words);
    EXPECT_EQ(rng.words_read_stopped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RandomFill, ::testing::Values(0u, 1u, 3u, 4u, 5u, 8u, 13u));

TEST(Random, InitLogsAndClocksTheGenerator) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_log_set_level(MivoLogLevelDebug);
        mivo_hal_random_init();
    }));
    EXPECT_NE(fw_test::log_text().find("Initializing RNG"), std::string::npos);
    // Init must open only bit 22 of gate register 1.
    EXPECT_EQ(k37_chip::gate_reg(1), 1u << 22);
}

TEST(Random, SecondInitStopsTheSystem) {
    EXPECT_EQ(fw_test::run_crashing([] {
        mivo_hal_random_init();
        mivo_hal_random_init();
    }),
              "mivo_check failed");
}

// Two fills in a row must not repeat the generator's bytes.
TEST(Random, ConsecutiveFillsDiffer) {
    static std::array<uint8_t, 16> a, b;
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_random_init();
        mivo_hal_random_fill_buf(a.data(), a.size());
        mivo_hal_random_fill_buf(b.data(), b.size());
    }));
    EXPECT_NE(a, b);
}

} // namespace
