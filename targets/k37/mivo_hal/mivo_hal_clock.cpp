#include "mivo_hal_clock.h"

#include "k37_nvic.h"
#include "k37_regs.h"
#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo_hal_interrupt.h"
#include "mivo_hal_mmio.h"

#include <k37_vendor.h>
#include <cmsis_sim.h>

namespace {

constexpr const char* kTag = "MivoHalClock";
constexpr uint32_t kSocPllHz = 180000000u;
constexpr uint32_t kXtalHz = 40000000u;
constexpr uint32_t kTickHz = 1000u;
constexpr uint8_t kSysTickException = 15;

// CMSIS SysTick_Config: reload, lowest priority, counter cleared, core clock,
// interrupt and counter on. Skipped when the reload does not fit 24 bits.
uint32_t systick_config(uint32_t ticks) {
    if(ticks == 0 || ticks - 1u > SysTick_LOAD_RELOAD_Msk) return 1u;
    mmio_write32(SysTick_LOAD, ticks - 1u);
    k37_system_set_level(kSysTickException, (1u << K37_NVIC_PRIO_BITS) - 1u);
    mmio_write32(SysTick_VAL, 0);
    mmio_write32(SysTick_CTRL, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk);
    return 0;
}

} // namespace

void mivo_hal_clock_init_early() {
    SystemCoreClockUpdate();
}

void mivo_hal_clock_init() {
    // The core runs from the reference clock while the PLL is reprogrammed.
    mivo_check(RSI_CLK_M4SocClkConfig(M4CLK, M4_ULPREFCLK, 0) == RSI_OK);
    mivo_check(RSI_PS_PS4SetRegisters() == RSI_OK);
    mivo_check(RSI_CLK_SetSocPllFreq(M4CLK, kSocPllHz, kXtalHz) == RSI_OK);
    mivo_check(RSI_CLK_M4SocClkConfig(M4CLK, M4_SOCPLLCLK, 0) == RSI_OK);

    (void)systick_config(SystemCoreClock / kTickHz);
    // The tick shares PendSV's level.
    k37_system_set_level(kSysTickException, MivoHalInterruptLevelSystick);

    mmio_set32(MCU_FSM_CLK_ENS_AND_FIRST_BOOTUP, MCU_ULP_32KHZ_XTAL_CLK_EN_b);

    mivo_log_print_format(MivoLogLevelInfo, kTag, "Init OK");
}
