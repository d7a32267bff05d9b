// The chip bus: routing to model windows, the core's registers, the trace,
// and the loud stop on an address no model serves.
#include "board_trace.h"

#include "fw_test.h"
#include "k37_regs.h"
#include "mivo_hal_mmio.h"

#include <chip_bus.h>
#include <sim_cpu.h>
#include <sim_harness.h>

#include <gtest/gtest.h>

using namespace board_test;

namespace {

struct Scratch {
    // Four words back the 16-byte window mapped at kScratchBase.
    uint32_t regs[4];
};

uint32_t scratch_read(void* ctx, uint32_t offset, uint8_t size) {
    // The word holding the offset is shifted so the addressed byte lane lands at bit 0, then
    // masked to the access size. For example, offset 5 with size 1 gives (regs[1] >> 8) & 0xFF.
    // Size 4 is special-cased because 1u << 32 is undefined.
    const uint32_t word = static_cast<Scratch*>(ctx)->regs[offset / 4];
    return word >> (8 * (offset & 3u)) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u);
}

void scratch_write(void* ctx, uint32_t offset, uint32_t value, uint8_t) {
    // The whole value replaces the word at offset / 4, whatever the size or byte lane. So the byte
    // write at +8 leaves regs[2] at 0xFF.
    static_cast<Scratch*>(ctx)->regs[offset / 4] = value;
}

constexpr uint32_t kScratchBase = 0x4FFF0000u;

Scratch& scratch() {
    static Scratch s;
    static bool mapped = false;
    // The window is mapped only on the first call. Later calls return the same object, because
    // mapping it again would overlap.
    if(!mapped) {
        mapped = true;
        chip_bus_map(kScratchBase, sizeof(Scratch::regs), &scratch_read, &scratch_write, &s);
    }
    return s;
}

TEST(ChipBus, ReadModifyWriteIsOneReadAndOneWrite) {
    Scratch& s = scratch();
    s.regs[1] = 0xF0F0F0F0u;
    ASSERT_TRUE(fw_test::run_booted([] {
        chip_bus_trace_enable(true);
        mmio_set32(kScratchBase + 4, 0x0000000Fu);
        mmio_clear32(kScratchBase + 4, 0xF0000000u);
        mmio_modify32(kScratchBase + 4, 0x00FF0000u, 0x00010000u);
        mmio_write8(kScratchBase + 8, 0x1FF & 0xFF);
    }));
    // Each helper is one read and one write. 0xF0F0F0F0 | 0xF gives 0xF0F0F0FF. Clearing
    // 0xF0000000 gives 0x00F0F0FF. Replacing field 0x00FF0000 with 0x00010000 gives 0x0001F0FF.
    EXPECT_EQ(trace_in(kScratchBase, 16), (std::vector<Access>{
                                              R(kScratchBase + 4, 0xF0F0F0F0u),
                                              W(kScratchBase + 4, 0xF0F0F0FFu),
                                              R(kScratchBase + 4, 0xF0F0F0FFu),
                                              W(kScratchBase + 4, 0x00F0F0FFu),
                                              R(kScratchBase + 4, 0x00F0F0FFu),
                                              W(kScratchBase + 4, 0x0001F0FFu),
                                              W(kScratchBase + 8, 0xFF, 1),
                                          }));
    EXPECT_EQ(s.regs[1], 0x0001F0FFu);
}

TEST(ChipBus, CoreRegistersReachTheCpuModel) {
    ASSERT_TRUE(fw_test::run_booted([] {
        // Each IRQ has its own priority byte, so a byte write at offset 7 sets only IRQ 7's
        // priority.
        mmio_write8(NVIC_IPR0 + 7, 0x28);
        EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_IRQ(7)), 0x28);
        mmio_write32(NVIC_ISER0, 1u << 7);
        EXPECT_TRUE(sim_cpu_get_enabled(SIM_EXC_IRQ(7)));
        EXPECT_EQ(mmio_read32(NVIC_ISER0) & (1u << 7), 1u << 7);
        mmio_write32(NVIC_ICER0, 1u << 7);
        EXPECT_FALSE(sim_cpu_get_enabled(SIM_EXC_IRQ(7)));
    }));
}

TEST(ChipBus, AccessTakesPendingInterruptsFirst) {
    static bool taken;
    taken = false;
    ASSERT_TRUE(fw_test::run_booted([] {
        sim_cpu_set_vector(SIM_EXC_IRQ(20), [] { taken = true; });
        sim_cpu_set_priority(SIM_EXC_IRQ(20), 10 << 2);
        sim_cpu_set_enabled(SIM_EXC_IRQ(20), true);
        // The interrupt is only pended here. The test requires the handler to have run by the time
        // the next bus access returns.
        sim_cpu_raise_irq(20);
        (void)mmio_read32(HWRNG_CTRL_REG);
        EXPECT_TRUE(taken);
    }));
}

TEST(ChipBus, ResetClearsAndStopsTheTrace) {
    ASSERT_TRUE(fw_test::run_booted([] {
        chip_bus_trace_enable(true);
        (void)mmio_read32(HWRNG_CTRL_REG);
    }));
    EXPECT_FALSE(chip_bus_trace().empty());
    // The second boot resets the bus, which empties the trace and turns tracing off, so this read
    // leaves no entry.
    ASSERT_TRUE(fw_test::run_booted([] { (void)mmio_read32(HWRNG_CTRL_REG); }));
    EXPECT_TRUE(chip_bus_trace().empty());
}

using ChipBusDeathTest = ::testing::Test;

TEST_F(ChipBusDeathTest, UnmappedAddressStopsTheProcessNamingIt) {
    // The threadsafe style re-executes the test binary for each death check instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message must name the address as eight lowercase hex digits.
    EXPECT_DEATH((void)chip_bus_peek(0x5A5A0000u, 4), "0x5a5a0000");
    EXPECT_DEATH(chip_bus_poke(0x00000010u, 1, 4), "0x00000010");
}

TEST_F(ChipBusDeathTest, OverlappingWindowStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A window that starts inside the HWRNG window is refused, even though the callbacks are null.
    EXPECT_DEATH(chip_bus_map(HWRNG_BASE + 4, 4, nullptr, nullptr, nullptr), "overlaps");
}

} // namespace
