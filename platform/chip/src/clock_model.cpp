// Clock gates (M4CLK set/clear registers, the ULP soft gate register), the
// MCU FSM clock-enable word and the core clock source, with the vendor's
// start-up and clock stand-ins acting on them.
#include "chip_bus.h"
#include "k37_chip_models.h"
#include "k37_regs.h"
#include "k37_vendor.h"

#include <sim_cpu.h>
#include <sim_reset.h>

#include <array>
#include <cstddef>

namespace k37_chip {
namespace {

constexpr uint32_t kCallCount = 3;

struct Model {
    std::array<uint32_t, 3> gates{}; // groups 1..3: gates on
    uint32_t ulp_soft = 0;
    uint32_t fsm_clk_ens = 0;
    ClockState clock{};
    std::array<bool, kCallCount> fail_armed{};
    std::array<int32_t, kCallCount> fail_result{};
    std::array<uint32_t, kCallCount> calls{};
};

Model& model() {
    static Model m;
    return m;
}

// Set registers read back the gates that are on; so do the clear registers.
uint32_t m4clk_read(void*, uint32_t offset, uint8_t) {
    return model().gates[offset / 8u];
}

void m4clk_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    uint32_t& g = model().gates[offset / 8u];
    const uint32_t before = g;
    if((offset & 4u) == 0) g |= value;
    else g &= ~value;
    if(g != before) chip_gate_changed();
}

void ulp_soft_write(void*, uint32_t, uint32_t value, uint8_t) {
    const uint32_t before = model().ulp_soft;
    model().ulp_soft = value;
    if(value != before) chip_gate_changed();
}

uint32_t word_read(void* ctx, uint32_t, uint8_t) {
    return *static_cast<uint32_t*>(ctx);
}

void word_write(void* ctx, uint32_t, uint32_t value, uint8_t) {
    *static_cast<uint32_t*>(ctx) = value;
}

void reset_models() {
    Model& m = model();
    m = Model{};
    m.clock.source = M4_ULPREFCLK;
    SystemInit();
}

void reset(void*) {
    reset_models();
    chip_gate_changed(); // every gate is off again
}

// Returns true (and the armed result) when the next call must fail.
bool take_failure(VendorCall call, rsi_error_t* result) {
    Model& m = model();
    const auto i = static_cast<std::size_t>(call);
    m.calls[i]++;
    if(!m.fail_armed[i]) return false;
    m.fail_armed[i] = false;
    *result = m.fail_result[i];
    return true;
}

void update_core_hz() {
    ClockState& c = model().clock;
    c.core_hz = c.source == M4_SOCPLLCLK ? c.pll_hz : kUlpRefClockHz;
}

struct Registration {
    Registration() {
        Model& m = model();
        chip_bus_map(M4CLK_BASE, M4CLK_GATE_WINDOW, &m4clk_read, &m4clk_write, nullptr);
        chip_bus_map(ULP_MISC_SOFT_SET_REG, 4u, &word_read, &ulp_soft_write, &m.ulp_soft);
        chip_bus_map(MCU_FSM_CLK_ENS_AND_FIRST_BOOTUP, 4u, &word_read, &word_write, &m.fsm_clk_ens);
        sim_reset_hook_add(&reset, nullptr);
        reset_models();
    }
} registration;

} // namespace

void vendor_fail_next(VendorCall call, int32_t result) {
    const auto i = static_cast<std::size_t>(call);
    model().fail_armed[i] = true;
    model().fail_result[i] = result;
}

uint32_t vendor_calls(VendorCall call) {
    return model().calls[static_cast<std::size_t>(call)];
}

ClockState clock_state() {
    return model().clock;
}

uint32_t gate_reg(uint8_t group) {
    if(group >= 1 && group <= 3) return model().gates[group - 1u];
    return model().ulp_soft;
}

} // namespace k37_chip

using namespace k37_chip;

// The boot leaves the core on the ULP reference clock with the 32 kHz RO and
// RC clocks enabled.
extern "C" void SystemInit(void) {
    Model& m = model();
    m.fsm_clk_ens |= MCU_ULP_32KHZ_RO_CLK_EN_b | MCU_ULP_32KHZ_RC_CLK_EN_b;
    m.clock.source = M4_ULPREFCLK;
    update_core_hz();
}

extern "C" void SystemCoreClockUpdate(void) {
    update_core_hz();
    SystemCoreClock = model().clock.core_hz;
}

extern "C" rsi_error_t RSI_CLK_M4SocClkConfig(M4CLK_Type* pCLK, M4_SOC_CLK_SRC_SEL_T clkSource, uint32_t divFactor) {
    rsi_error_t failure = 0;
    if(take_failure(VendorCall::M4SocClkConfig, &failure)) return failure;
    if(pCLK != M4CLK || divFactor != 0) return -1;
    ClockState& c = model().clock;
    switch(clkSource) {
    case M4_ULPREFCLK: break;
    case M4_SOCPLLCLK:
        if(c.pll_hz == 0) return -2; // the PLL is not running
        break;
    default: return -1; // sources this board never selects
    }
    c.source = clkSource;
    SystemCoreClockUpdate();
    return RSI_OK;
}

extern "C" rsi_error_t RSI_PS_PS4SetRegisters(void) {
    rsi_error_t failure = 0;
    if(take_failure(VendorCall::PS4SetRegisters, &failure)) return failure;
    model().clock.ps4_ready = true;
    return RSI_OK;
}

extern "C" rsi_error_t RSI_CLK_SetSocPllFreq(const M4CLK_Type* pCLK, uint32_t socPllFreq, uint32_t pllRefClk) {
    rsi_error_t failure = 0;
    if(take_failure(VendorCall::SetSocPllFreq, &failure)) return failure;
    ClockState& c = model().clock;
    if(pCLK != M4CLK || pllRefClk != 40000000u || socPllFreq == 0 || socPllFreq > 180000000u) return -1;
    // Reprogramming the PLL under the running core is refused; so is a PLL at
    // full speed without the PS4 supply set-up.
    if(c.source == M4_SOCPLLCLK || !c.ps4_ready) return -2;
    c.pll_hz = socPllFreq;
    return RSI_OK;
}
