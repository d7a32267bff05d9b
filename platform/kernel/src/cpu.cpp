// The Cortex-M4 core model: masks, exception entry and return, NVIC, SCB,
// SysTick, DWT and the debug registers.
#include "sim_fatal.h"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "FreeRTOS.h"
#include "task.h"
#include "core.h"

namespace simk {

namespace {

constexpr uint32_t kIcsrNmiPendSet = 1u << 31;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uint32_t kIcsrPendStClr = 1u << 25;
constexpr uint32_t kIcsrIsrPending = 1u << 22;
constexpr uint32_t kIcsrRetToBase = 1u << 11;
constexpr uint32_t kStEnable = 1u << 0;
constexpr uint32_t kStTickInt = 1u << 1;
constexpr uint32_t kStCtrlMask = 7u;
constexpr uint32_t kCyccntEna = 1u << 0;

Cpu& cpu() { return g.cpu; }

// Exception bitmaps are arrays of 64-bit words: exception e sits in word e / 64 at bit e % 64, so
// e = 70 is word 1, bit 6.
inline bool bit_get(const uint64_t* w, uint32_t e) { return (w[e >> 6] >> (e & 63)) & 1u; }
inline void bit_set(uint64_t* w, uint32_t e) { w[e >> 6] |= 1ull << (e & 63); }
inline void bit_clr(uint64_t* w, uint32_t e) { w[e >> 6] &= ~(1ull << (e & 63)); }

// Keeps only the group-priority part of a priority byte, using prigroup; only the group decides
// preemption. Negative fixed priorities pass through unchanged. Example: prigroup 3 gives mask
// (0xFF << 4) & 0xFF = 0xF0, so 0x5C groups to 0x50, and handlers at 0x50 and 0x5C cannot preempt
// each other.
inline int16_t group_of(int16_t p) {
    if(p < 0) return p;
    const uint32_t mask = (0xFFu << (cpu().prigroup + 1u)) & 0xFFu;
    return static_cast<int16_t>(static_cast<uint32_t>(p) & mask);
}

// Only numbers from SIM_EXC_MEMMANAGE up to the table size accept a new priority through
// sim_cpu_set_priority; anything lower keeps the value cpu_reset gave it.
bool configurable(uint32_t e) { return e >= SIM_EXC_MEMMANAGE && e < SIM_CPU_NUM_EXC; }

// Reserved system slots report false, so pend requests for them are dropped and their priority
// bytes read 0 and ignore writes; every number from 16 up to the table size is an external line
// and exists.
bool exists(uint32_t e) {
    switch(e) {
    case SIM_EXC_NMI: case SIM_EXC_HARDFAULT: case SIM_EXC_MEMMANAGE: case SIM_EXC_BUSFAULT:
    case SIM_EXC_USAGE: case SIM_EXC_SVCALL: case SIM_EXC_DEBUGMON: case SIM_EXC_PENDSV:
    case SIM_EXC_SYSTICK:
        return true;
    default:
        return e >= 16 && e < SIM_CPU_NUM_EXC;
    }
}

// Built-in SysTick handler used when no vector is installed: it forwards to the port tick only
// once the scheduler has started, so a tick enabled before that does nothing.
void default_systick() {
    if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) xPortSysTickHandler();
}

void unhandled(uint32_t e) {
    std::fprintf(stderr, "sim: unhandled exception %u\n", static_cast<unsigned>(e));
    sim_halt();
}

// Handler choice in order: a vector with context, then a plain vector, then the port's PendSV,
// SysTick or SVC defaults; any other exception without a vector halts the core.
void invoke(uint32_t e) {
    const Vector& v = cpu().vec[e];
    if(v.with_ctx) v.with_ctx(v.ctx);
    else if(v.plain) v.plain();
    else if(e == SIM_EXC_PENDSV) xPortPendSVHandler();
    else if(e == SIM_EXC_SYSTICK) default_systick();
    else if(e == SIM_EXC_SVCALL) vPortSVCHandler();
    else unhandled(e);
}

// Undoes take(): pops the active stack, clears the active bit and flags a new interrupt check,
// since the execution priority may now be lower and a waiting exception takeable.
void exception_return(uint32_t e) {
    Cpu& c = cpu();
    if(c.active_depth > 0) --c.active_depth;
    bit_clr(c.act, e);
    // A level-sensitive line still asserted is pending again: a handler that
    // did not acknowledge its peripheral runs once more.
    if(bit_get(c.level, e)) bit_set(c.pend, e);
    if(g.tracing) trace_push(sim::TraceKind::Exit, static_cast<uint16_t>(e), nullptr);
    flag_irq_check();
}

// Runs exception e to completion: it moves e from pending to active and pushes its group priority,
// so only a strictly more urgent group can be taken inside it. It then charges the entry cost to
// the cycle count, calls the handler and returns from the exception.
void take(uint32_t e) {
    Cpu& c = cpu();
    bit_clr(c.pend, e);
    bit_set(c.act, e);
    c.active_exc[c.active_depth] = static_cast<uint16_t>(e);
    c.active_prio[c.active_depth] = group_of(c.prio[e]);
    ++c.active_depth;
    ++c.taken;
    if(g.tracing) trace_push(sim::TraceKind::Enter, static_cast<uint16_t>(e), nullptr);
    g.cyc += SIM_CPU_ENTRY_CYCLES;
    invoke(e);
    exception_return(e);
}

// ---- SysTick --------------------------------------------------------------

uint32_t systick_val() {
    // VAL is derived from the cycles left before the next expiry, not stored. Example: st_next_cyc
    // 1000 at g.cyc 990 gives d = 9, so VAL reads 9, and from cycle 1000 on it reads 0 until the
    // event reloads it. A stopped timer, or one with LOAD 0, reports the frozen st_val_hold.
    Cpu& c = cpu();
    if(!(c.st_ctrl & kStEnable) || c.st_load == 0) return c.st_val_hold;
    if(c.st_next_cyc <= g.cyc) return 0;
    const uint64_t d = c.st_next_cyc - g.cyc - 1;
    return d > c.st_load ? c.st_load : static_cast<uint32_t>(d);
}

// Event callback for each expiry: it sets COUNTFLAG, pends SysTick only when TICKINT is set and
// moves the next expiry one period (LOAD + 1 cycles) on. With LOAD 999 the expiries fall 1000
// cycles apart.
void systick_fire(void*) {
    Cpu& c = cpu();
    c.st_event = 0;
    c.st_countflag = true;
    if(c.st_ctrl & kStTickInt) cpu_set_pending_raw(SIM_EXC_SYSTICK);
    const uint64_t period = static_cast<uint64_t>(c.st_load) + 1u;
    c.st_next_cyc += period;
    // Example: next 2000 after the add, period 1000, g.cyc 3500 gives (1500 / 1000 + 1) * 1000 =
    // 2000 more, so the next expiry is 4000, and the skipped ones raise a single pend.
    if(c.st_next_cyc <= g.cyc) { // fell behind: missed expiries collapse, as on the chip
        c.st_next_cyc += ((g.cyc - c.st_next_cyc) / period + 1u) * period;
    }
    cpu_systick_reschedule();
}

// Stopping freezes the current VAL in st_val_hold; starting again counts down from that held
// value, or from a full period when it is 0. Example: stopped at VAL 250, the first expiry after
// re-enabling comes 250 cycles later.
void systick_write_ctrl(uint32_t v) {
    Cpu& c = cpu();
    const bool was = c.st_ctrl & kStEnable;
    const bool now = v & kStEnable;
    if(was && !now) c.st_val_hold = systick_val();
    c.st_ctrl = v & kStCtrlMask;
    if(!was && now) {
        c.st_next_cyc = g.cyc + (c.st_val_hold ? c.st_val_hold : static_cast<uint64_t>(c.st_load) + 1u);
    }
    cpu_systick_reschedule();
}

// Only the low 24 bits are kept. A running timer with LOAD 0 had no event, so a new nonzero load
// starts it with a full period; otherwise the current countdown runs on and the new load applies
// from the next reload in systick_fire.
void systick_write_load(uint32_t v) {
    Cpu& c = cpu();
    const bool idle = c.st_load == 0;
    c.st_load = v & 0x00FFFFFFu;
    if(idle && (c.st_ctrl & kStEnable)) {
        c.st_next_cyc = g.cyc + static_cast<uint64_t>(c.st_load) + 1u;
        cpu_systick_reschedule();
    }
}

// Any write clears VAL and COUNTFLAG whatever the value; a running timer restarts a full period
// from now.
void systick_write_val() {
    Cpu& c = cpu();
    c.st_countflag = false;
    c.st_val_hold = 0;
    if(c.st_ctrl & kStEnable) {
        c.st_next_cyc = g.cyc + static_cast<uint64_t>(c.st_load) + 1u;
        cpu_systick_reschedule();
    }
}

// ---- DWT -------------------------------------------------------------------

void dwt_write_ctrl(uint32_t v) {
    // While enabled, CYCCNT is g.cyc minus cyc_base; stopping saves the count in cyccnt_hold and
    // starting rebases so counting resumes from it. The top four control bits keep their current
    // value whatever is written.
    Cpu& c = cpu();
    const bool was = c.dwt_ctrl & kCyccntEna;
    const bool now = v & kCyccntEna;
    if(was && !now) c.cyccnt_hold = static_cast<uint32_t>(g.cyc - c.cyc_base);
    if(!was && now) c.cyc_base = g.cyc - c.cyccnt_hold;
    c.dwt_ctrl = (c.dwt_ctrl & 0xF0000000u) | (v & 0x0FFFFFFFu);
}

// While running, rebasing makes the counter read v at this cycle and count on from there; while
// stopped, the value waits in cyccnt_hold.
void dwt_write_cyccnt(uint32_t v) {
    Cpu& c = cpu();
    if(c.dwt_ctrl & kCyccntEna) c.cyc_base = g.cyc - v;
    else c.cyccnt_hold = v;
}

// ---- register map ------------------------------------------------------------

uint32_t icsr_read() {
    // ICSR is rebuilt from the model on each read: the active exception in the low 9 bits,
    // RETTOBASE when at most one exception is active, and the best enabled pending exception from
    // bit 12. ISRPENDING is set for any pending external line (exception 16 up), enabled or not.
    Cpu& c = cpu();
    uint32_t v = sim_cpu_get_ipsr() & 0x1FFu;
    if(c.active_depth <= 1) v |= kIcsrRetToBase;
    const int best = cpu_best_pending();
    if(best > 0) v |= static_cast<uint32_t>(best) << 12;
    if((c.pend[0] >> 16) || c.pend[1] || c.pend[2]) v |= kIcsrIsrPending;
    if(bit_get(c.pend, SIM_EXC_SYSTICK)) v |= kIcsrPendStSet;
    if(bit_get(c.pend, SIM_EXC_PENDSV)) v |= kIcsrPendSvSet;
    if(bit_get(c.pend, SIM_EXC_NMI)) v |= kIcsrNmiPendSet;
    return v;
}

// Set bits pend through cpu_set_pending_raw, which flags an interrupt check; clear bits only drop
// the pending bit.
void icsr_write(uint32_t v) {
    if(v & kIcsrNmiPendSet) cpu_set_pending_raw(SIM_EXC_NMI);
    if(v & kIcsrPendSvSet) cpu_set_pending_raw(SIM_EXC_PENDSV);
    if(v & kIcsrPendSvClr) bit_clr(cpu().pend, SIM_EXC_PENDSV);
    if(v & kIcsrPendStSet) cpu_set_pending_raw(SIM_EXC_SYSTICK);
    if(v & kIcsrPendStClr) bit_clr(cpu().pend, SIM_EXC_SYSTICK);
}

// Bits of 32 external lines starting at line 32 * n, from an exception bitmap.
uint32_t line_word(const uint64_t* w, uint32_t n) {
    uint32_t v = 0;
    for(uint32_t i = 0; i < 32; ++i) {
        const uint32_t e = 16u + 32u * n + i;
        if(e < SIM_CPU_NUM_EXC && bit_get(w, e)) v |= 1u << i;
    }
    return v;
}

// Byte-wide priority registers: one NVIC byte per external line, and the system handler bytes from
// exception 4 up to 15 (12 bytes from the base). Any other address sets *ok to false.
uint8_t byte_read(uint32_t addr, bool* ok) {
    *ok = true;
    if(addr >= 0xE000E400u && addr < 0xE000E400u + SIM_CPU_NUM_IRQ) {
        return static_cast<uint8_t>(cpu().prio[16u + (addr - 0xE000E400u)]);
    }
    if(addr >= 0xE000ED18u && addr < 0xE000ED24u) {
        const uint32_t e = 4u + (addr - 0xE000ED18u);
        return exists(e) ? static_cast<uint8_t>(cpu().prio[e]) : 0;
    }
    *ok = false;
    return 0;
}

// Writes go through sim_cpu_set_priority, which drops non-configurable exceptions and keeps the
// top six bits. A reserved system slot still counts as handled, so the write is swallowed rather
// than passed to the word registers.
bool byte_write(uint32_t addr, uint8_t v) {
    if(addr >= 0xE000E400u && addr < 0xE000E400u + SIM_CPU_NUM_IRQ) {
        sim_cpu_set_priority(16u + (addr - 0xE000E400u), v);
        return true;
    }
    if(addr >= 0xE000ED18u && addr < 0xE000ED24u) {
        const uint32_t e = 4u + (addr - 0xE000ED18u);
        if(exists(e)) sim_cpu_set_priority(e, v);
        return true;
    }
    return false;
}

uint32_t reg_read_raw(uint32_t addr) {
    Cpu& c = cpu();
    bool ok = false;
    // A word read in the priority area is assembled from four byte reads, lowest address in the
    // low byte; a byte past the area reads 0.
    if(byte_read(addr, &ok), ok) {
        uint32_t v = 0;
        for(uint32_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte_read(addr + i, &ok)) << (8 * i);
        return v;
    }
    // The set and clear views of the enable and pending registers read the same bitmap, so both
    // show the current state.
    if(addr >= 0xE000E100u && addr < 0xE000E120u) return line_word(c.en, (addr - 0xE000E100u) / 4);
    if(addr >= 0xE000E180u && addr < 0xE000E1A0u) return line_word(c.en, (addr - 0xE000E180u) / 4);
    if(addr >= 0xE000E200u && addr < 0xE000E220u) return line_word(c.pend, (addr - 0xE000E200u) / 4);
    if(addr >= 0xE000E280u && addr < 0xE000E2A0u) return line_word(c.pend, (addr - 0xE000E280u) / 4);
    if(addr >= 0xE000E300u && addr < 0xE000E320u) return line_word(c.act, (addr - 0xE000E300u) / 4);
    switch(addr) {
    // Reading SysTick control returns COUNTFLAG in bit 16 and clears it, so a second read without
    // an expiry in between sees it clear.
    case 0xE000E010u: {
        uint32_t v = c.st_ctrl | (c.st_countflag ? (1u << 16) : 0u);
        c.st_countflag = false;
        return v;
    }
    case 0xE000E014u: return c.st_load;
    case 0xE000E018u: return systick_val();
    case 0xE000E01Cu: return 0x80000000u; // no reference clock
    case 0xE000ED00u: return 0x410FC241u;
    case 0xE000ED04u: return icsr_read();
    case 0xE000ED08u: return c.vtor;
    // The read value carries the priority grouping in bits 8 to 10.
    case 0xE000ED0Cu: return 0xFA050000u | (c.prigroup << 8);
    case 0xE000ED10u: return c.scr;
    case 0xE000ED14u: return c.ccr;
    case 0xE000ED24u: return c.shcsr;
    case 0xE000ED28u: return c.cfsr;
    case 0xE000ED2Cu: return c.hfsr;
    case 0xE000ED30u: return c.dfsr;
    case 0xE000ED34u: return c.mmfar;
    case 0xE000ED38u: return c.bfar;
    case 0xE000ED3Cu: return c.afsr;
    case 0xE000ED88u: return c.cpacr;
    case 0xE000EDF0u: return c.dhcsr;
    case 0xE000EDFCu: return c.demcr;
    case 0xE0001000u: return c.dwt_ctrl;
    case 0xE0001004u: return cpu_cyccnt_raw();
    default: return 0;
    }
}

// The controller samples an asserted level line again as soon as it is
// neither pending nor active: clearing its pending state does not stick.
void repend_if_asserted(uint32_t e) {
    Cpu& c = cpu();
    if(bit_get(c.level, e) && !bit_get(c.act, e)) bit_set(c.pend, e);
}

void set_lines(uint32_t word, uint32_t v, bool enable_reg, bool set) {
    for(uint32_t i = 0; i < 32; ++i) {
        if(!(v & (1u << i))) continue;
        const uint32_t e = 16u + 32u * word + i;
        if(e >= SIM_CPU_NUM_EXC) break;
        uint64_t* w = enable_reg ? cpu().en : cpu().pend;
        if(set) bit_set(w, e);
        else bit_clr(w, e);
        if(!enable_reg && !set) repend_if_asserted(e);
    }
    flag_irq_check();
}

// Word writes: the priority area is split into byte writes, and the four line register ranges set
// or clear enable and pending bits. The active range and unknown addresses are ignored.
void reg_write_raw(uint32_t addr, uint32_t v) {
    Cpu& c = cpu();
    bool ok = false;
    if(byte_read(addr, &ok), ok) {
        for(uint32_t i = 0; i < 4; ++i) byte_write(addr + i, static_cast<uint8_t>(v >> (8 * i)));
        return;
    }
    if(addr >= 0xE000E100u && addr < 0xE000E120u) return set_lines((addr - 0xE000E100u) / 4, v, true, true);
    if(addr >= 0xE000E180u && addr < 0xE000E1A0u) return set_lines((addr - 0xE000E180u) / 4, v, true, false);
    if(addr >= 0xE000E200u && addr < 0xE000E220u) return set_lines((addr - 0xE000E200u) / 4, v, false, true);
    if(addr >= 0xE000E280u && addr < 0xE000E2A0u) return set_lines((addr - 0xE000E280u) / 4, v, false, false);
    switch(addr) {
    case 0xE000E010u: systick_write_ctrl(v); break;
    case 0xE000E014u: systick_write_load(v); break;
    case 0xE000E018u: systick_write_val(); break;
    case 0xE000ED04u: icsr_write(v); break;
    // Vector table offset keeps bits 7 and up; the low bits always read back as 0.
    case 0xE000ED08u: c.vtor = v & 0xFFFFFF80u; break;
    case 0xE000ED0Cu:
        // The write takes effect only with the key in the upper half-word; with any other key the
        // whole write is ignored, the reset request included.
        if((v >> 16) == 0x05FAu) {
            c.prigroup = (v >> 8) & 7u;
            flag_irq_check();
            if(v & (1u << 2)) {
                std::fprintf(stderr, "sim: system reset requested; the core halts\n");
                sim_halt();
            }
        }
        break;
    case 0xE000ED10u: c.scr = v; break;
    case 0xE000ED14u: c.ccr = v; break;
    case 0xE000ED24u: c.shcsr = v; break;
    case 0xE000ED28u: c.cfsr &= ~v; break; // write one to clear
    case 0xE000ED2Cu: c.hfsr &= ~v; break;
    case 0xE000ED30u: c.dfsr &= ~v; break;
    case 0xE000ED34u: c.mmfar = v; break;
    case 0xE000ED38u: c.bfar = v; break;
    case 0xE000ED3Cu: c.afsr = v; break;
    case 0xE000ED88u: c.cpacr = v; break;
    case 0xE000EDF0u: break; // the debugger owns C_DEBUGEN
    case 0xE000EDFCu: c.demcr = v; break;
    case 0xE0001000u: dwt_write_ctrl(v); break;
    case 0xE0001004u: dwt_write_cyccnt(v); break;
    case 0xE000EF00u:
        // The low nine bits pick an external line; a line number outside the table is ignored.
        if((v & 0x1FFu) < SIM_CPU_NUM_IRQ) cpu_set_pending_raw(16u + (v & 0x1FFu));
        break;
    default: break;
    }
}

// True while a simulated context other than the harness's host context is running.
bool in_core() { return g.running != nullptr && g.running != &g.host; }

// The harness's own thread cannot be stopped and resumed: a halt there (a
// crash in code a test body called between runs) ends the process.
[[noreturn]] void halt_outside_core(const char* what) {
    // Marks the run dead with reason Halted, then prints the console captured so far before the
    // fatal exit.
    g.dead = true;
    g.dead_reason = sim::Stop::Halted;
    std::fflush(stdout);
    std::fprintf(stderr, "sim: %s on the harness thread, outside a run: the core halted there for good\n"
                         "sim: console so far:\n%s\n", what, g.console.c_str());
    std::fflush(stderr);
    sim_fatal();
}

// SysTick can end a WFI taken under PRIMASK only if it is running, interrupts, has a nonzero
// reload and its group priority beats the execution priority computed without PRIMASK.
bool systick_can_wake() {
    const Cpu& c = cpu();
    return (c.st_ctrl & kStEnable) && (c.st_ctrl & kStTickInt) && c.st_load != 0 &&
           group_of(c.prio[SIM_EXC_SYSTICK]) < cpu_exec_priority(true);
}

} // namespace

