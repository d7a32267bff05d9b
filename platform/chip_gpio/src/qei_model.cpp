// Quadrature decoder: a 16-bit position counter moved by encoder detents,
// the position-match and counter-wrap events, and velocity measuring windows
// while the velocity counter runs. Interrupt line 49.
//
// Window length (host choice): QEI_DELTA_TIME_REG periods of a clock of
// SystemCoreClock / (QEI_CLK_FREQ_REG + 1); 10,000 at 511 and 180 MHz is
// about 28.4 ms.
//
// Without its clock gate the decoder does nothing: registers read 0, writes
// are lost, detents are not counted and no window elapses. The interrupt
// line is a level, asserted while an unmasked status bit is set.
#include "chip_gpio.h"
#include "model.h"

#include "k37_regs_gpio_pwm.h"

#include <chip_bus.h>
#include <sim_cpu.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <deque>

namespace chip_gpio {

namespace {

constexpr uint32_t kLine = 49;
// The mapped window runs from the base through the word at QEI_POSITION_MATCH_REG.
constexpr uint32_t kWindow = QEI_POSITION_MATCH_REG - QEI_BASE + 4u;

struct Qei {
    uint32_t ctrl = 0;
    uint32_t init = 0;
    uint16_t position = 0;
    uint32_t status = 0;
    // All ones after reset, so no status bit drives the line until the firmware unmasks it.
    uint32_t mask = 0xFFFFFFFFu;
    uint32_t clk_freq = 0;
    uint32_t delta_time = 0;
    uint32_t velocity_compare = 0;
    uint32_t match = 0;
    // Counts detents only while the velocity counter runs, and is cleared at the end of each
    // window.
    uint32_t steps_in_window = 0;
    sim_event_id window_event = 0;
    // True while window_event is live, so stop_window cancels only a scheduled event.
    bool window_pending = false;
    std::deque<int> steps; // detents still to come, +1 or -1 each
    uint64_t step_spacing_ns = 0;
    // Keeps exactly one run_step chain alive while detents are queued.
    bool step_scheduled = false;
};

Qei& q() {
    static Qei instance;
    return instance;
}

bool clocked() {
    return chip_gate_on(chip_gates::kQeiPclk);
}

// The line is high while any status bit has its mask bit clear; for example, status 0b101 with
// only bit 0 masked is high because of bit 2.
void update_irq() {
    sim_cpu_set_irq_level(kLine, (q().status & ~q().mask) != 0);
}

void raise(uint32_t bits) {
    q().status |= bits;
    update_irq();
}

void schedule_window();

// Clears the pending flag first so that schedule_window can re-arm. A stopped velocity counter
// ends the chain of windows.
void window_elapsed(void*) {
    Qei& s = q();
    s.window_pending = false;
    if(!(s.ctrl & START_VELOCITY_CNTR)) return;
    // Re-arms without raising anything, and the detent count carries over into the next window.
    if(!clocked()) { // the window counter stands still
        schedule_window();
        return;
    }
    uint32_t bits = QEI_INTR_VELOCITY_OVER;
    // OVER is raised at every window end, and LESS is added when too few detents came; with
    // velocity_compare 5 and 3 detents both bits are raised.
    if(s.steps_in_window < s.velocity_compare) bits |= QEI_INTR_VELOCITY_LESS;
    s.steps_in_window = 0;
    schedule_window();
    raise(bits);
}

void schedule_window() {
    Qei& s = q();
    if(s.window_pending) return;
    s.window_pending = true;
    // The length is read when the window is armed, so a new QEI_CLK_FREQ_REG or QEI_DELTA_TIME_REG
    // value applies from the next window.
    s.window_event = sim_event_after(qei_window_ns(), window_elapsed, nullptr);
}

void stop_window() {
    Qei& s = q();
    if(s.window_pending) sim_event_cancel(s.window_event);
    s.window_pending = false;
}

void step(int direction) {
    Qei& s = q();
    if(!clocked()) return; // the decoder misses the detent
    const uint16_t before = s.position;
    // Wraps in 16 bits: 0 − 1 gives 65535 and 65535 + 1 gives 0, and both wraps set POS_CNT_RESET
    // in the line below.
    s.position = static_cast<uint16_t>(s.position + direction);
    if(s.ctrl & START_VELOCITY_CNTR) s.steps_in_window++;
    uint32_t bits = 0;
    if(s.position == (s.match & QEI_POSITION_CNT_Msk)) bits |= QEI_INTR_POS_MATCH;
    if((direction < 0 && before == 0) || (direction > 0 && s.position == 0)) bits |= QEI_INTR_POS_CNT_RESET;
    if(bits) raise(bits);
}

uint32_t qei_read(void*, uint32_t offset, uint8_t) {
    const Qei& s = q();
    if(!clocked()) return 0;
    switch(QEI_BASE + offset) {
    // SET and RESET read the same word, as do MASK and UNMASK below; the ack address falls to
    // default and reads 0.
    case QEI_CTRL_REG_SET:
    case QEI_CTRL_REG_RESET: return s.ctrl;
    case QEI_CNTLR_INIT_REG: return s.init;
    case QEI_POSITION_CNT_REG: return s.position;
    case QEI_INTR_STS_REG: return s.status;
    case QEI_INTR_MASK_REG:
    case QEI_INTR_UNMASK_REg: return s.mask;
    case QEI_CLK_FREQ_REG: return s.clk_freq;
    case QEI_DELTA_TIME_REG: return s.delta_time;
    case QEI_VELOCITY_REG: return s.velocity_compare;
    case QEI_POSITION_MATCH_REG: return s.match;
    default: return 0;
    }
}

void qei_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    Qei& s = q();
    if(!clocked()) return;
    switch(QEI_BASE + offset) {
    case QEI_CTRL_REG_SET:
        // Only a 0-to-1 change of the start bit clears the count and arms the first window;
        // writing it again while running changes nothing more.
        if((value & START_VELOCITY_CNTR) && !(s.ctrl & START_VELOCITY_CNTR)) {
            s.steps_in_window = 0;
            s.ctrl |= value;
            schedule_window();
        }
        s.ctrl |= value;
        break;
    case QEI_CTRL_REG_RESET:
        s.ctrl &= ~value;
        if(value & START_VELOCITY_CNTR) stop_window();
        break;
    case QEI_CNTLR_INIT_REG: s.init = value; break;
    // Writing the position raises no match or wrap event.
    case QEI_POSITION_CNT_REG: s.position = static_cast<uint16_t>(value & QEI_POSITION_CNT_Msk); break;
    // Write one to clear: each set bit of the value acknowledges that status bit.
    case QEI_INTR_ACK_REG: s.status &= ~value; break;
    case QEI_INTR_MASK_REG: s.mask |= value; break;
    case QEI_INTR_UNMASK_REg: s.mask &= ~value; break;
    case QEI_CLK_FREQ_REG: s.clk_freq = value; break;
    case QEI_DELTA_TIME_REG: s.delta_time = value; break;
    case QEI_VELOCITY_REG: s.velocity_compare = value; break;
    case QEI_POSITION_MATCH_REG: s.match = value; break;
    default: break;
    }
    // Runs after every write, so mask, unmask and ack changes reach the line at once.
    update_irq();
}

// The core's reset drops every pending model event.
void reset(void*) {
    // Also clears the detent queue and step_scheduled, so the next encoder_turn starts a fresh
    // chain; the mask returns to all ones.
    q() = Qei{};
}

struct Registration {
    Registration() {
        chip_bus_map(QEI_BASE, kWindow, qei_read, qei_write, nullptr);
        sim_reset_hook_add(reset, nullptr);
    }
};
const Registration registration;

// Handles one detent per event, spaced step_spacing_ns apart, and the chain ends when the queue is
// empty.
void run_step(void*) {
    Qei& s = q();
    s.step_scheduled = false;
    if(s.steps.empty()) return;
    const int direction = s.steps.front();
    s.steps.pop_front();
    step(direction);
    if(!s.steps.empty()) {
        s.step_scheduled = true;
        sim_event_after(s.step_spacing_ns, run_step, nullptr);
    }
}

} // namespace

