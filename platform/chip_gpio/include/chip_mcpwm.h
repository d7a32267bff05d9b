/* The chip vendor's motor-control PWM driver calls used by the board layer,
 * as stand-ins of ours acting on the PWM model. Results are 0 on success. */
#ifndef CHIP_MCPWM_H
#define CHIP_MCPWM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MCPWM_Type MCPWM_Type;
#define MCPWM ((MCPWM_Type*)0x47070000u)

typedef int32_t mcpwm_status_t;

mcpwm_status_t mcpwm_set_output_polarity(MCPWM_Type* pwm, uint8_t polarity_low, uint8_t polarity_high);
mcpwm_status_t mcpwm_set_time_period(MCPWM_Type* pwm, uint8_t channel, uint16_t period, uint16_t initial_value);
mcpwm_status_t mcpwm_set_output_mode(MCPWM_Type* pwm, uint8_t mode, uint8_t channel);
mcpwm_status_t mcpwm_set_base_timer_mode(MCPWM_Type* pwm, uint8_t mode, uint8_t channel);
mcpwm_status_t mcpwm_period_control_config(MCPWM_Type* pwm, uint32_t postscale, uint32_t prescale, uint8_t channel);
mcpwm_status_t mcpwm_start(MCPWM_Type* pwm, uint8_t channel);
mcpwm_status_t mcpwm_stop(MCPWM_Type* pwm, uint8_t channel);
mcpwm_status_t mcpwm_counter_reset(MCPWM_Type* pwm, uint8_t channel);

#ifdef __cplusplus
}
#endif

#endif
