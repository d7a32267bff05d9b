// Motor-control PWM: the registers the board layer writes directly, the
// vendor driver calls as stand-ins on the same state, and the LED output
// (the duty of each running channel whose pin is handed to the PWM).
// Without its clock gate the block does nothing: registers read 0, writes
// and driver calls have no effect, and no channel drives its pin.
#include "chip_gpio.h"
#include "chip_mcpwm.h"
#include "model.h"

#include "k37_regs_gpio_pwm.h"

#include <chip_bus.h>
#include <sim_cpu.h>
#include <sim_reset.h>

#include <array>
#include <string>

namespace chip_gpio {

namespace {

// Pad function number that hp_pad_drives_function must report before a pad shows its channel's
// duty.
constexpr uint8_t kPwmFunction = 10;
// The mapped window runs from the block's base through the 4-byte word at PWM_TIME_PRD_COMMON_REG.
constexpr uint32_t kWindow = PWM_TIME_PRD_COMMON_REG - MCPWM_BASE + 4u;
// The LED: channel and HP pad of red, green and blue.
constexpr uint8_t kLedChannel[3] = {0, 2, 3};
// Indexed in step with kLedChannel, so entry i is the pad of colour i.
constexpr uint8_t kLedPad[3] = {7, 11, 15};

struct Channel {
    uint16_t period;
    uint16_t initial;
    uint8_t output_mode;
    uint8_t base_timer_mode;
    uint32_t postscale;
    uint32_t prescale;
    bool running;
    uint32_t counter;
};

// duty_reg, prd_ctrl, imdt_update and prd_common back the registers, while ch and the polarities
// come from driver calls.
struct Pwm {
    std::array<Channel, MCPWM_CHANNELS> ch{};
    std::array<uint32_t, MCPWM_CHANNELS> duty_reg{};
    std::array<uint32_t, MCPWM_CHANNELS> prd_ctrl{};
    uint32_t imdt_update = 0;
    uint32_t prd_common = 0;
    uint8_t polarity_low = 0;
    uint8_t polarity_high = 0;
    // The LED value last emitted. led_update compares against it so that only changes produce a
    // line.
    Led last{};
};

// One instance per process; reset replaces it wholesale.
Pwm& p() {
    static Pwm instance;
    return instance;
}

// Register offsets of the per-channel time-period control words.
int prd_ctrl_index(uint32_t addr) {
    // Only channels 0, 2 and 3 have a period-control word. Other addresses give -1, so they read 0
    // and writes to them are ignored.
    if(addr == PWM_TIME_PRD_CTRL_REG_CH0) return 0;
    if(addr == PWM_TIME_PRD_CTRL_REG_CH2) return 2;
    if(addr == PWM_TIME_PRD_CTRL_REG_CH3) return 3;
    return -1;
}

bool clocked() {
    return chip_gate_on(chip_gates::kMcpwmPclk);
}

// Duty words sit 4 bytes apart, one per channel; an address 8 bytes past
// PWM_DUTYCYCLE_REG_WR_VALUE(0) selects channel 2.
uint32_t pwm_read(void*, uint32_t offset, uint8_t) {
    if(!clocked()) return 0;
    const uint32_t addr = MCPWM_BASE + offset;
    if(addr >= PWM_DUTYCYCLE_REG_WR_VALUE(0) && addr < PWM_DUTYCYCLE_REG_WR_VALUE(MCPWM_CHANNELS)) {
        return p().duty_reg[(addr - PWM_DUTYCYCLE_REG_WR_VALUE(0)) / 4u];
    }
    // The SET and RESET addresses both read back the same enable bits.
    if(addr == PWM_DUTYCYCLE_CTRL_SET_REG || addr == PWM_DUTYCYCLE_CTRL_RESET_REG) return p().imdt_update;
    if(addr == PWM_TIME_PRD_COMMON_REG) return p().prd_common;
    const int ch = prd_ctrl_index(addr);
    return ch >= 0 ? p().prd_ctrl[static_cast<size_t>(ch)] : 0u;
}

void pwm_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    if(!clocked()) return;
    const uint32_t addr = MCPWM_BASE + offset;
    if(addr >= PWM_DUTYCYCLE_REG_WR_VALUE(0) && addr < PWM_DUTYCYCLE_REG_WR_VALUE(MCPWM_CHANNELS)) {
        // The LED is recomputed on every duty write; imdt_update is not consulted.
        p().duty_reg[(addr - PWM_DUTYCYCLE_REG_WR_VALUE(0)) / 4u] = value;
        detail::led_update();
        return;
    }
    // Only bits inside IMDT_DUTYCYCLE_UPDATE_EN_Msk are set or cleared, and all other bits of the
    // value are ignored.
    if(addr == PWM_DUTYCYCLE_CTRL_SET_REG) p().imdt_update |= value & IMDT_DUTYCYCLE_UPDATE_EN_Msk;
    else if(addr == PWM_DUTYCYCLE_CTRL_RESET_REG) p().imdt_update &= ~(value & IMDT_DUTYCYCLE_UPDATE_EN_Msk);
    else if(addr == PWM_TIME_PRD_COMMON_REG) p().prd_common = value;
    else if(const int ch = prd_ctrl_index(addr); ch >= 0) p().prd_ctrl[static_cast<size_t>(ch)] = value;
}

void reset(void*) {
    Pwm& s = p();
    // Zeroes the registers, the channels and `last` without emitting anything; any line a client
    // sees after a reset comes from elsewhere.
    s = Pwm{};
}

// Built at load time. The gate listener is needed because compute_led depends on clocked(), so
// gating the block off or on can change the LED.
struct Registration {
    Registration() {
        chip_bus_map(MCPWM_BASE, kWindow, pwm_read, pwm_write, nullptr);
        sim_reset_hook_add(reset, nullptr);
        chip_gate_listen([](void*) { detail::led_update(); }, nullptr);
    }
};
const Registration registration;

// A colour shows its channel's masked duty only while the block is clocked, the channel runs and
// its pad is handed to the PWM function; otherwise it is 0.
Led compute_led() {
    uint16_t v[3] = {0, 0, 0};
    for(int i = 0; i < 3; i++) {
        const uint8_t ch = kLedChannel[i];
        if(clocked() && p().ch[ch].running && detail::hp_pad_drives_function(kLedPad[i], kPwmFunction)) {
            v[i] = static_cast<uint16_t>(p().duty_reg[ch] & PWM_DUTYCYCLE_Msk);
        }
    }
    return {v[0], v[1], v[2]};
}

// No trailing newline is added here; the sink or state_lines adds it.
std::string led_line(const Led& l) {
    return "led " + std::to_string(l.red) + " " + std::to_string(l.green) + " " + std::to_string(l.blue);
}

// The vendor calls act on the model between instructions, as the driver's
// register writes would; each costs one bus access.
bool channel_ok(MCPWM_Type* pwm, uint8_t channel) {
    // The bus access is charged even when the arguments are then rejected.
    sim_cpu_spend(CHIP_BUS_ACCESS_CYCLES);
    // Only the one MCPWM instance and in-range channels are accepted.
    return pwm == MCPWM && channel < MCPWM_CHANNELS;
}


constexpr mcpwm_status_t kOk = 0;
constexpr mcpwm_status_t kInvalid = -1;

// A driver call on an unclocked block returns as usual and changes nothing.
bool acts(MCPWM_Type* pwm, uint8_t channel, mcpwm_status_t* result) {
    *result = channel_ok(pwm, channel) ? kOk : kInvalid;
    // Returns false with kInvalid for bad arguments, or with kOk for an unclocked block. Each
    // caller returns r in both cases.
    return *result == 0 && clocked();
}

} // namespace

