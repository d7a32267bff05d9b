#pragma once
// The RGB status LED on three channels of the motor-control PWM at 3 kHz,
// 8-bit brightness per colour. One user: the status-lights service.

#include <cstdint>

// Configures channels 0 (red), 2 (green), 3 (blue); outputs stay off.
void mivo_hal_pwm_init();
// Starts the channels and hands the LED pins to the PWM.
void mivo_hal_pwm_start();
// LED pins back to inputs, channels stopped and their counters reset.
void mivo_hal_pwm_stop();
// Duty x/256 of the period per colour; takes effect running or not.
void mivo_hal_pwm_set_rgb(uint8_t red, uint8_t green, uint8_t blue);
