// Clock gates and the clock tree, checked on the register trace and the
// chip models.
#include "board_trace.h"

#include "fw_test.h"
#include "k37_regs.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"

#include <chip_bus.h>
#include <cmsis_sim.h>
#include <FreeRTOS.h>
#include <task.h>
#include <k37_chip_models.h>
#include <k37_vendor.h>

#include <gtest/gtest.h>

using namespace board_test;

namespace {

struct GateCase {
    // One gate: its bus id, the registers that switch it, and which bit of which group it
    // occupies.
    MivoHalBus bus;
    uint32_t set_reg;   // also read back; the ULP register for group 4
    uint32_t clear_reg; // 0 for the ULP register (read-modify-write)
    uint8_t group;
    uint8_t bit;
};

// Groups 1 to 3 have separate set and clear registers. Group 4 is the single ULP register, changed
// by read-modify-write.
constexpr GateCase kGateCases[] = {
    {MivoHalBusUSART1_PCLK, CLK_ENABLE_SET_REG1, CLK_ENABLE_CLEAR_REG1, 1, 0},
    {MivoHalBusHWRNG_PCLK, CLK_ENABLE_SET_REG1, CLK_ENABLE_CLEAR_REG1, 1, 22},
    {MivoHalBusULPSS_CLK, CLK_ENABLE_SET_REG1, CLK_ENABLE_CLEAR_REG1, 1, 31},
    {MivoHalBusGEN_SPI_MST1_HCLK, CLK_ENABLE_SET_REG2, CLK_ENABLE_CLEAR_REG2, 2, 0},
    {MivoHalBusUDMA_HCLK, CLK_ENABLE_SET_REG2, CLK_ENABLE_CLEAR_REG2, 2, 6},
    {MivoHalBusQEI_PCLK, CLK_ENABLE_SET_REG2, CLK_ENABLE_CLEAR_REG2, 2, 17},
    {MivoHalBusMCPWM_PCLK, CLK_ENABLE_SET_REG2, CLK_ENABLE_CLEAR_REG2, 2, 18},
    {MivoHalBusRMII_SOFT_RESET, CLK_ENABLE_SET_REG2, CLK_ENABLE_CLEAR_REG2, 2, 31},
    {MivoHalBusBUS_CLK, CLK_ENABLE_SET_REG3, CLK_ENABLE_CLEAR_REG3, 3, 0},
    {MivoHalBusEGPIO_CLK, CLK_ENABLE_SET_REG3, CLK_ENABLE_CLEAR_REG3, 3, 16},
    {MivoHalBusICACHE, CLK_ENABLE_SET_REG3, CLK_ENABLE_CLEAR_REG3, 3, 27},
    {MivoHalBusUlpTOUCH_SENSOR_PCLK, ULP_MISC_SOFT_SET_REG, 0, 4, 31},
    {MivoHalBusUlpEGPIO_CLK_EN, ULP_MISC_SOFT_SET_REG, 0, 4, 14},
    {MivoHalBusUlpSCLK_UART, ULP_MISC_SOFT_SET_REG, 0, 4, 10},
    {MivoHalBusUlpPCLK_UART, ULP_MISC_SOFT_SET_REG, 0, 4, 9},
    {MivoHalBusUlpPCM, ULP_MISC_SOFT_SET_REG, 0, 4, 0},
};

class ClockGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(ClockGate, EnableThenDisableWritesTheGateBit) {
    // Static because the captureless lambda below reads the case from here.
    static GateCase c;
    c = GetParam();
    const uint32_t mask = 1u << c.bit;
    ASSERT_TRUE(fw_test::run_booted([] {
        chip_bus_trace_enable(true);
        mivo_hal_bus_enable(c.bus);
        EXPECT_EQ(k37_chip::gate_reg(c.group), 1u << c.bit);
        mivo_hal_bus_disable(c.bus);
        EXPECT_EQ(k37_chip::gate_reg(c.group), 0u);
    }));
    // Group 4's window is just the ULP register's 4 bytes. Other groups use the first 0x18 bytes
    // from M4CLK_BASE, which must hold the case's set and clear registers for the expected list to
    // match.
    const auto trace = trace_in(c.group == 4 ? ULP_MISC_SOFT_SET_REG : M4CLK_BASE, c.group == 4 ? 4 : 0x18);
    // Enable and disable each read the set register first, and the crash test below shows that
    // read is checked. For example, USART1_PCLK gives R 0, W 1, R 1, then W 1 to CLEAR_REG1. Group
    // 4 instead writes the register back with the bit removed.
    if(c.group == 4) {
        EXPECT_EQ(trace, (std::vector<Access>{R(c.set_reg, 0), W(c.set_reg, mask), R(c.set_reg, mask),
                                              W(c.set_reg, 0)}));
    } else {
        EXPECT_EQ(trace, (std::vector<Access>{R(c.set_reg, 0), W(c.set_reg, mask), R(c.set_reg, mask),
                                              W(c.clear_reg, mask)}));
    }
}

TEST_P(ClockGate, SwitchingTwiceTheSameWayStopsTheSystem) {
    static GateCase c;
    c = GetParam();
    // The second enable finds the bit already set and fails its check.
    EXPECT_EQ(fw_test::run_crashing([] {
        mivo_hal_bus_enable(c.bus);
        mivo_hal_bus_enable(c.bus);
    }),
              "mivo_check failed");
    // The bit set by the first enable stays set after the crash.
    EXPECT_EQ(k37_chip::gate_reg(c.group), 1u << c.bit);
    // A fresh run starts with every gate off, so a lone disable also fails its check.
    EXPECT_EQ(fw_test::run_crashing([] { mivo_hal_bus_disable(c.bus); }), "mivo_check failed");
}

INSTANTIATE_TEST_SUITE_P(Gates, ClockGate, ::testing::ValuesIn(kGateCases));

// Both groups must keep other bits through the changes. In group 4, bits 14 and 9 are set and 14
// cleared, leaving 1 << 9. In group 3, bits 16 and 27 are set and 16 cleared, leaving 1 << 27.
TEST(ClockGate, GatesLeaveOtherBitsAlone) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_bus_enable(MivoHalBusUlpEGPIO_CLK_EN);
        mivo_hal_bus_enable(MivoHalBusUlpPCLK_UART);
        mivo_hal_bus_enable(MivoHalBusEGPIO_CLK);
        mivo_hal_bus_enable(MivoHalBusICACHE);
        mivo_hal_bus_disable(MivoHalBusUlpEGPIO_CLK_EN);
        mivo_hal_bus_disable(MivoHalBusEGPIO_CLK);
    }));
    EXPECT_EQ(k37_chip::gate_reg(4), 1u << 9);
    EXPECT_EQ(k37_chip::gate_reg(3), 1u << 27);
}

