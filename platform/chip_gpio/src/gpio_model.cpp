// Pads and GPIO of the HP, ULP and UULP domains with edge interrupts.
//
// Each line's level is the wired result of the chip's drive, the outside's
// drive and the pulls: any low driver wins (open drain is shared this way),
// else any high driver, else the pad's pull, else the board's pull-up where
// the board has one (the buttons, the switch's Off position and the shared
// request line); a line nothing drives or pulls floats and reads low. The
// chip sees a line only through the pad's receiver: with the receiver off
// the pin reads low and its edges go unseen. Every register write and every
// outside change recomputes its domain; a change of what the chip sees is an
// edge for the interrupt logic. The EGPIO blocks stand behind their clock
// gates (no register access, no edges while off); interrupt lines are
// levels, asserted while an unmasked slot's status is set.
#include "chip_gpio.h"
#include "model.h"

#include "k37_regs_gpio_pwm.h"

#include <chip_bus.h>
#include <sim_cpu.h>
#include <sim_reset.h>

#include <array>

namespace chip_gpio {

namespace {

constexpr uint32_t kHpSlotLine = 52; // HP slot k raises line 52 + k
constexpr uint32_t kUlpLine = 18;
constexpr uint32_t kUulpLine = 21;
constexpr uint32_t kRequestPin = 1; // ULP 1, shared with the main processor
constexpr uint32_t kNpssIntrAll = 0x3Eu; // UULP pins 0 to 4
// Any other pull field value (0 or 3) leaves the line to the board pull-up, or lets it float low,
// in compute_level.
constexpr uint32_t kPullUp = 1;     // pad pull field values
constexpr uint32_t kPullDown = 2;
// The window covers the per-pin registers and then the interrupt slots. The bus handlers treat any
// offset at or above EGPIO_INTR_BASE as a slot register.
constexpr uint32_t kEgpioWindow = EGPIO_INTR_BASE + EGPIO_INTR_STRIDE * EGPIO_INTR_SLOTS;

// ctrl selects the watched pin and its enabled edges. status latches edge bits until software
// clears them. masked only keeps the slot from asserting its line, so status still latches while
// masked.
struct Slot {
    uint32_t ctrl;
    uint32_t status;
    bool masked;
};

// config and out are sized for the HP block even in the ULP block. The bus handlers reject pins at
// or above `pins`.
struct Egpio {
    Domain domain;
    uint8_t pins;
    ChipGate gate;
    std::array<uint32_t, kHpPins> config;
    std::array<uint32_t, kHpPins> out;
    std::array<Slot, EGPIO_INTR_SLOTS> slots;
};

struct Model {
    Egpio hp{Domain::Hp, kHpPins, chip_gates::kEgpio, {}, {}, {}};
    Egpio ulp{Domain::Ulp, kUlpPins, chip_gates::kUlpEgpio, {}, {}, {}};
    // One word per HP pad. The ULP pads use three words: the pull fields for pins 0-7 and 8-15,
    // then one receiver-enable bit per pin.
    std::array<uint32_t, kHpPins> hp_pad{};
    std::array<uint32_t, 3> ulp_pad{};
    std::array<uint32_t, kUulpPins> npss_ctrl{};
    uint32_t npss_mask = 0;
    uint32_t npss_status = 0;
    uint32_t npss_edge = 0;
    std::array<uint32_t, ULP_SOC_GPIO_COUNT> ulp_soc_mode{};
    std::array<uint32_t, 3> pad_selection{};
    std::array<Drive, kHpPins> hp_ext{};
    std::array<Drive, kUlpPins> ulp_ext{};
    std::array<Drive, kUulpPins> uulp_ext{};
    // Levels as the outside sees them. refresh compares against these to emit output lines,
    // independently of what the chip sees.
    std::array<bool, kHpPins> hp_level{};
    std::array<bool, kUlpPins> ulp_level{};
    std::array<bool, kUulpPins> uulp_level{};
    // What the chip sees through each pad's receiver.
    std::array<bool, kHpPins> hp_seen{};
    std::array<bool, kUlpPins> ulp_seen{};
    std::array<bool, kUulpPins> uulp_seen{};
};

// As a function-local static, the model is built on first use, so the registration object below
// can reach it during static initialisation.
Model& m() {
    static Model instance;
    return instance;
}

uint32_t pull_of(Domain domain, uint8_t pin) {
    // The HP pull is a field of the pin's own pad word.
    if(domain == Domain::Hp) return (m().hp_pad[pin] & PADCONFIG_P1_P2_Msk) >> PADCONFIG_P1_P2_Pos;
    if(domain == Domain::Ulp) {
        // ULP pulls are shared by groups. Pins 0-3 use the low field of word 0 and pins 4-7 use
        // the shifted field of word 0. All of pins 8-15 use the unshifted field of word 1: for
        // example, pin 12 and pin 9 read the same bits.
        uint32_t word = pin < 8 ? m().ulp_pad[0] : m().ulp_pad[1];
        if(pin >= 4 && pin < 8) word >>= ULP_PAD_GROUP1_SHIFT;
        return (word & ULP_PAD_P1_P2_Msk) >> ULP_PAD_P1_P2_Pos;
    }
    return 0; // UULP pads have no pull
}

// The chip's drive: -1 none, else the driven level.
int chip_drive(Domain domain, uint8_t pin) {
    if(domain == Domain::Uulp) {
        const uint32_t c = m().npss_ctrl[pin];
        // For UULP pads a set NPSS_GPIO_OEN means the output is off.
        if(c & NPSS_GPIO_OEN) return -1;
        return (c & NPSS_GPIO_OUT) ? 1 : 0;
    }
    const Egpio& e = domain == Domain::Hp ? m().hp : m().ulp;
    const uint32_t c = e.config[pin];
    if(c & GPIO_CONFIG_DIRECTION) return -1;
    // A pad handed to a peripheral (for example the PWM) does not count as a chip drive here, so
    // its level comes from the outside and the pulls.
    if((c & GPIO_CONFIG_MODE_Msk) != 0) return -1; // a peripheral owns the pad
    return (e.out[pin] & BIT_LOAD) ? 1 : 0;
}

Drive ext_of(Domain domain, uint8_t pin) {
    if(domain == Domain::Hp) return m().hp_ext[pin];
    if(domain == Domain::Ulp) return m().ulp_ext[pin];
    return m().uulp_ext[pin];
}

// Lines the board pulls up: the UULP pads (which have no pulls) of the
// buttons and the switch's Off position, and the open-drain request line
// shared with the main processor.
bool board_pull_up(Domain domain, uint8_t pin) {
    // UULP pins 0-3 carry the board pull-up. UULP 4 has none, so it floats low when undriven.
    if(domain == Domain::Uulp) return pin <= 3;
    return domain == Domain::Ulp && pin == kRequestPin;
}

bool compute_level(Domain domain, uint8_t pin) {
    const int chip = chip_drive(domain, pin);
    const Drive ext = ext_of(domain, pin);
    // Low is checked before high, which makes the line wired-AND. For example, the chip driving 1
    // while the peer pulls Low gives false. Pulls are consulted only when neither side drives.
    if(chip == 0 || ext == Drive::Low) return false;
    if(chip == 1 || ext == Drive::High) return true;
    const uint32_t pull = pull_of(domain, pin);
    if(pull == kPullUp) return true;
    if(pull == kPullDown) return false;
    return board_pull_up(domain, pin);
}

bool receiver_on(Domain domain, uint8_t pin) {
    if(domain == Domain::Hp) return (m().hp_pad[pin] & PADCONFIG_REN) != 0;
    // The third ULP pad word holds one receiver-enable bit per pin: for example, pin 7 uses bit 7.
    if(domain == Domain::Ulp) return (m().ulp_pad[2] & (1u << pin)) != 0;
    return (m().npss_ctrl[pin] & NPSS_GPIO_REN) != 0;
}

bool clocked(const Egpio& e) {
    return chip_gate_on(e.gate);
}

void update_irq(const Egpio& e) {
    bool any = false;
    for(uint32_t k = 0; k < EGPIO_INTR_SLOTS; k++) {
        // The line follows status and mask each time, as a level. Clearing status or masking a
        // slot drops the line at once.
        const bool asks = (e.slots[k].status & INTERRUPT_STATUS) && !e.slots[k].masked;
        if(e.domain == Domain::Hp) sim_cpu_set_irq_level(kHpSlotLine + k, asks);
        any = any || asks;
    }
    // The ULP line is the OR of all 16 slots.
    if(e.domain == Domain::Ulp) sim_cpu_set_irq_level(kUlpLine, any);
}

void update_uulp_irq() {
    // Reset sets the mask to all ones, so this line stays low until software unmasks pins.
    sim_cpu_set_irq_level(kUulpLine, (m().npss_status & ~m().npss_mask & kNpssIntrAll) != 0);
}

void egpio_edge(Egpio& e, uint8_t pin, bool rising) {
    // An edge seen while the gate is off is lost, not deferred. refresh still updates the seen
    // state, so the edge is not replayed once the clock returns.
    if(!clocked(e)) return; // edge detection runs on the block's clock
    for(uint32_t k = 0; k < EGPIO_INTR_SLOTS; k++) {
        Slot& s = e.slots[k];
        // The watched pin is port * 16 + pin: for example, port 3, pin 2 selects pin 50. Every
        // slot that watches the pin and has that edge enabled latches it.
        const uint32_t selected = ((s.ctrl & PORT_NUMBER_Msk) >> PORT_NUMBER_Pos) * 16u +
                                  ((s.ctrl & PIN_NUMBER_Msk) >> PIN_NUMBER_Pos);
        if(selected != pin) continue;
        if(!(s.ctrl & (rising ? RISE_EDGE_ENABLE : FALL_EDGE_ENABLE))) continue;
        s.status |= INTERRUPT_STATUS | (rising ? RISE_EDGE_STATUS : FALL_EDGE_STATUS);
    }
    update_irq(e);
}

void uulp_edge(uint8_t pin, bool rising) {
    // In the edge register, bit `pin` enables rising edges and bit `pin + 8` enables falling
    // edges: for example, a falling edge on pin 2 tests bit 10.
    if(!(m().npss_edge & (1u << (rising ? pin : pin + 8u)))) return;
    m().npss_status |= NPSS_INTR_BIT(pin);
    update_uulp_irq();
}

void level_changed(Domain domain, uint8_t pin, bool level) {
    // Only the request line produces an output line. Other level changes are silent.
    if(domain == Domain::Ulp && pin == kRequestPin) detail::emit(level ? "request high" : "request low");
}

// Rescans every pin of the domain. The chip's view (`seen`) drives the interrupt edges, and the
// outside level (`stored`) drives the output lines. The two can change separately.
void refresh(Domain domain) {
    const uint8_t pins = domain == Domain::Hp ? kHpPins : domain == Domain::Ulp ? kUlpPins : kUulpPins;
    for(uint8_t pin = 0; pin < pins; pin++) {
        bool& stored = domain == Domain::Hp ? m().hp_level[pin]
                       : domain == Domain::Ulp ? m().ulp_level[pin]
                                               : m().uulp_level[pin];
        bool& seen = domain == Domain::Hp ? m().hp_seen[pin]
                     : domain == Domain::Ulp ? m().ulp_seen[pin]
                                             : m().uulp_seen[pin];
        const bool now = compute_level(domain, pin);
        // With the receiver off, the chip sees low whatever the line does. Turning the receiver on
        // while the line is high counts as a rising edge.
        const bool seen_now = now && receiver_on(domain, pin);
        if(seen_now != seen) {
            // `seen` is updated before the edge handlers run, so a BIT_LOAD or level read from
            // within them already returns the new value.
            seen = seen_now;
            if(domain == Domain::Uulp) {
                uulp_edge(pin, seen_now);
            } else {
                egpio_edge(domain == Domain::Hp ? m().hp : m().ulp, pin, seen_now);
            }
        }
        if(now == stored) continue;
        stored = now;
        level_changed(domain, pin, now);
    }
}

// --- EGPIO blocks -----------------------------------------------------------

uint32_t egpio_read(void* ctx, uint32_t offset, uint8_t) {
    Egpio& e = *static_cast<Egpio*>(ctx);
    // While the block's clock gate is off, reads return 0 and writes are dropped.
    if(!clocked(e)) return 0;
    if(offset >= EGPIO_INTR_BASE) {
        // Inside a slot, only the ctrl offset returns ctrl. Any other offset returns status, with
        // MASK_SET reporting the mask.
        const Slot& s = e.slots[(offset - EGPIO_INTR_BASE) / EGPIO_INTR_STRIDE];
        if((offset % EGPIO_INTR_STRIDE) == GPIO_INTR_CTRL_OFFSET) return s.ctrl;
        return s.status | (s.masked ? MASK_SET : 0u);
    }
    const uint32_t pin = offset / EGPIO_PIN_STRIDE;
    if(pin >= e.pins) return 0;
    switch(offset % EGPIO_PIN_STRIDE) {
    case GPIO_CONFIG_REG_OFFSET: return e.config[pin];
    case BIT_LOAD_REG_OFFSET: {
        // BIT_LOAD reads what the chip sees through the receiver, not the output latch. An output
        // pin with its receiver off reads 0.
        const bool seen = e.domain == Domain::Hp ? m().hp_seen[pin] : m().ulp_seen[pin];
        return seen ? BIT_LOAD : 0u;
    }
    default: return 0;
    }
}

void egpio_write(void* ctx, uint32_t offset, uint32_t value, uint8_t) {
    Egpio& e = *static_cast<Egpio*>(ctx);
    if(!clocked(e)) return;
    if(offset >= EGPIO_INTR_BASE) {
        const uint32_t k = (offset - EGPIO_INTR_BASE) / EGPIO_INTR_STRIDE;
        Slot& s = e.slots[k];
        if((offset % EGPIO_INTR_STRIDE) == GPIO_INTR_CTRL_OFFSET) {
            // Writing ctrl does not rescan the pin, so a line that is already high latches nothing
            // until its next change.
            s.ctrl = value;
            return;
        }
        // Status bits written as ones are cleared. MASK_SET and MASK_CLEAR are applied in that
        // order, so a write carrying both leaves the slot unmasked.
        s.status &= ~(value & GPIO_INTR_STATUS_ALL);
        if(value & MASK_SET) s.masked = true;
        if(value & MASK_CLEAR) s.masked = false;
        update_irq(e);
        return;
    }
    const uint32_t pin = offset / EGPIO_PIN_STRIDE;
    if(pin >= e.pins) return;
    switch(offset % EGPIO_PIN_STRIDE) {
    case GPIO_CONFIG_REG_OFFSET: e.config[pin] = value; break;
    case BIT_LOAD_REG_OFFSET: e.out[pin] = value & BIT_LOAD; break;
    // Unknown per-pin offsets return without refreshing.
    default: return;
    }
    refresh(e.domain);
    // A config write can hand an HP pad to the PWM or take it back, so the LED state is recomputed
    // after every HP write.
    if(e.domain == Domain::Hp) detail::led_update();
}

// --- Pads ---------------------------------------------------------------------

uint32_t hp_pad_read(void*, uint32_t offset, uint8_t) {
    // One word per pad, so the offset divided by 4 is the pin: for example, offset 200 is HP pad
    // 50.
    return m().hp_pad[offset / 4];
}
void hp_pad_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    m().hp_pad[offset / 4] = value;
    refresh(Domain::Hp);
}

uint32_t ulp_pad_read(void*, uint32_t offset, uint8_t) {
    return m().ulp_pad[offset / 4];
}
void ulp_pad_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    m().ulp_pad[offset / 4] = value;
    refresh(Domain::Ulp);
}

