#pragma once
// The board's pin assignments, the input pin table and the early and late
// pin initialisation of the board.

#include "mivo_hal_gpio.h"

#include <cstddef>
#include <cstdint>

// The input service's enumerations, used by the input pin table.
enum InputDevice : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
};

enum InputButton : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
};

enum InputSwitchPosition : uint8_t {
    InputSwitchPositionOrvel = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
};

struct InputPin {
    const GpioPin* gpio;
    const char* name;
    GpioCondition cond;
    InputDevice device;
    union {
        InputButton button;
        InputSwitchPosition pos;
    };
};

extern const GpioPin gpio_sw_off;
extern const GpioPin gpio_sw_ok;
extern const GpioPin gpio_sw_start_pause;
extern const GpioPin gpio_sw_back;
extern const GpioPin gpio_u5_irq;
extern const GpioPin gpio_ulp_2;
extern const GpioPin gpio_ulp_i_3;
extern const GpioPin gpio_sw_apps;
extern const GpioPin gpio_sw_status;
extern const GpioPin gpio_uart1_rx;
extern const GpioPin gpio_uart1_tx;
extern const GpioPin gpio_encoder_a;
extern const GpioPin gpio_encoder_b;
extern const GpioPin gpio_pwm_red;
extern const GpioPin gpio_ulp_uart_rx;
extern const GpioPin gpio_ulp_uart_tx;
extern const GpioPin gpio_pwm_green;
extern const GpioPin gpio_pwm_blue;
extern const GpioPin gpio_sw_orvel;
extern const GpioPin gpio_sw_settings;
extern const GpioPin gpio_usart0_rts;
extern const GpioPin gpio_usart0_tx;
extern const GpioPin gpio_usart0_rx;
extern const GpioPin gpio_usart0_cts;
extern const GpioPin gpio_i_uart1_rx;
extern const GpioPin gpio_i_encoder_a;
extern const GpioPin gpio_i_encoder_b;
extern const GpioPin gpio_i_uart1_tx;

extern const InputPin input_pins[];
extern const size_t input_pins_count;

// Step of mivo_hal_init_early: GPIO clocks, pad selection, input pins as inputs.
void mivo_hal_resources_init_early();
// Step of mivo_hal_init: the GPIO interrupt lines at level 5.
void mivo_hal_resources_init();
// The eight input pins in `mode`: pull-up on HP and ULP pins, none on UULP, low speed.
void mivo_hal_resources_init_input_pins(GpioMode mode);
