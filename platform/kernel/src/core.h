// Internal state of the simulated core: time, event queue, fibers, CPU
// registers. One instance, touched only by the core's host thread (the
// inbox and the watchdog use atomics).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_cpu.h"
#include "sim_harness.h"
#include "sim_time.h"

struct tskTaskControlBlock;

namespace simk {

constexpr uint64_t kNever = ~0ull;

// ---- fibers -------------------------------------------------------------

struct Fiber {
    void* sp = nullptr;            // saved stack pointer while switched out
    uint8_t* map_base = nullptr;   // mapping, guard page first
    size_t map_size = 0;
    uint8_t* stack_lo = nullptr;   // usable stack [stack_lo, stack_hi)
    uint8_t* stack_hi = nullptr;
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
    int saved_errno = 0;
    bool is_host = false;
    bool dying = false;            // never resumed again
    void* asan_fake = nullptr;
    const void* asan_bottom = nullptr;
    size_t asan_size = 0;
    Fiber* live_prev = nullptr;    // list of fibers in use
    Fiber* live_next = nullptr;
    Fiber* pool_next = nullptr;    // free pool
#if !defined(__x86_64__)
    void* uctx = nullptr;          // ucontext_t fallback
#endif
};

// Creates a fiber that runs entry(arg) on a fresh host stack. The entry
// must never return.
Fiber* fiber_create(void (*entry)(void*), void* arg);
// Returns the fiber's stack to the pool; it must not be running.
void fiber_release(Fiber* f);
// Switches from the running fiber to `to`.
void fiber_switch_to(Fiber* to);
// Bytes of the fiber's host stack ever used (pattern scan).
size_t fiber_stack_used(const Fiber* f);
size_t fiber_stack_size();
// Releases every fiber in use except the host's (reset).
void fiber_release_all();

// ---- events -------------------------------------------------------------

struct Event {
    uint64_t t_ns;
    uint64_t seq;
    void (*fn)(void*);
    void* ctx;
    std::function<void()>* owned; // for the std::function form
};

// ---- CPU ----------------------------------------------------------------

struct Vector {
    sim_vector_fn plain = nullptr;
    void (*with_ctx)(void*) = nullptr;
    void* ctx = nullptr;
};

struct Cpu {
    uint32_t primask = 0;
    uint32_t basepri = 0;
    uint32_t prigroup = 0;
    int16_t prio[SIM_CPU_NUM_EXC] = {};
    uint64_t pend[3] = {};
    uint64_t en[3] = {};
    uint64_t act[3] = {};
    uint64_t level[3] = {};    // lines whose peripheral asserts its request
    uint16_t active_exc[SIM_CPU_NUM_EXC] = {};
    int16_t active_prio[SIM_CPU_NUM_EXC] = {};
    uint32_t active_depth = 0;
    uint32_t masked_wfi = 0;
    uint64_t taken = 0;        // exceptions taken so far
    // SysTick
    uint32_t st_ctrl = 0;      // ENABLE | TICKINT | CLKSOURCE
    bool st_countflag = false;
    uint32_t st_load = 0;
    uint32_t st_val_hold = 0;  // VAL while stopped
    uint64_t st_next_cyc = 0;  // next expiry while running
    sim_event_id st_event = 0;
    // DWT and debug
    uint32_t dwt_ctrl = 0x40000000u; // four comparators, counter off
    uint64_t cyc_base = 0;           // CYCCNT = cyc - cyc_base while on
    uint32_t cyccnt_hold = 0;
    uint32_t demcr = 0;
    uint32_t dhcsr = 0;
    // SCB storage
    uint32_t vtor = 0, scr = 0, ccr = 0x200u, shcsr = 0, cfsr = 0, hfsr = 0, dfsr = 0,
             mmfar = 0, bfar = 0, afsr = 0, cpacr = 0;
    Vector vec[SIM_CPU_NUM_EXC];
};

// ---- the core -----------------------------------------------------------

enum class Mode : uint8_t { Harness, Device };

struct Core {
    // Time: cycles are the master count; ns derive from the anchor.
    uint64_t cyc = 0;
    uint64_t anchor_cyc = 0;
    uint64_t anchor_ns = 0;
    uint32_t hz = 180000000u;
    uint64_t attention_cyc = 0;   // slow path once cyc reaches it
    uint64_t next_event_cyc = kNever;
    uint64_t stop_cyc = kNever;
    uint64_t stop_ns = kNever;
    bool irq_check = false;
    bool points_off = true;       // in host or model context
    uint64_t points = 0;
    uint32_t rt_counter = 0;

    std::vector<Event> events;    // min-heap on (t_ns, seq)
    std::vector<uint64_t> cancelled; // sorted seq numbers of cancelled events
    uint64_t event_seq = 0;