uint32_t npss_ctrl_read(void*, uint32_t offset, uint8_t) {
    return m().npss_ctrl[offset / 4];
}
void npss_ctrl_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    m().npss_ctrl[offset / 4] = value;
    refresh(Domain::Uulp);
}

// --- Always-on interrupt block ------------------------------------------------

uint32_t npss_intr_read(void*, uint32_t offset, uint8_t) {
    // The offset is relative to the block, so the base is added back to compare with the absolute
    // register addresses. The mask set and mask clear registers both read back the mask.
    switch(offset + NPSS_INTR_BASE) {
    case NPSS_INTR_MASK_SET_REG:
    case NPSS_INTR_MASK_CLR_REG: return m().npss_mask;
    case NPSS_INTR_STATUS_REG: return m().npss_status;
    case NPSS_GPIO_INTR_EDGE_REG: return m().npss_edge;
    case NPSS_GPIO_INTR_LEVEL_REG: {
        uint32_t word = 0;
        for(uint8_t pin = 0; pin < kUulpPins; pin++) {
            // The level register reports what the chip sees through the receivers, one bit per
            // UULP pin.
            if(m().uulp_seen[pin]) word |= 1u << pin;
        }
        return word;
    }
    default: return 0;
    }
}

void npss_intr_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    switch(offset + NPSS_INTR_BASE) {
    case NPSS_INTR_MASK_SET_REG: m().npss_mask |= value; break;
    case NPSS_INTR_MASK_CLR_REG: m().npss_mask &= ~value; break;
    // Status bits written as ones are cleared. The edge register is replaced as a whole.
    case NPSS_INTR_CLEAR_REG: m().npss_status &= ~value; break;
    case NPSS_GPIO_INTR_EDGE_REG: m().npss_edge = value; break;
    default: break;
    }
    // The line is re-evaluated after every write, including writes to unknown offsets.
    update_uulp_irq();
}

