#pragma once
// Pads and pins of the three GPIO domains, and edge interrupts with per-pin
// callbacks. Pins are named by constant GpioPin objects (mivo_hal_resources.h);
// interrupt registration identifies a pin by the address of its constant.

#include <cstdint>

enum GpioType : uint8_t {
    GpioTypeHp = 0,
    GpioTypeUlp = 1,
    GpioTypeUulp = 2,
};

struct GpioPin {
    GpioType type;
    uint8_t pin;
};
static_assert(sizeof(GpioPin) == 2);

enum GpioMode : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
};

enum GpioPull : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
};

enum GpioSpeed : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedHigh = 1,
};

// Pad function number 0 to 15; the aliases name the board's uses.
enum GpioAltFn : uint8_t {
    GpioAltFnUnused = 0,
    GpioAltFn1 = 1,
    GpioAltFn2USART0_CLK = 2,
    GpioAltFn2USART0_RTS = 2,
    GpioAltFn2USART0_TX = 2,
    GpioAltFn2USART0_RX = 2,
    GpioAltFn2USART0_CTS = 2,
    GpioAltFn3ULP_UART_RX = 3,
    GpioAltFn3ULP_UART_TX = 3,
    GpioAltFn3QEI_PHA = 3,
    GpioAltFn3QEI_PHB = 3,
    GpioAltFn4 = 4,
    GpioAltFn5 = 5,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_8 = 6,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_9 = 6,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_10 = 6,
    GpioAltFn6SOCPERH_ON_ULP_GPIO_11 = 6,
    GpioAltFn6UART1_RX = 6,
    GpioAltFn7 = 7,
    GpioAltFn8 = 8,
    GpioAltFn9ULPPERH_ON_SOC_GPIO_2 = 9,
    GpioAltFn9ULPPERH_ON_SOC_GPIO_3 = 9,
    GpioAltFn9UART1_TX = 9,
    GpioAltFn10PWM_0H = 10,
    GpioAltFn10PWM_2H = 10,
    GpioAltFn10PWM_3H = 10,
    GpioAltFn11 = 11,
    GpioAltFn12 = 12,
    GpioAltFn13 = 13,
    GpioAltFn14 = 14,
    GpioAltFn15 = 15,
};

enum GpioCondition : uint8_t {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
};

// Runs in interrupt context (level 5).
typedef void (*GpioExtiCallback)(void* context);

// A slot is free while its callback is null.
struct GpioHpUlpInterrupt {
    const GpioPin* gpio;
    GpioExtiCallback callback;
    void* context;
};

struct GpioUulpInterrupt {
    GpioExtiCallback callback;
    void* context;
};

struct GpioInterrupt {
    GpioHpUlpInterrupt hp_ulp[2][8]; // [GpioTypeHp / GpioTypeUlp][slot]
    GpioUulpInterrupt uulp[4];       // UULP pins 0 to 3
};

// EGPIO blocks of HP and ULP, indexed by GpioType.
inline constexpr uint32_t gpio_hp_ulp_peripheral[2] = {0x46130000u, 0x2404C000u};

void mivo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
void mivo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
void mivo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
// Routes a ULP pin's peripheral to an HP pad through function `alt_fn` (low 3 bits).
void mivo_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn);

// No locking: each pin has one user.
// Open drain: false drives the pin low, true releases it.
void mivo_hal_gpio_write_open_drain(const GpioPin* gpio, bool state);
bool mivo_hal_gpio_read(const GpioPin* gpio);

// HP and ULP pins above 63 cannot be interrupt sources (the slot's port
// field has two bits): a failed check.
void mivo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback cb, void* ctx);
void mivo_hal_gpio_remove_int_callback(const GpioPin* gpio);

// Interrupt handlers of the GPIO lines.
extern "C" {
void IRQ018_Handler(); // ULP slots
void IRQ019_Handler(); // ULP group (never enabled)
void IRQ021_Handler(); // UULP pins
void IRQ050_Handler(); // HP groups (never enabled)
void IRQ051_Handler();
void IRQ052_Handler(); // HP slots 0 to 7
void IRQ053_Handler();
void IRQ054_Handler();
void IRQ055_Handler();
void IRQ056_Handler();
void IRQ057_Handler();
void IRQ058_Handler();
void IRQ059_Handler();
}