// Rebuilds the whole core state, then enables every system exception; enable bits of external
// lines can change only through the NVIC registers and sim_cpu_set_enabled. NMI at -2 and
// HardFault at -1 outrank every configurable priority, which is 0 to 252 after masking.
void cpu_reset() {
    g.cpu = Cpu{};
    for(uint32_t e : {SIM_EXC_NMI, SIM_EXC_HARDFAULT, SIM_EXC_MEMMANAGE, SIM_EXC_BUSFAULT, SIM_EXC_USAGE,
                      SIM_EXC_SVCALL, SIM_EXC_DEBUGMON, SIM_EXC_PENDSV, SIM_EXC_SYSTICK}) {
        bit_set(g.cpu.en, e);
    }
    g.cpu.prio[SIM_EXC_NMI] = -2;
    g.cpu.prio[SIM_EXC_HARDFAULT] = -1;
}

uint32_t cpu_cyccnt_raw() {
    const Cpu& c = cpu();
    // The 64-bit difference is truncated, so CYCCNT wraps at 2^32 like the hardware counter.
    return (c.dwt_ctrl & kCyccntEna) ? static_cast<uint32_t>(g.cyc - c.cyc_base) : c.cyccnt_hold;
}

// 256 stands for thread mode with no masks, less urgent than any 8-bit priority. The innermost
// active group, then BASEPRI's group when lower, can only make it more urgent; PRIMASK pulls it to
// 0 unless ignored, which still admits NMI and HardFault. Example: a 0x40 handler active with
// BASEPRI 0x20 gives 0x20.
int32_t cpu_exec_priority(bool ignore_primask) {
    const Cpu& c = cpu();
    int32_t p = 256;
    if(c.active_depth) p = c.active_prio[c.active_depth - 1];
    if(c.basepri) {
        const int32_t b = group_of(static_cast<int16_t>(c.basepri));
        if(b < p) p = b;
    }
    if(c.primask && !ignore_primask && p > 0) p = 0;
    return p;
}