    Cpu cpu;

    Mode mode = Mode::Harness;
    bool realtime = false;
    bool tickless = false;        // the idle core sleeps through empty ticks
    bool echo = false;
    std::string console;

    // Run control.
    Fiber host;                   // the harness's own context
    Fiber* running = nullptr;     // fiber executing core code
    Fiber* resume = nullptr;      // where the next run continues
    Fiber* switch_from = nullptr;
    Fiber* zombie = nullptr;      // dying fiber to reclaim after a switch
    bool booted = false;
    bool dead = false;            // halted or main returned
    sim::Stop dead_reason = sim::Stop::NotBooted;
    sim::Stop last_stop = sim::Stop::Time;
    const std::function<bool()>* predicate = nullptr;
    std::function<void()> main_fn;

    bool tracing = false;
    std::vector<sim::TraceEntry> trace;

    // Real time.
    int64_t wall_origin_ns = 0;   // steady clock at sim time wall_sim_origin
    uint64_t wall_sim_origin = 0;
};

extern Core g;
extern std::atomic<bool> inbox_flag;
extern std::atomic<uint64_t> points_pub;
extern std::atomic<const char*> current_name;
extern std::atomic<bool> wd_active;

// Time.
uint64_t ns_of(uint64_t cyc);
uint64_t ns_ceil_of(uint64_t cyc);
uint64_t cyc_for(uint64_t t_ns);
inline uint64_t now_ns() { return ns_of(g.cyc); }
void reanchor();
void recompute_next_event();
void recompute_attention();
sim_event_id event_at(uint64_t t_ns, void (*fn)(void*), void* ctx, std::function<void()>* owned);
bool event_cancel(sim_event_id id);
// True when an event other than `id` (and not cancelled) is pending.
bool events_other_than(sim_event_id id);
void events_clear();

void point_slow();
void take_interrupts();
void idle_step();
// Advances time to the next event (or the run's stop), as an idle core.
void idle_advance();
[[noreturn]] void yield_dead(sim::Stop why);
void yield_to_host(sim::Stop why);
void drain_inbox();
void inbox_clear();
void realtime_throttle();
int64_t wall_now_ns();
uint64_t wall_sim_now();

// A scheduling point: spends cycles, then does whatever is due.
inline void point_cycles(uint32_t cycles) {
    if(g.points_off) return;
    g.cyc += cycles;
    points_pub.store(++g.points, std::memory_order_relaxed);
    if(g.cyc >= g.attention_cyc || inbox_flag.load(std::memory_order_relaxed) ||
       SystemCoreClock != g.hz) {
        point_slow();
    }
}
inline void point() { point_cycles(SIM_CPU_POINT_CYCLES); }

inline void flag_irq_check() {
    g.irq_check = true;
    g.attention_cyc = 0;
}

// Runs `fn` with scheduling points off (model and harness callbacks).
template <typename F>
inline void in_model_context(F&& fn) {
    const bool saved = g.points_off;
    g.points_off = true;
    fn();
    g.points_off = saved;
}

// CPU internals used by the kernel.
void cpu_reset();
uint32_t cpu_cyccnt_raw();
int32_t cpu_exec_priority(bool ignore_primask);
int cpu_best_pending();
void cpu_exception_return_fresh(); // a new fiber leaves the PendSV that started it
void cpu_set_pending_raw(uint32_t exc);
bool cpu_pending_raw(uint32_t exc);
void cpu_systick_reschedule();
uint32_t cpu_set_basepri_raw(uint32_t v); // returns the previous value
void trace_push(sim::TraceKind kind, uint16_t exc, const char* task);

// Kernel hooks for the core.
void kernel_reset();
void kernel_set_tick(uint64_t ticks);
const char* kernel_current_name();
// Ticks from now in which the tick has nothing to do while the idle task
// runs (kNever: none ever, until something else happens); 0 when the next
// one has work or the kernel cannot tell.
uint64_t kernel_idle_ticks();
// The count the skipped ticks would have brought it to.
void kernel_step_ticks(uint64_t ticks);
// Lets the idle core sleep through up to `ticks` SysTick expiries that
// come before `before_ns` (the next other event): returns the cycle of the
// first one it may not sleep through (kNever when none is due). The
// expiries slept through are then stepped by cpu_systick_catch_up.
uint64_t cpu_systick_sleep_until(uint64_t ticks, uint64_t before_ns);
// Accounts the expiries up to cycle `cyc` (at most `ticks`, and only those
// before `before_ns`) as passed without being taken; returns how many.
uint64_t cpu_systick_catch_up(uint64_t cyc, uint64_t ticks, uint64_t before_ns);

} // namespace simk
