/*
 * Drives an RGB LED from three PWM channels at 3 kHz, all counting on time base 0.
 * mivo_hal_pwm_init programs the channels dark, mivo_hal_pwm_start runs them and routes the pins,
 * and mivo_hal_pwm_stop reverses that. mivo_hal_pwm_set_rgb scales 8-bit levels to duty counts.
 */
#include "mivo_hal_pwm.h"

#include "k37_regs.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_mmio.h"
#include "mivo_hal_resources.h"

#include "mivo/core/check.h"

#include <chip_mcpwm.h>
#include <cmsis_sim.h>

namespace {

constexpr uint32_t kPwmHz = 3000;
constexpr uint8_t kRedChannel = 0;
constexpr uint8_t kGreenChannel = 2;
constexpr uint8_t kBlueChannel = 3;
constexpr uint8_t kChannels[] = {kRedChannel, kGreenChannel, kBlueChannel};
// Period control registers in the same order as kChannels, one per colour.
constexpr uint32_t kPeriodCtrl[] = {PWM_TIME_PRD_CTRL_REG_CH0, PWM_TIME_PRD_CTRL_REG_CH2, PWM_TIME_PRD_CTRL_REG_CH3};
constexpr uint32_t kImmediateUpdateCh0 = 1u;

// Timer counts of one period: 60,000 at 180 MHz.
uint16_t period() {
    // The cast keeps 16 bits, so the count is right only for core clocks below 65536 × 3000 =
    // 196,608,000 Hz.
    return static_cast<uint16_t>(SystemCoreClock / kPwmHz);
}

void set_duty(uint8_t channel, uint32_t duty) {
    // Only the bits under PWM_DUTYCYCLE_Msk change.
    mmio_modify32(PWM_DUTYCYCLE_REG_WR_VALUE(channel), PWM_DUTYCYCLE_Msk, duty & PWM_DUTYCYCLE_Msk);
}

void channel_init(uint8_t channel) {
    mivo_check(channel <= 3);
    mcpwm_set_time_period(MCPWM, channel, period(), 0);
    mcpwm_set_output_mode(MCPWM, 0, channel);
    // Duty 0 keeps the channel dark until mivo_hal_pwm_set_rgb gives it a level.
    set_duty(channel, 0);
    mcpwm_set_base_timer_mode(MCPWM, 0, channel);
    // Every channel counts on time base 0.
    mmio_set32(PWM_TIME_PRD_COMMON_REG, PWM_TIME_PRD_USE_0TH_TIMER_ONLY);
}

} // namespace

void mivo_hal_pwm_init() {
    mivo_hal_bus_enable(MivoHalBusMCPWM_PCLK);
    mcpwm_set_output_polarity(MCPWM, 1, 1);
    // Every channel gets its period, output mode, zero duty and base timer mode before any period
    // control is configured.
    for(const uint8_t channel : kChannels) channel_init(channel);
    for(const uint8_t channel : kChannels) mcpwm_period_control_config(MCPWM, 0, 0, channel);
    for(int i = 0; i < 3; i++) {
        // Sets and then resets the channel 0 immediate-update bit, three times over.
        mmio_write32(PWM_DUTYCYCLE_CTRL_SET_REG, kImmediateUpdateCh0);
        mmio_write32(PWM_DUTYCYCLE_CTRL_RESET_REG, kImmediateUpdateCh0);
    }
}

void mivo_hal_pwm_start() {
    // Clears the counter reset-from-register bit on each channel before the channels start.
    for(const uint32_t reg : kPeriodCtrl) mmio_clear32(reg, PWM_TIME_PRD_CNTR_RST_FRM_REG);
    for(const uint8_t channel : kChannels) mcpwm_start(MCPWM, channel);
    // Pins switch to their PWM functions only after every channel is running.
    mivo_hal_gpio_init_ex(&gpio_pwm_red, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10PWM_0H);
    mivo_hal_gpio_init_ex(&gpio_pwm_green, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10PWM_2H);
    mivo_hal_gpio_init_ex(&gpio_pwm_blue, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10PWM_3H);
}

// Pins first, so the LED goes dark at once.
void mivo_hal_pwm_stop() {
    mivo_hal_gpio_init_ex(&gpio_pwm_red, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    mivo_hal_gpio_init_ex(&gpio_pwm_green, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    mivo_hal_gpio_init_ex(&gpio_pwm_blue, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    for(const uint8_t channel : kChannels) {
        mcpwm_stop(MCPWM, channel);
        mcpwm_counter_reset(MCPWM, channel);
    }
}

// x/256 of the period: 255 gives 59,765 of 60,000 counts.
void mivo_hal_pwm_set_rgb(uint8_t red, uint8_t green, uint8_t blue) {
    const uint32_t p = SystemCoreClock / kPwmHz;
    // Level 0 gives 0 counts, so a colour set to 0 is fully off.
    set_duty(kRedChannel, ((red * p) >> 8) & 0xFFFFu);
    set_duty(kGreenChannel, ((green * p) >> 8) & 0xFFFFu);
    set_duty(kBlueChannel, ((blue * p) >> 8) & 0xFFFFu);
}
