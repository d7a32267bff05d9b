// The application core's true random number generator: a control register
// that starts the source and a data register that yields a fresh word at
// every read while it runs (the firmware reads back to back).
//
// Tests get the same sequence after every reset. The device program seeds
// it from the host's entropy at every reset, so no two devices (and no two
// boots) share random bytes.
#include "chip_bus.h"
#include "k37_chip_models.h"
#include "k37_regs.h"

#include <device_env.h>
#include <sim_fatal.h>
#include <sim_reset.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace k37_chip {
namespace {

constexpr uint32_t kCtrl = HWRNG_CTRL_REG - HWRNG_BASE;
constexpr uint32_t kRandNum = HWRNG_RAND_NUM_REG - HWRNG_BASE;
constexpr uint64_t kTestSeed = 0x2545F4914F6CDD1Dull;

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
        if((m.ctrl & HWRNG_RNG_ST) && chip_gate_on(chip_gates::kHwrngPclk)) {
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
        m.stats.running = (m.ctrl & HWRNG_RNG_ST) != 0;
    }
}

uint64_t host_seed() {
    uint64_t seed = 0;
    ssize_t got = -1;
    do {
        got = getrandom(&seed, sizeof(seed), 0);
    } while(got < 0 && errno == EINTR);
    if(got != static_cast<ssize_t>(sizeof(seed))) {
        std::fprintf(stderr, "random generator: no entropy from the host\n");
        sim_fatal();
    }
    return seed;
}

void reset(void*) {
    model() = Model{};
    uint64_t seed = device_mode() ? host_seed() : kTestSeed;
    // The xorshift state must never be 0.
    model().state = seed != 0 ? seed : kTestSeed;
}

struct Registration {
    Registration() {
        chip_bus_map(HWRNG_BASE, 0x10u, &read, &write, nullptr);
        sim_reset_hook_add(&reset, nullptr);
        reset(nullptr);
    }
} registration;

} // namespace

RngState rng_state() {
    return model().stats;
}

} // namespace k37_chip
