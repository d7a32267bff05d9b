// Test access to the core chip models: clock gates, the MCU FSM word, the
// core clock source and the random generator, plus injectable failures of
// the vendor stand-ins. Host only.
#pragma once

#include <cstdint>

namespace k37_chip {

// Frequency of the ULP reference clock the core runs on after SystemInit
// (host choice: the 40 MHz crystal).
constexpr uint32_t kUlpRefClockHz = 40000000u;

enum class VendorCall : uint8_t {
    M4SocClkConfig,
    PS4SetRegisters,
    SetSocPllFreq,
};
// The next call of `call` returns `result` (non-zero: failure) and changes
// nothing. Cleared by reset.
void vendor_fail_next(VendorCall call, int32_t result);
// Number of calls of each vendor operation since reset.
uint32_t vendor_calls(VendorCall call);

struct ClockState {
    uint32_t source;   // M4_SOC_CLK_SRC_SEL_T the core runs on
    uint32_t pll_hz;   // SoC PLL output, 0 while not programmed
    bool ps4_ready;    // PS4 register set-up done
    uint32_t core_hz;  // what the core runs at now
};
ClockState clock_state();

// Gate registers as the hardware holds them.
uint32_t gate_reg(uint8_t group); // 1..3: gates on; 4: ULP_MISC_SOFT_SET_REG

struct RngState {
    bool running;
    uint32_t words_read;        // reads of the data register while running
    uint32_t words_read_stopped; // reads while stopped or unclocked
};
RngState rng_state();

// Installs this board's exception handlers into the core's vector table
// (done on every reset).
void install_vectors();

} // namespace k37_chip
