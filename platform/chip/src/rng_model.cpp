// The application core's true random number generator: a control register
// that starts the source and a data register that yields a fresh word at
// every read while it runs (the firmware reads back to back).
#include "chip_bus.h"
#include "k37_chip_models.h"

#include <sim_reset.h>

namespace k37_chip {
namespace {

constexpr uint32_t kBase = 0x45090000u;
constexpr uint32_t kCtrl = 0x00u;
constexpr uint32_t kRandNum = 0x04u;
constexpr uint32_t kRngSt = 1u << 0;
constexpr uint32_t kHwrngPclkBit = 1u << 22; // gate group 1

struct Model {
    uint32_t ctrl = 0;
    uint64_t state = 0;
    RngState stats{};
};

Model& model() {
    static Model m;
    return m;
}

// Repeatable sequence: every reset starts it afresh.
uint32_t next_word(Model& m) {
    m.state ^= m.state << 13;
    m.state ^= m.state >> 7;
    m.state ^= m.state << 17;
    return static_cast<uint32_t>(m.state >> 16);
}

uint32_t read(void*, uint32_t offset, uint8_t) {
    Model& m = model();
    if(offset == kCtrl) return m.ctrl;
    if(offset == kRandNum) {
        if((m.ctrl & kRngSt) && (gate_reg(1) & kHwrngPclkBit)) {
            m.stats.words_read++;
            return next_word(m);
        }
        m.stats.words_read_stopped++;
        return 0;
    }
    return 0;
}

void write(void*, uint32_t offset, uint32_t value, uint8_t) {
    Model& m = model();
    if(offset == kCtrl) {
        m.ctrl = value & 0x3u;
        m.stats.running = (m.ctrl & kRngSt) != 0;
    }
}

void reset(void*) {
    model() = Model{};
    model().state = 0x2545F4914F6CDD1Dull;
}

struct Registration {
    Registration() {
        chip_bus_map(kBase, 0x10u, &read, &write, nullptr);
        sim_reset_hook_add(&reset, nullptr);
        reset(nullptr);
    }
} registration;

} // namespace

RngState rng_state() {
    return model().stats;
}

} // namespace k37_chip
