/*
 * Configures pins of three kinds (HP, ULP and UULP) and routes their edge interrupts to registered
 * callbacks. Configuration writes pad settings first and then mode and direction, all in a
 * critical section. HP and ULP pins share slot-based interrupt blocks: registration takes the
 * first free slot, HP slots 0 to 7 each have their own IRQ, and one ULP IRQ scans all slots. UULP
 * pins 0 to 3 have fixed entries served by a single IRQ. Open drain keeps the output value at 0
 * and changes only the direction.
 */
#include "mivo_hal_gpio.h"

#include "k37_regs.h"
#include "mivo_hal_mmio.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"

namespace {

// Slot tables of the edge interrupts; changed only in critical sections.
GpioInterrupt gpio_interrupt = {};

// The slot's port field has two bits, so pins 0 to 63 can be sources.
constexpr uint8_t kMaxInterruptPin = 63;
// Only UULP pins below this count can be registered; add and remove assert it.
constexpr uint8_t kUulpInterruptPins = 4;
constexpr uint32_t kUulpPin4Status = 1u << 5;

bool is_hp_ulp(const GpioPin* gpio) {
    return gpio->type == GpioTypeHp || gpio->type == GpioTypeUlp;
}

// Indexes gpio_hp_ulp_peripheral by pin type, so it is valid only for HP and ULP pins.
uint32_t block_of(const GpioPin* gpio) {
    return gpio_hp_ulp_peripheral[gpio->type];
}

// The alternate function goes into the mode field. The direction bit is set for input and cleared
// for push-pull, so set means released.
void egpio_setup(const GpioPin* gpio, GpioMode mode, GpioAltFn alt_fn) {
    mivo_assert(is_hp_ulp(gpio));
    const uint32_t block = block_of(gpio);
    const uint32_t mode_field = (static_cast<uint32_t>(alt_fn) << GPIO_CONFIG_MODE_Pos) & GPIO_CONFIG_MODE_Msk;
    switch(mode) {
    case GpioModeInput:
        mmio_modify32(GPIO_CONFIG_REG(block, gpio->pin), GPIO_CONFIG_MODE_Msk, mode_field | GPIO_CONFIG_DIRECTION);
        break;
    case GpioModeOutputPushPull:
        mmio_modify32(GPIO_CONFIG_REG(block, gpio->pin), GPIO_CONFIG_MODE_Msk | GPIO_CONFIG_DIRECTION, mode_field);
        break;
    case GpioModeOutputOpenDrain:
        // Released, with 0 ready to drive.
        mmio_modify32(GPIO_CONFIG_REG(block, gpio->pin), GPIO_CONFIG_MODE_Msk, mode_field | GPIO_CONFIG_DIRECTION);
        // The output latch is preset to 0, so that a later clear of the direction bit drives the
        // line low.
        mmio_write32(BIT_LOAD_REG(block, gpio->pin), 0);
        break;
    default: mivo_crash();
    }
}

// The receiver is always enabled, so HP pins stay readable in every mode.
void hp_pad_setup(uint8_t pin, GpioPull pull, GpioSpeed speed) {
    mmio_modify32(PAD_CONFIG_REG(pin),
                  PADCONFIG_E1_E2_Msk | PADCONFIG_SR_Msk | PADCONFIG_P1_P2_Msk,
                  PADCONFIG_REN | (static_cast<uint32_t>(speed) << PADCONFIG_SR_Pos) |
                      (static_cast<uint32_t>(pull) << PADCONFIG_P1_P2_Pos));
}

// Drive, speed and pull are shared by the group of four pins.
void ulp_pad_setup(uint8_t pin, GpioPull pull, GpioSpeed speed) {
    // The per-pin receiver enable is in REG2. Pins 0 to 3 and 4 to 7 share REG0 at shift 0 and
    // GROUP1_SHIFT; pins 8 and above use REG1 at shift 0. For example, pin 5 maps to REG0 at
    // GROUP1_SHIFT, and pin 9 maps to REG1 at shift 0.
    mmio_set32(ULP_PAD_CONFIG_REG2, 1u << pin);
    const uint32_t reg = pin < 8 ? ULP_PAD_CONFIG_REG0 : ULP_PAD_CONFIG_REG1;
    const uint32_t shift = (pin >= 4 && pin < 8) ? ULP_PAD_GROUP1_SHIFT : 0u;
    const uint32_t group = (static_cast<uint32_t>(speed) << ULP_PAD_SR_Pos) |
                           (static_cast<uint32_t>(pull) << ULP_PAD_P1_P2_Pos);
    mmio_modify32(reg, ULP_PAD_GROUP_Msk << shift, group << shift);
}

// UULP pads take no pull setting, so anything but GpioPullNo fails the check. Only the low three
// bits of the alternate function are used. OEN set means the output is off, which is the input and
// released open-drain state.
void uulp_setup(uint8_t pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn) {
    mivo_check(pull == GpioPullNo);
    const uint32_t reg = NPSS_GPIO_CTRLS(pin);
    const uint32_t base = NPSS_GPIO_REN | ((static_cast<uint32_t>(alt_fn) & 7u) << NPSS_GPIO_MODE_Pos);
    switch(mode) {
    case GpioModeInput: mmio_modify32(reg, NPSS_GPIO_MODE_Msk, base | NPSS_GPIO_OEN); break;
    case GpioModeOutputPushPull: mmio_modify32(reg, NPSS_GPIO_MODE_Msk | NPSS_GPIO_OEN, base); break;
    case GpioModeOutputOpenDrain:
        mmio_modify32(reg, NPSS_GPIO_MODE_Msk | NPSS_GPIO_OUT, base | NPSS_GPIO_OEN);
        break;
    default: mivo_crash();
    }
}

// Only edge conditions are supported; any other value crashes.
uint32_t edge_enable_bits(GpioCondition cond) {
    switch(cond) {
    case GpioConditionRise: return RISE_EDGE_ENABLE;
    case GpioConditionFall: return FALL_EDGE_ENABLE;
    case GpioConditionRiseFall: return RISE_EDGE_ENABLE | FALL_EDGE_ENABLE;
    default: mivo_crash();
    }
}

// Rise bits sit at the pin number and fall bits 8 higher. For example, pin 2 with rise and fall
// gives (1 << 2) | (1 << 10) = 0x404.
uint32_t uulp_edge_bits(uint8_t pin, GpioCondition cond) {
    switch(cond) {
    case GpioConditionRise: return 1u << pin;
    case GpioConditionFall: return 1u << (pin + 8u);
    case GpioConditionRiseFall: return (1u << pin) | (1u << (pin + 8u));
    default: mivo_crash();
    }
}

// The slot is copied before the call. The status is cleared even when the slot is empty, so a
// stray event cannot keep the interrupt pending.
void hp_slot_handler(uint32_t slot) {
    const GpioHpUlpInterrupt entry = gpio_interrupt.hp_ulp[GpioTypeHp][slot];
    if(entry.callback) entry.callback(entry.context);
    mmio_write32(GPIO_INTR_STATUS(gpio_hp_ulp_peripheral[GpioTypeHp], slot), GPIO_INTR_STATUS_ALL);
}

} // namespace