// Picks the pending and enabled exception with the lowest full priority value, subpriority
// included; ties go to the lowest exception number because only a strictly lower value replaces
// best. Returns -1 when none is both pending and enabled.
int cpu_best_pending() {
    const Cpu& c = cpu();
    int best = -1;
    int16_t best_prio = 0x7FFF;
    for(uint32_t w = 0; w < 3; ++w) {
        uint64_t bits = c.pend[w] & c.en[w];
        while(bits) {
            const uint32_t e = w * 64u + static_cast<uint32_t>(__builtin_ctzll(bits));
            bits &= bits - 1;
            if(c.prio[e] < best_prio) {
                best_prio = c.prio[e];
                best = static_cast<int>(e);
            }
        }
    }
    return best;
}

// Takes exceptions one after another while the best pending one's group is strictly more urgent
// than the execution priority; an equal group waits. The check flag is cleared only once nothing
// more can be taken.
void take_interrupts() {
    for(;;) {
        const int e = cpu_best_pending();
        if(e < 0 || group_of(cpu().prio[e]) >= cpu_exec_priority(false)) {
            g.irq_check = false;
            recompute_attention();
            return;
        }
        take(static_cast<uint32_t>(e));
        // A line that keeps asking starves the threads, but time goes on:
        // a run with a limit still ends.
        if(g.cyc >= g.stop_cyc) yield_to_host(sim::Stop::Time);
    }
}