// --- Routing and pad selection ---------------------------------------------------

uint32_t words_read(void* ctx, uint32_t offset, uint8_t) {
    // The routing and pad selection words are only stored: they do not change any level or drive.
    return static_cast<uint32_t*>(ctx)[offset / 4];
}
void words_write(void* ctx, uint32_t offset, uint32_t value, uint8_t) {
    static_cast<uint32_t*>(ctx)[offset / 4] = value;
}

void reset(void*) {
    Model& s = m();
    // Every pin starts as an input with no peripheral mode, and UULP outputs start disabled, so
    // the chip drives nothing after reset.
    s.hp.config.fill(GPIO_CONFIG_DIRECTION);
    s.ulp.config.fill(GPIO_CONFIG_DIRECTION);
    s.hp.out.fill(0);
    s.ulp.out.fill(0);
    // Slots start masked with cleared status.
    s.hp.slots.fill({0, 0, true});
    s.ulp.slots.fill({0, 0, true});
    s.hp_pad.fill(0);
    s.ulp_pad.fill(0);
    s.npss_ctrl.fill(NPSS_GPIO_OEN);
    s.npss_mask = 0xFFFFFFFFu;
    s.npss_status = 0;
    s.npss_edge = 0;
    s.ulp_soc_mode.fill(0);
    s.pad_selection.fill(0);
    s.hp_ext.fill(Drive::Released);
    s.ulp_ext.fill(Drive::Released);
    s.uulp_ext.fill(Drive::Released);
    // Levels are computed directly rather than through refresh, so reset produces no edges and no
    // output lines. The board pull-ups leave UULP 0-3 and ULP 1 high.
    for(uint8_t p = 0; p < kHpPins; p++) s.hp_level[p] = compute_level(Domain::Hp, p);
    for(uint8_t p = 0; p < kUlpPins; p++) s.ulp_level[p] = compute_level(Domain::Ulp, p);
    for(uint8_t p = 0; p < kUulpPins; p++) s.uulp_level[p] = compute_level(Domain::Uulp, p);
    // Receivers are off at reset: the chip sees nothing yet.
    s.hp_seen.fill(false);
    s.ulp_seen.fill(false);
    s.uulp_seen.fill(false);
}