TEST(ClockGate, IndexPastTheTableStopsTheSystem) {
    // MivoHalBusMAX is the first index past the table, and 200 is far past it. Both must fail the
    // bounds check rather than index out of range.
    EXPECT_EQ(fw_test::run_crashing([] { mivo_hal_bus_enable(MivoHalBusMAX); }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] { mivo_hal_bus_disable(static_cast<MivoHalBus>(200)); }),
              "mivo_check failed");
}

TEST(ClockGate, AllGatesAreOffAfterReset) {
    // The first run leaves the HWRNG gate on. The empty second run shows that booting again clears
    // it and every other group.
    ASSERT_TRUE(fw_test::run_booted([] { mivo_hal_bus_enable(MivoHalBusHWRNG_PCLK); }));
    ASSERT_TRUE(fw_test::run_booted([] {}));
    for(uint8_t group = 1; group <= 4; group++) EXPECT_EQ(k37_chip::gate_reg(group), 0u) << int(group);
}

// SysTick's priority is the top byte of SHPR3, at byte offset 3.
constexpr uint32_t kSysTickPrioByte = SCB_SHPR3 + 3;

TEST(ClockTree, RunsTheCoreAt180MHzWithA1msTick) {
    static uint32_t early_clock;
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_clock_init_early();
        early_clock = SystemCoreClock;
        chip_bus_trace_enable(true);
        mivo_hal_clock_init();
    }));
    // The early init runs the core from the ULP reference clock. Only mivo_hal_clock_init switches
    // it to the PLL.
    EXPECT_EQ(early_clock, k37_chip::kUlpRefClockHz);
    EXPECT_EQ(SystemCoreClock, 180000000u);
    const k37_chip::ClockState clock = k37_chip::clock_state();
    EXPECT_EQ(clock.source, static_cast<uint32_t>(M4_SOCPLLCLK));
    EXPECT_EQ(clock.pll_hz, 180000000u);
    EXPECT_EQ(k37_chip::vendor_calls(k37_chip::VendorCall::M4SocClkConfig), 2u);
    EXPECT_EQ(k37_chip::vendor_calls(k37_chip::VendorCall::PS4SetRegisters), 1u);
    EXPECT_EQ(k37_chip::vendor_calls(k37_chip::VendorCall::SetSocPllFreq), 1u);

    // SysTick is set up first: reload 180000000 / 1000 - 1 = 179999, priority at the lowest byte
    // 63 << 2, counter cleared, then CTRL = 7 to enable counter, interrupt and core clock. The
    // priority is then lowered to level 15. After that, the 32 kHz XTAL enable is added by
    // read-modify-write, keeping the RO and RC bits already set.
    EXPECT_EQ(trace_of({SysTick_CTRL, SysTick_LOAD, SysTick_VAL, kSysTickPrioByte, MCU_FSM_CLK_ENS_AND_FIRST_BOOTUP}),
              (std::vector<Access>{
                  W(SysTick_LOAD, 179999),
                  W(kSysTickPrioByte, 63u << 2, 1),
                  W(SysTick_VAL, 0),
                  W(SysTick_CTRL, 7),
                  W(kSysTickPrioByte, 15u << 2, 1),
                  R(MCU_FSM_CLK_ENS_AND_FIRST_BOOTUP, MCU_ULP_32KHZ_RO_CLK_EN_b | MCU_ULP_32KHZ_RC_CLK_EN_b),
                  W(MCU_FSM_CLK_ENS_AND_FIRST_BOOTUP,
                    MCU_ULP_32KHZ_RO_CLK_EN_b | MCU_ULP_32KHZ_RC_CLK_EN_b | MCU_ULP_32KHZ_XTAL_CLK_EN_b),
              }));
    EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_SYSTICK), 15u << 2);
    EXPECT_NE(fw_test::log_text().find("MivoHalClock"), std::string::npos);
}