// The critical section keeps pad and mode writes together, which matters for ULP pins whose group
// pad bits are shared with three neighbours.
void mivo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    mivo_check(gpio);
    MivoCriticalSection critical;
    switch(gpio->type) {
    case GpioTypeHp:
        hp_pad_setup(gpio->pin, pull, speed);
        egpio_setup(gpio, mode, alt_fn);
        break;
    case GpioTypeUlp:
        ulp_pad_setup(gpio->pin, pull, speed);
        egpio_setup(gpio, mode, alt_fn);
        break;
    case GpioTypeUulp: uulp_setup(gpio->pin, mode, pull, alt_fn); break;
    default: mivo_crash();
    }
}

void mivo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    mivo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void mivo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    mivo_hal_gpio_init_ex(gpio, mode, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
}

void mivo_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn) {
    mivo_check(ulp_gpio && ulp_gpio->type == GpioTypeUlp);
    mmio_modify32(ULP_SOC_GPIO_MODE_REG(ulp_gpio->pin), ULP_SOC_GPIO_MODE_Msk,
                  static_cast<uint32_t>(alt_fn) & ULP_SOC_GPIO_MODE_Msk);
}

// Open drain is made by switching the direction of a pin whose output
// value is 0; the value itself is never changed here.
void mivo_hal_gpio_write_open_drain(const GpioPin* gpio, bool state) {
    // true releases the line (input, or output off for UULP). false drives the 0 that setup
    // preloaded.
    switch(gpio->type) {
    case GpioTypeHp:
    case GpioTypeUlp:
        mmio_modify32(GPIO_CONFIG_REG(block_of(gpio), gpio->pin), GPIO_CONFIG_DIRECTION,
                      state ? GPIO_CONFIG_DIRECTION : 0u);
        break;
    case GpioTypeUulp:
        mmio_modify32(NPSS_GPIO_CTRLS(gpio->pin), NPSS_GPIO_OEN, state ? NPSS_GPIO_OEN : 0u);
        break;
    default: mivo_crash();
    }
}