// Returns from PendSV here when it is the innermost active exception; any other innermost
// exception is left on the stack.
void cpu_exception_return_fresh() {
    Cpu& c = cpu();
    if(c.active_depth > 0 && c.active_exc[c.active_depth - 1] == SIM_EXC_PENDSV) {
        exception_return(SIM_EXC_PENDSV);
    }
}

// Out-of-range and reserved numbers are ignored. A disabled exception still becomes pending and is
// taken once it is enabled, since cpu_best_pending filters on enable.
void cpu_set_pending_raw(uint32_t exc) {
    if(exc >= SIM_CPU_NUM_EXC || !exists(exc)) return;
    bit_set(cpu().pend, exc);
    flag_irq_check();
}

bool cpu_pending_raw(uint32_t exc) { return exc < SIM_CPU_NUM_EXC && bit_get(cpu().pend, exc); }

// Keeps exactly one timer event, at the first nanosecond boundary on or after st_next_cyc; every
// change to the expiry, control or load must call this, or the old event fires at a stale time.
void cpu_systick_reschedule() {
    Cpu& c = cpu();
    if(c.st_event) event_cancel(c.st_event);
    c.st_event = 0;
    if((c.st_ctrl & kStEnable) && c.st_load != 0) {
        c.st_event = event_at(ns_ceil_of(c.st_next_cyc), &systick_fire, nullptr, nullptr);
    }
}

