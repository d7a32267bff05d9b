/*
 * Names the board's GPIO pins, lists the eight that carry buttons and switches, and brings them
 * up. mivo_hal_resources_init_early enables the GPIO clocks and pad selection before setting up
 * the input pins. mivo_hal_resources_init later enables the GPIO interrupt lines at the GPIO
 * level. The init sequence calls the two in that order.
 */
#include "mivo_hal_resources.h"

#include "k37_nvic.h"
#include "k37_regs.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_interrupt.h"
#include "mivo_hal_mmio.h"

#include "mivo/core/log.h"

// Each pin is a GPIO block type and a pin number within that block.
constexpr GpioPin gpio_sw_off = {GpioTypeUulp, 0};
constexpr GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
constexpr GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
constexpr GpioPin gpio_sw_back = {GpioTypeUulp, 3};
constexpr GpioPin gpio_u5_irq = {GpioTypeUlp, 1};
constexpr GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
constexpr GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};
constexpr GpioPin gpio_sw_apps = {GpioTypeUlp, 6};
constexpr GpioPin gpio_sw_status = {GpioTypeUlp, 7};
constexpr GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
constexpr GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
constexpr GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
constexpr GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
constexpr GpioPin gpio_pwm_red = {GpioTypeHp, 7};
constexpr GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
constexpr GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
constexpr GpioPin gpio_pwm_green = {GpioTypeHp, 11};
constexpr GpioPin gpio_pwm_blue = {GpioTypeHp, 15};
constexpr GpioPin gpio_sw_orvel = {GpioTypeHp, 50};
constexpr GpioPin gpio_sw_settings = {GpioTypeHp, 51};
constexpr GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
constexpr GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
constexpr GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
constexpr GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
// The _i_ pins are set up together with their namesakes in the serial and QEI drivers.
constexpr GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
constexpr GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
constexpr GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
constexpr GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};

// Buttons report both edges; switch positions report only the falling edge.
constexpr InputPin input_pins[] = {
    {&gpio_sw_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonOk}},
    {&gpio_sw_back, "Back", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonBack}},
    {&gpio_sw_start_pause, "Start/Pause", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonStart}},
    {&gpio_sw_orvel, "Switch Orvel", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionOrvel}},
    {&gpio_sw_status, "Switch Status", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionStatus}},
    {&gpio_sw_off, "Switch Off", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionOff}},
    {&gpio_sw_apps, "Switch Apps", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionApps}},
    {&gpio_sw_settings, "Switch Settings", GpioConditionFall, InputDeviceSwitch,
     {.pos = InputSwitchPositionSettings}},
};
constexpr size_t input_pins_count = sizeof(input_pins) / sizeof(input_pins[0]);
// Catches an entry added or removed without the count being updated.
static_assert(input_pins_count == 8);

namespace {

// HP slots 0 to 7, then the ULP slots, then the UULP pins.
constexpr uint8_t kGpioLines[] = {52, 53, 54, 55, 56, 57, 58, 59, 18, 21};

} // namespace

void mivo_hal_resources_init_input_pins(GpioMode mode) {
    for(size_t i = 0; i < input_pins_count; i++) {
        const GpioPin* gpio = input_pins[i].gpio;
        // The UULP pins (Off, Ok, Start/Pause, Back) get no internal pull; every other input gets
        // a pull-up.
        mivo_hal_gpio_init(gpio, mode, gpio->type == GpioTypeUulp ? GpioPullNo : GpioPullUp, GpioSpeedLow);
    }
}

void mivo_hal_resources_init_early() {
    // Both GPIO clocks are enabled before pad selection and pin set-up write to the blocks.
    mivo_hal_bus_enable(MivoHalBusEGPIO_CLK);
    mivo_hal_bus_enable(MivoHalBusUlpEGPIO_CLK_EN);
    mmio_write32(PAD_SELECTION_REG0, PAD_SELECTION_REG0_VALUE);
    mmio_write32(PAD_SELECTION_REG2, PAD_SELECTION_REG2_VALUE);
    mivo_hal_resources_init_input_pins(GpioModeInput);
}

void mivo_hal_resources_init() {
    // Each line gets MivoHalInterruptLevelGpio before it is enabled, so none can fire at another
    // level.
    for(const uint8_t line : kGpioLines) {
        k37_nvic_set_level(line, MivoHalInterruptLevelGpio);
        k37_nvic_enable(line);
    }
    mivo_log_print_format(MivoLogLevelInfo, "MivoHalResources", "Init OK");
}