// UULP levels come from the interrupt level register, one bit per pin.
bool mivo_hal_gpio_read(const GpioPin* gpio) {
    switch(gpio->type) {
    case GpioTypeHp:
    case GpioTypeUlp: return (mmio_read32(BIT_LOAD_REG(block_of(gpio), gpio->pin)) & BIT_LOAD) != 0;
    case GpioTypeUulp: return (mmio_read32(NPSS_GPIO_INTR_LEVEL_REG) & (1u << gpio->pin)) != 0;
    default: mivo_crash();
    }
}

// Free slots are found by a null callback, and nothing checks for an existing entry for the same
// pin, so a second add takes another slot. The pin splits into port and pin-in-port: for example,
// pin 37 gives port 2 and pin 5. Pin 63 is the highest that fits port 3.
void mivo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback cb, void* ctx) {
    mivo_check(gpio && cb);
    MivoCriticalSection critical;
    switch(gpio->type) {
    case GpioTypeHp:
    case GpioTypeUlp: {
        mivo_check(gpio->pin <= kMaxInterruptPin);
        const uint32_t enable = edge_enable_bits(cond);
        GpioHpUlpInterrupt* slots = gpio_interrupt.hp_ulp[gpio->type];
        uint32_t slot = 0;
        while(slot < EGPIO_INTR_SLOTS && slots[slot].callback) slot++;
        // This crash happens before anything is written, so existing slots are untouched.
        if(slot == EGPIO_INTR_SLOTS) mivo_crash("Maximum HP/ULP interrupt count exceeded");
        slots[slot] = {gpio, cb, ctx};
        const uint32_t block = block_of(gpio);
        mmio_modify32(GPIO_INTR_CTRL(block, slot),
                      PORT_NUMBER_Msk | PIN_NUMBER_Msk | RISE_EDGE_ENABLE | FALL_EDGE_ENABLE,
                      (static_cast<uint32_t>(gpio->pin >> 4) << PORT_NUMBER_Pos) |
                          (static_cast<uint32_t>(gpio->pin & 15u) << PIN_NUMBER_Pos) | enable);
        mmio_write32(GPIO_INTR_STATUS(block, slot), MASK_CLEAR);
        break;
    }
    case GpioTypeUulp: {
        mivo_assert(gpio->pin < kUulpInterruptPins);
        const uint32_t edges = uulp_edge_bits(gpio->pin, cond);
        // The entry is stored before edges are enabled and the interrupt unmasked, so the handler
        // never runs without its callback.
        gpio_interrupt.uulp[gpio->pin] = {cb, ctx};
        mmio_set32(NPSS_GPIO_INTR_EDGE_REG, edges);
        mmio_write32(NPSS_INTR_MASK_CLR_REG, NPSS_INTR_BIT(gpio->pin));
        break;
    }
    default: mivo_crash();
    }
}