namespace detail {

// Emits only on a change, so repeating the same duty write sends no line.
void led_update() {
    const Led now = compute_led();
    if(now == p().last) return;
    p().last = now;
    emit(led_line(now));
}

} // namespace detail

// Recomputed from the current state rather than taken from `last`.
Led led() {
    return compute_led();
}

// Masked like the LED value; an out-of-range channel reads 0.
uint16_t pwm_duty(uint8_t channel) {
    return channel < MCPWM_CHANNELS ? static_cast<uint16_t>(p().duty_reg[channel] & PWM_DUTYCYCLE_Msk) : 0;
}

uint16_t pwm_period(uint8_t channel) {
    return channel < MCPWM_CHANNELS ? p().ch[channel].period : 0;
}

bool pwm_running(uint8_t channel) {
    return channel < MCPWM_CHANNELS && p().ch[channel].running;
}

namespace detail {

// Taken from the current state, whatever was last emitted.
std::string led_state_line() {
    return led_line(compute_led());
}

} // namespace detail

} // namespace chip_gpio

using chip_gpio::acts;
using chip_gpio::kOk;
using chip_gpio::p;

extern "C" mcpwm_status_t mcpwm_set_output_polarity(MCPWM_Type* pwm, uint8_t polarity_low, uint8_t polarity_high) {
    // Channel 0 is passed only to satisfy the range check. The polarities are stored but take no
    // part in the LED value.
    if(mcpwm_status_t r; !acts(pwm, 0, &r)) return r;
    p().polarity_low = polarity_low;
    p().polarity_high = polarity_high;
    return kOk;
}