namespace {

// SysTick expiry `k` from the next one, and the cycle at which its event runs.
uint64_t systick_expiry(uint64_t k) {
    // Expiry k counting from the next one, so k = 0 is st_next_cyc; with next 5000 and LOAD 999, k
    // = 2 gives 7000. A k whose product would pass kNever returns kNever instead of overflowing.
    const Cpu& c = cpu();
    const uint64_t period = static_cast<uint64_t>(c.st_load) + 1u;
    if(k >= (kNever - c.st_next_cyc) / period) return kNever;
    return c.st_next_cyc + k * period;
}

uint64_t systick_due(uint64_t k) {
    const uint64_t e = systick_expiry(k);
    // The cycle at which that expiry's event runs, after the same nanosecond rounding
    // cpu_systick_reschedule applies.
    return e == kNever ? kNever : cyc_for(ns_ceil_of(e));
}

// Ticks may be skipped during sleep only when a tick event is scheduled, the timer runs and
// interrupts with a nonzero reload, and no SysTick is already pending.
bool systick_sleepable() {
    const Cpu& c = cpu();
    return c.st_event != 0 && (c.st_ctrl & kStEnable) && (c.st_ctrl & kStTickInt) && c.st_load != 0 &&
           !bit_get(c.pend, SIM_EXC_SYSTICK);
}

} // namespace