struct Registration {
    Registration() {
        Model& s = m();
        // Both blocks share the handlers. The context pointer selects which block is addressed.
        chip_bus_map(EGPIO_BASE, kEgpioWindow, egpio_read, egpio_write, &s.hp);
        chip_bus_map(ULP_EGPIO_BASE, kEgpioWindow, egpio_read, egpio_write, &s.ulp);
        chip_bus_map(PAD_CONFIG_REG_BASE, 4u * kHpPins, hp_pad_read, hp_pad_write, nullptr);
        chip_bus_map(ULP_PAD_CONFIG_REG0, 12u, ulp_pad_read, ulp_pad_write, nullptr);
        chip_bus_map(NPSS_GPIO_CTRLS_BASE, 4u * kUulpPins, npss_ctrl_read, npss_ctrl_write, nullptr);
        chip_bus_map(NPSS_INTR_BASE, 0x18u, npss_intr_read, npss_intr_write, nullptr);
        chip_bus_map(ULP_SOC_GPIO_MODE_REG_BASE, 4u * ULP_SOC_GPIO_COUNT, words_read, words_write,
                     s.ulp_soc_mode.data());
        chip_bus_map(PAD_SELECTION_REG0, 12u, words_read, words_write, s.pad_selection.data());
        sim_reset_hook_add(reset, nullptr);
        // Running reset here puts the model in its reset state before the first simulated reset.
        reset(nullptr);
    }
};
const Registration registration;