// A turn of -3 queues three -1 entries, and a turn of 0 queues none. The new spacing applies to
// every queued detent, including earlier ones. If a chain is already running, the detents join it
// rather than start another.
void encoder_turn(int steps, uint64_t spacing_ns) {
    Qei& s = q();
    for(int i = 0; i < (steps > 0 ? steps : -steps); i++) s.steps.push_back(steps > 0 ? 1 : -1);
    s.step_spacing_ns = spacing_ns;
    if(!s.step_scheduled && !s.steps.empty()) {
        s.step_scheduled = true;
        sim_event_after(0, run_step, nullptr);
    }
}

// pins_apply compares this with kMaxEncoderPending before queuing more.
size_t encoder_pending() {
    return q().steps.size();
}

uint16_t qei_position() {
    return q().position;
}

// A zero core clock or zero delta time counts as 1. At 180 MHz with 511 and 10000, 10000 × 512 =
// 5,120,000 ticks gives 28,444,444 ns.
uint64_t qei_window_ns() {
    const uint64_t hz = SystemCoreClock ? SystemCoreClock : 1u;
    const uint64_t ticks = static_cast<uint64_t>(q().delta_time ? q().delta_time : 1u) * (q().clk_freq + 1u);
    return ticks * 1000000000ull / hz;
}

} // namespace chip_gpio