// Slots are matched by GpioPin pointer identity, so the same object passed to add must be used
// here; any other object crashes, even one for the same pin. The slot is masked and its edges
// disabled before the entry is cleared.
void mivo_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    mivo_check(gpio);
    MivoCriticalSection critical;
    switch(gpio->type) {
    case GpioTypeHp:
    case GpioTypeUlp: {
        GpioHpUlpInterrupt* slots = gpio_interrupt.hp_ulp[gpio->type];
        uint32_t slot = 0;
        while(slot < EGPIO_INTR_SLOTS && slots[slot].gpio != gpio) slot++;
        if(slot == EGPIO_INTR_SLOTS) mivo_crash("HP/ULP Gpio not configured as interrupt source");
        const uint32_t block = block_of(gpio);
        mmio_write32(GPIO_INTR_STATUS(block, slot), MASK_SET);
        mmio_clear32(GPIO_INTR_CTRL(block, slot), RISE_EDGE_ENABLE | FALL_EDGE_ENABLE);
        slots[slot] = {nullptr, nullptr, nullptr};
        break;
    }
    case GpioTypeUulp: {
        mivo_assert(gpio->pin < kUulpInterruptPins);
        // Both edge bits are cleared, whatever condition was registered.
        mmio_clear32(NPSS_GPIO_INTR_EDGE_REG, (1u << gpio->pin) | (1u << (gpio->pin + 8u)));
        mmio_write32(NPSS_INTR_MASK_SET_REG, NPSS_INTR_BIT(gpio->pin));
        gpio_interrupt.uulp[gpio->pin] = {nullptr, nullptr};
        break;
    }
    default: mivo_crash();
    }
}

extern "C" {

// Each HP slot from 0 to 7 has its own IRQ, and the handler passes the slot number.
void IRQ052_Handler() {
    hp_slot_handler(0);
}
void IRQ053_Handler() {
    hp_slot_handler(1);
}
void IRQ054_Handler() {
    hp_slot_handler(2);
}
void IRQ055_Handler() {
    hp_slot_handler(3);
}
void IRQ056_Handler() {
    hp_slot_handler(4);
}
void IRQ057_Handler() {
    hp_slot_handler(5);
}
void IRQ058_Handler() {
    hp_slot_handler(6);
}
void IRQ059_Handler() {
    hp_slot_handler(7);
}

// The single ULP IRQ serves every slot whose status bit is set, clearing each one after its
// callback.
void IRQ018_Handler() {
    const uint32_t block = gpio_hp_ulp_peripheral[GpioTypeUlp];
    for(uint32_t slot = 0; slot < EGPIO_INTR_SLOTS; slot++) {
        if(!(mmio_read32(GPIO_INTR_STATUS(block, slot)) & INTERRUPT_STATUS)) continue;
        const GpioHpUlpInterrupt entry = gpio_interrupt.hp_ulp[GpioTypeUlp][slot];
        if(entry.callback) entry.callback(entry.context);
        mmio_write32(GPIO_INTR_STATUS(block, slot), GPIO_INTR_STATUS_ALL);
    }
}

// Each pin's status is read fresh and cleared only after its callback. The bit checked afterwards
// crashes the system if it is still set.
void IRQ021_Handler() {
    for(uint8_t pin = 0; pin < kUulpInterruptPins; pin++) {
        if(!(mmio_read32(NPSS_INTR_STATUS_REG) & NPSS_INTR_BIT(pin))) continue;
        const GpioUulpInterrupt entry = gpio_interrupt.uulp[pin];
        if(entry.callback) entry.callback(entry.context);
        mmio_write32(NPSS_INTR_CLEAR_REG, NPSS_INTR_BIT(pin));
    }
    if(mmio_read32(NPSS_INTR_STATUS_REG) & kUulpPin4Status) mivo_crash("Not present");
}

// Group interrupts are never enabled.
void IRQ019_Handler() {
    mivo_crash("Not implemented");
}
void IRQ050_Handler() {
    mivo_crash("Not implemented");
}
void IRQ051_Handler() {
    mivo_crash("Not implemented");
}

} // extern "C"