struct NamedPin {
    const char* name;
    Domain domain;
    uint8_t pin;
};

constexpr NamedPin kButtons[] = {
    {"Ok", Domain::Uulp, 1},
    {"Back", Domain::Uulp, 3},
    {"Start/Pause", Domain::Uulp, 2},
};

// Each switch position is an active-low pin. Off sits on UULP 0, which the board pulls up.
constexpr NamedPin kSwitch[] = {
    {"Orvel", Domain::Hp, 50},
    {"Status", Domain::Ulp, 7},
    {"Off", Domain::Uulp, 0},
    {"Apps", Domain::Ulp, 6},
    {"Settings", Domain::Hp, 51},
};

} // namespace

namespace detail {

bool hp_pad_drives_function(uint8_t pin, uint8_t fn) {
    const uint32_t c = m().hp.config[pin];
    // A clear direction bit means output, so this is true only for an output pad whose mode field
    // equals fn.
    return !(c & GPIO_CONFIG_DIRECTION) && ((c & GPIO_CONFIG_MODE_Msk) >> GPIO_CONFIG_MODE_Pos) == fn;
}

} // namespace detail

void set_external(Domain domain, uint8_t pin, Drive drive) {
    // Out-of-range pins are ignored and trigger no refresh.
    if(domain == Domain::Hp && pin < kHpPins) m().hp_ext[pin] = drive;
    else if(domain == Domain::Ulp && pin < kUlpPins) m().ulp_ext[pin] = drive;
    else if(domain == Domain::Uulp && pin < kUulpPins) m().uulp_ext[pin] = drive;
    else return;
    refresh(domain);
}