// Cycle to sleep until: the next scheduled event when ticks cannot be skipped, before_ns alone
// when ticks is kNever, else the earlier of before_ns and expiry number ticks counted from the
// next one (0-based). Expiries 0 to ticks - 1 are left for cpu_systick_catch_up to count.
uint64_t cpu_systick_sleep_until(uint64_t ticks, uint64_t before_ns) {
    if(!systick_sleepable()) return g.next_event_cyc;
    if(ticks == kNever) return before_ns == kNever ? kNever : cyc_for(before_ns);
    return std::min(systick_due(ticks), cyc_for(before_ns));
}

// Counts the expiries slept through up to cyc, moves the timer past them and sets COUNTFLAG,
// without pending SysTick for them. An expiry counts when its index is below ticks, its event
// cycle is at or before cyc and its nanosecond time is before before_ns. Example: next 1000,
// period 1000, cyc 3500 estimates 3 (1000, 2000, 3000), then passed() refines the estimate.
uint64_t cpu_systick_catch_up(uint64_t cyc, uint64_t ticks, uint64_t before_ns) {
    if(!systick_sleepable() || ticks == 0) return 0;
    Cpu& c = cpu();
    const uint64_t period = static_cast<uint64_t>(c.st_load) + 1u;
    const auto passed = [&](uint64_t k) {
        const uint64_t e = systick_expiry(k);
        return k < ticks && e != kNever && cyc_for(ns_ceil_of(e)) <= cyc && ns_ceil_of(e) < before_ns;
    };
    uint64_t n = cyc >= c.st_next_cyc ? std::min(ticks, (cyc - c.st_next_cyc) / period + 1u) : 0;
    while(n > 0 && !passed(n - 1)) --n;
    while(passed(n)) ++n;
    if(n == 0) return 0;
    c.st_next_cyc += n * period;
    c.st_countflag = true;
    cpu_systick_reschedule();
    return n;
}