extern "C" mcpwm_status_t mcpwm_set_time_period(MCPWM_Type* pwm, uint8_t channel, uint16_t period,
                                                 uint16_t initial_value) {
    if(mcpwm_status_t r; !acts(pwm, channel, &r)) return r;
    p().ch[channel].period = period;
    p().ch[channel].initial = initial_value;
    // Setting the period also reloads the counter from the new initial value.
    p().ch[channel].counter = initial_value;
    return kOk;
}

extern "C" mcpwm_status_t mcpwm_set_output_mode(MCPWM_Type* pwm, uint8_t mode, uint8_t channel) {
    if(mcpwm_status_t r; !acts(pwm, channel, &r)) return r;
    p().ch[channel].output_mode = mode;
    return kOk;
}

extern "C" mcpwm_status_t mcpwm_set_base_timer_mode(MCPWM_Type* pwm, uint8_t mode, uint8_t channel) {
    if(mcpwm_status_t r; !acts(pwm, channel, &r)) return r;
    p().ch[channel].base_timer_mode = mode;
    return kOk;
}

extern "C" mcpwm_status_t mcpwm_period_control_config(MCPWM_Type* pwm, uint32_t postscale, uint32_t prescale,
                                                       uint8_t channel) {
    if(mcpwm_status_t r; !acts(pwm, channel, &r)) return r;
    p().ch[channel].postscale = postscale;
    p().ch[channel].prescale = prescale;
    return kOk;
}

extern "C" mcpwm_status_t mcpwm_start(MCPWM_Type* pwm, uint8_t channel) {
    if(mcpwm_status_t r; !acts(pwm, channel, &r)) return r;
    p().ch[channel].running = true;
    // Running is one of compute_led's conditions, so starting or stopping a channel can change the
    // LED.
    chip_gpio::detail::led_update();
    return kOk;
}

extern "C" mcpwm_status_t mcpwm_stop(MCPWM_Type* pwm, uint8_t channel) {
    if(mcpwm_status_t r; !acts(pwm, channel, &r)) return r;
    p().ch[channel].running = false;
    chip_gpio::detail::led_update();
    return kOk;
}

extern "C" mcpwm_status_t mcpwm_counter_reset(MCPWM_Type* pwm, uint8_t channel) {
    if(mcpwm_status_t r; !acts(pwm, channel, &r)) return r;
    // Reloads the value given by the last mcpwm_set_time_period.
    p().ch[channel].counter = p().ch[channel].initial;
    return kOk;
}