TEST(ClockTree, TickKeepsTheKernelRunningAt1kHz) {
    static uint32_t ticks;
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_clock_init_early();
        mivo_hal_clock_init();
        const TickType_t t0 = xTaskGetTickCount();
        // A 20000 us wait at a 1 kHz tick spans about 20 ticks. The ±1 allows for where in a tick
        // period the wait starts and ends.
        mivo_hal_cortex_delay_us(20000);
        ticks = xTaskGetTickCount() - t0;
    }));
    EXPECT_GE(ticks, 19u);
    EXPECT_LE(ticks, 21u);
}

class ClockTreeFailure : public ::testing::TestWithParam<k37_chip::VendorCall> {};

TEST_P(ClockTreeFailure, VendorErrorStopsTheSystemBeforeTheTick) {
    static k37_chip::VendorCall call;
    call = GetParam();
    EXPECT_EQ(fw_test::run_crashing([] {
        // The next call to the chosen vendor function returns 7. The init must check that result
        // and halt before the SysTick reload is written, so the trace holds no such write.
        k37_chip::vendor_fail_next(call, 7);
        chip_bus_trace_enable(true);
        mivo_hal_clock_init();
    }),
              "mivo_check failed");
    EXPECT_TRUE(trace_of({SysTick_LOAD}).empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, ClockTreeFailure,
                         ::testing::Values(k37_chip::VendorCall::M4SocClkConfig,
                                           k37_chip::VendorCall::PS4SetRegisters,
                                           k37_chip::VendorCall::SetSocPllFreq));

// Right arguments at the wrong time: the vendor's -2, not -1 (a bad argument).
TEST(ClockTree, PllRefusesToRunTheCoreBeforeItIsProgrammed) {
    ASSERT_TRUE(fw_test::run_booted([] {
        // Both calls are made before mivo_hal_clock_init, so the PLL and PS4 are still
        // unprogrammed.
        EXPECT_EQ(RSI_CLK_M4SocClkConfig(M4CLK, M4_SOCPLLCLK, 0), -2); // the PLL is not running
        EXPECT_EQ(RSI_CLK_SetSocPllFreq(M4CLK, 180000000u, 40000000u), -2); // no PS4 set-up yet
    }));
}

TEST(CycleTiming, LongestTimeoutAt180MHz) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_clock_init();
        (void)mivo_hal_cortex_timer_get(23860928u);
        EXPECT_TRUE(mivo_hal_cortex_timer_is_expired(mivo_hal_cortex_timer_get(0)));
    }));
    EXPECT_EQ(fw_test::run_crashing([] {
        mivo_hal_clock_init();
        (void)mivo_hal_cortex_timer_get(23860929u);
    }),
              "mivo_check failed");
}

} // namespace