// Only the top six bits are kept. Only a looser mask, cleared or moved to a less urgent value, can
// let something new in, so only then is an interrupt check flagged.
uint32_t cpu_set_basepri_raw(uint32_t v) {
    Cpu& c = cpu();
    const uint32_t old = c.basepri;
    c.basepri = v & 0xFCu;
    if(old != 0 && (c.basepri == 0 || c.basepri > old)) flag_irq_check();
    return old;
}

} // namespace simk

using namespace simk;

extern "C" {

void sim_cpu_set_vector(uint32_t exc, sim_vector_fn fn) {
    if(exc >= SIM_CPU_NUM_EXC) return;
    // Installing a plain vector drops any context vector for the same exception.
    g.cpu.vec[exc] = Vector{fn, nullptr, nullptr};
}

void sim_cpu_set_vector_ctx(uint32_t exc, void (*fn)(void*), void* ctx) {
    if(exc >= SIM_CPU_NUM_EXC) return;
    g.cpu.vec[exc] = Vector{nullptr, fn, ctx};
}

uint32_t sim_cpu_get_primask(void) { return g.cpu.primask; }

// Only bit 0 is kept; masked_wfi counts WFIs issued under PRIMASK, and clearing PRIMASK resets
// that count and flags an interrupt check.
void sim_cpu_set_primask(uint32_t value) {
    const uint32_t old = g.cpu.primask;
    g.cpu.primask = value & 1u;
    if(old && !g.cpu.primask) {
        g.cpu.masked_wfi = 0;
        flag_irq_check();
        point();
    }
}

uint32_t sim_cpu_get_basepri(void) { return g.cpu.basepri; }

void sim_cpu_set_basepri(uint32_t value) {
    const uint32_t old = cpu_set_basepri_raw(value);
    if(old != 0 && (g.cpu.basepri == 0 || g.cpu.basepri > old)) point();
}

// Only tightens the mask: a nonzero value applies when no mask is set or it is more urgent.
// Example: with 0x40 set, raising to 0x80 keeps 0x40 and raising to 0x20 sets 0x20. Returns the
// old value for restoring through sim_cpu_set_basepri.
uint32_t sim_cpu_raise_basepri(uint32_t value) {
    Cpu& c = g.cpu;
    const uint32_t old = c.basepri;
    const uint32_t v = value & 0xFCu;
    if(v != 0 && (c.basepri == 0 || v < c.basepri)) c.basepri = v;
    return old;
}

uint32_t sim_cpu_get_ipsr(void) {
    const Cpu& c = g.cpu;
    // 0 means thread mode; otherwise the innermost active exception number.
    return c.active_depth ? c.active_exc[c.active_depth - 1] : 0u;
}

int32_t sim_cpu_execution_priority(void) { return cpu_exec_priority(false); }

void sim_cpu_set_priority(uint32_t exc, uint8_t prio_byte) {
    if(!configurable(exc)) return;
    // Only the top six bits are kept, so 0x47 is stored and read back as 0x44.
    g.cpu.prio[exc] = static_cast<int16_t>(prio_byte & 0xFCu);
    flag_irq_check();
    point();
}

uint8_t sim_cpu_get_priority(uint32_t exc) {
    if(!configurable(exc)) return 0;
    return static_cast<uint8_t>(g.cpu.prio[exc]);
}

void sim_cpu_set_enabled(uint32_t exc, bool enabled) {
    // Only external lines can be disabled; system exceptions stay enabled from cpu_reset.
    if(exc < 16 || exc >= SIM_CPU_NUM_EXC) return;
    if(enabled) bit_set(g.cpu.en, exc);
    else bit_clr(g.cpu.en, exc);
    flag_irq_check();
    point();
}

bool sim_cpu_get_enabled(uint32_t exc) { return exc < SIM_CPU_NUM_EXC && bit_get(g.cpu.en, exc); }

void sim_cpu_set_pending(uint32_t exc) {
    cpu_set_pending_raw(exc);
    point();
}

void sim_cpu_clear_pending(uint32_t exc) {
    if(exc < SIM_CPU_NUM_EXC) {
        bit_clr(g.cpu.pend, exc);
        repend_if_asserted(exc);
    }
    point();
}

bool sim_cpu_get_pending(uint32_t exc) { return cpu_pending_raw(exc); }

bool sim_cpu_get_active(uint32_t exc) { return exc < SIM_CPU_NUM_EXC && bit_get(g.cpu.act, exc); }

void sim_cpu_set_priority_grouping(uint32_t group) {
    g.cpu.prigroup = group & 7u;
    flag_irq_check();
}

uint32_t sim_cpu_get_priority_grouping(void) { return g.cpu.prigroup; }

void sim_cpu_raise_irq(uint32_t line) {
    if(line < SIM_CPU_NUM_IRQ) cpu_set_pending_raw(16u + line);
}

// Deasserting only drops the level, so a request already pending stays pending. Asserting pends
// the line unless it is active; exception_return pends it again if the level is still up at
// return.
void sim_cpu_set_irq_level(uint32_t line, bool asserted) {
    if(line >= SIM_CPU_NUM_IRQ) return;
    const uint32_t e = 16u + line;
    if(!asserted) {
        bit_clr(g.cpu.level, e);
        return;
    }
    bit_set(g.cpu.level, e);
    if(!bit_get(g.cpu.act, e)) cpu_set_pending_raw(e);
}

bool sim_cpu_get_irq_level(uint32_t line) {
    return line < SIM_CPU_NUM_IRQ && bit_get(g.cpu.level, 16u + line);
}

bool sim_cpu_is_core_reg(uint32_t addr) {
    // The whole system control space and DWT windows count as core registers, including addresses
    // that read 0 and ignore writes.
    return (addr >= 0xE000E000u && addr < 0xE000F000u) || (addr >= 0xE0001000u && addr < 0xE0002000u);
}

uint32_t sim_cpu_reg_read(uint32_t addr) {
    point();
    return reg_read_raw(addr);
}

void sim_cpu_reg_write(uint32_t addr, uint32_t value) {
    reg_write_raw(addr, value);
    point();
}

uint8_t sim_cpu_reg_read8(uint32_t addr) {
    point();
    bool ok = false;
    const uint8_t b = byte_read(addr, &ok);
    if(ok) return b;
    // Other bytes come from the aligned word, with its side effects: 0xE000E012 reads the SysTick
    // control word shifted right by 16 and clears COUNTFLAG.
    return static_cast<uint8_t>(reg_read_raw(addr & ~3u) >> (8 * (addr & 3u)));
}

void sim_cpu_reg_write8(uint32_t addr, uint8_t value) {
    // Outside the priority area a byte becomes a word write with the other bytes zero; set and
    // clear registers ignore zero bits, but plain registers take the zero bytes too.
    if(!byte_write(addr, value)) reg_write_raw(addr & ~3u, static_cast<uint32_t>(value) << (8 * (addr & 3u)));
    point();
}

uint32_t sim_cpu_cyccnt(void) {
    point();
    return cpu_cyccnt_raw();
}

void sim_cpu_point(void) { point(); }

uint64_t sim_cpu_points(void) { return g.points; }

void sim_cpu_wait_for_event(void) {
    // Outside a run, or with points turned off, waiting is skipped and time does not advance.
    if(!in_core() || g.points_off) return;
    idle_advance();
}

void sim_cpu_spend(uint32_t cycles) { point_cycles(cycles); }

void sim_cpu_wfi(void) {
    if(!in_core()) halt_outside_core("__WFI");
    point();
    Cpu& c = g.cpu;
    // A second WFI issued under PRIMASK halts the core.
    if(c.primask && ++c.masked_wfi >= 2) sim_halt(); // the halt loop: nothing will ever be taken
    const uint64_t taken_before = c.taken;
    for(;;) {
        const int e = cpu_best_pending();
        // Wakes when a pending exception beats the execution priority computed without PRIMASK;
        // with PRIMASK set it is left pending and WFI just returns.
        if(e >= 0 && group_of(c.prio[e]) < cpu_exec_priority(true)) {
            if(!c.primask) take_interrupts();
            return;
        }
        // Masked, with nothing but a tick that cannot wake it: asleep for good.
        if(c.primask && !systick_can_wake() && !events_other_than(c.st_event)) sim_halt();
        idle_advance();
        // Returns once any exception has been taken while idling, even one other than the one
        // found pending.
        if(c.taken != taken_before) return;
    }
}

void sim_cpu_bkpt(void) {
    if(!in_core()) halt_outside_core("__BKPT");
    point();
    sim_halt();
}

void sim_halt(void) {
    if(g.mode == Mode::Device) {
        std::fflush(stdout);
        // Device mode ends the process with status 3 after flushing stdout.
        _exit(3);
    }
    if(!in_core()) halt_outside_core("sim_halt");
    yield_dead(sim::Stop::Halted);
}

void sim_cpu_set_debugger_attached(bool attached) {
    // Bit 0 of DHCSR reports the debugger as attached; nothing else writes it, since register
    // writes to DHCSR are ignored.
    if(attached) g.cpu.dhcsr |= 1u;
    else g.cpu.dhcsr &= ~1u;
}

} // extern "C"