bool level(Domain domain, uint8_t pin) {
    // Out-of-range pins read false.
    if(domain == Domain::Hp) return pin < kHpPins && m().hp_level[pin];
    if(domain == Domain::Ulp) return pin < kUlpPins && m().ulp_level[pin];
    return pin < kUulpPins && m().uulp_level[pin];
}

bool chip_drives_low(Domain domain, uint8_t pin) {
    // A pin the chip does not drive (-1) gives false, as does one it drives high.
    return chip_drive(domain, pin) == 0;
}

bool button(std::string_view name, bool down) {
    for(const NamedPin& b : kButtons) {
        if(name == b.name) {
            // Releasing a button hands the pin back to the board pull-up, so the pin reads high
            // when the button is up.
            set_external(b.domain, b.pin, down ? Drive::Low : Drive::Released);
            return true;
        }
    }
    return false;
}

bool switch_position(std::string_view name) {
    const NamedPin* chosen = nullptr;
    for(const NamedPin& s : kSwitch) {
        if(name == s.name) chosen = &s;
    }
    if(!chosen) return false;
    for(const NamedPin& s : kSwitch) {
        // The other positions are released before the chosen one is driven low. Each set_external
        // refreshes its domain, so the old pin's rising edge comes before the new pin's falling
        // edge.
        if(&s != chosen) set_external(s.domain, s.pin, Drive::Released);
    }
    set_external(chosen->domain, chosen->pin, Drive::Low);
    return true;
}

void request_pull_low(bool low) {
    // The level is low whenever either the peer or the chip drives it low. Releasing here lets the
    // board pull-up win only if the chip is not driving.
    set_external(Domain::Ulp, kRequestPin, low ? Drive::Low : Drive::Released);
}

bool request_level() {
    // This is the outside level, not the chip's view through its receiver.
    return level(Domain::Ulp, kRequestPin);
}

} // namespace chip_gpio
