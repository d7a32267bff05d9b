// The harness: reset, boot, run, interrupts for tests, trace, device mode
// and the watchdog.
#include "sim_fatal.h"
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include "core.h"
#include "sim_harness.h"
#include "sim_reset.h"

namespace simk {

namespace {

std::function<void()> g_irq_handlers[SIM_CPU_NUM_IRQ];

void main_entry(void*) {
    g.main_fn();
    yield_dead(sim::Stop::MainReturned);
}

void irq_dispatch(void* ctx) {
    auto* fn = static_cast<std::function<void()>*>(ctx);
    if(*fn) (*fn)();
}

unsigned watchdog_seconds() {
    const char* v = std::getenv("SIM_WATCHDOG");
    if(!v || !*v) return 20;
    return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

// The core's host thread, whose processor time the watchdog counts (set
// before the watchdog first counts, by the run that makes it active).
std::atomic<clockid_t> g_core_clock{CLOCK_MONOTONIC};

uint64_t core_cpu_ms() {
    timespec t{};
    if(clock_gettime(g_core_clock.load(), &t) != 0) return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// A task stuck without a scheduling point keeps the core's thread busy: the
// limit is its processor time, so a loaded host that merely starves the
// thread does not stop it. A thread stuck without running (a host call that
// never returns) is caught at ten times the limit in wall time.
//
// Two sleepers look: one each quarter second of the core's processor time,
// one each half limit of wall time. An idle core spends almost none, so the
// host is woken at the wall pace only; a busy one is seen as often as ever.
struct Watchdog {
    std::mutex lock;
    unsigned limit_s = 0;
    uint64_t last = ~0ull;      // scheduling points when last seen moving
    clockid_t clock = CLOCK_MONOTONIC;
    uint64_t since_cpu_ms = 0;  // the core's processor time then
    int64_t since_wall_ms = 0;
};

void watchdog_look(Watchdog& w) {
    std::lock_guard<std::mutex> guard(w.lock);
    const uint64_t p = points_pub.load(std::memory_order_relaxed);
    const clockid_t clock = g_core_clock.load();
    const uint64_t cpu = core_cpu_ms();
    const int64_t wall = wall_now_ns() / 1000000;
    if(!wd_active.load(std::memory_order_relaxed) || p != w.last || clock != w.clock) {
        w.last = p;
        w.clock = clock;
        w.since_cpu_ms = cpu;
        w.since_wall_ms = wall;
        return;
    }
    const uint64_t limit_ms = w.limit_s * 1000ull;
    if(cpu - w.since_cpu_ms >= limit_ms || static_cast<uint64_t>(wall - w.since_wall_ms) >= limit_ms * 10u) {
        const char* name = current_name.load(std::memory_order_relaxed);
        std::fprintf(stderr, "sim watchdog: no scheduling point for %u s; current task \"%s\"\n", w.limit_s,
                     name ? name : "?");
        std::fflush(stderr);
        sim_fatal();
    }
}

void watchdog_wall(Watchdog* w) {
    for(;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(w->limit_s * 500ull));
        watchdog_look(*w);
    }
}

void watchdog_cpu(Watchdog* w) {
    for(;;) {
        const clockid_t clock = g_core_clock.load();
        timespec until{};
        if(clock == CLOCK_MONOTONIC || clock_gettime(clock, &until) != 0) {
            // No core thread yet: the wall sleeper looks meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            continue;
        }
        until.tv_nsec += 250000000;
        if(until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        int r;
        while((r = clock_nanosleep(clock, TIMER_ABSTIME, &until, nullptr)) == EINTR) {
        }
        if(r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        watchdog_look(*w);
    }
}

void watchdog_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        const unsigned s = watchdog_seconds();
        if(s == 0) return;
        Watchdog* w = new Watchdog; // looked at until the process is gone
        w->limit_s = s;
        std::thread(watchdog_wall, w).detach();
        std::thread(watchdog_cpu, w).detach();
    });
}

void ensure_init() {
    if(!g.running) sim::reset();
}

sim::RunResult run_core(uint64_t stop_ns, const std::function<bool()>* predicate) {
    ensure_init();
    if(g.running != &g.host) {
        std::fprintf(stderr, "sim: run called from inside the core\n");
        sim_fatal();
    }
    if(!g.booted) return {sim::Stop::NotBooted, now_ns()};
    if(g.dead) return {g.dead_reason, now_ns()};
    if(predicate) {
        bool holds = false;
        in_model_context([&] { holds = (*predicate)(); });
        if(holds) return {sim::Stop::Predicate, now_ns()};
    }
    g.stop_ns = stop_ns;
    g.stop_cyc = cyc_for(stop_ns);
    g.predicate = predicate;
    recompute_attention();
    Fiber* to = g.resume;
    g.resume = nullptr;
    g.points_off = false;
    clockid_t clock;
    if(pthread_getcpuclockid(pthread_self(), &clock) == 0) g_core_clock = clock;
    wd_active.store(true, std::memory_order_relaxed);
    fiber_switch_to(to);
    wd_active.store(false, std::memory_order_relaxed);
    g.points_off = true;
    g.predicate = nullptr;
    g.stop_ns = kNever;
    g.stop_cyc = kNever;
    recompute_attention();
    return {g.dead ? g.dead_reason : g.last_stop, now_ns()};
}

} // namespace

void trace_push(sim::TraceKind kind, uint16_t exc, const char* task) {
    sim::TraceEntry e{};
    e.time_ns = now_ns();
    e.kind = kind;
    e.exc = exc;
    if(task) {
        size_t i = 0;
        for(; task[i] && i < sizeof(e.task) - 1; ++i) e.task[i] = task[i];
        e.task[i] = '\0';
    }
    g.trace.push_back(e);
}

} // namespace simk

using namespace simk;

namespace sim {

void reset() {
    if(g.running && g.running != &g.host) {
        std::fprintf(stderr, "sim: reset called from inside the core\n");
        sim_fatal();
    }
    fiber_release_all();
    events_clear();
    inbox_clear();
    g.host.is_host = true;
    g.running = &g.host;
    g.resume = nullptr;
    g.switch_from = nullptr;
    g.zombie = nullptr;
    g.cyc = 0;
    g.anchor_cyc = 0;
    g.anchor_ns = 0;
    g.hz = 180000000u;
    SystemCoreClock = g.hz;
    g.next_event_cyc = kNever;
    g.stop_cyc = kNever;
    g.stop_ns = kNever;
    g.irq_check = false;
    g.points_off = true;
    g.points = 0;
    g.rt_counter = 0;
    g.event_seq = 0;
    cpu_reset();
    g.mode = Mode::Harness;
    g.realtime = false;
    g.tickless = false;
    const char* echo = std::getenv("SIM_ECHO");
    g.echo = echo && echo[0] == '1';
    g.console.clear();
    g.booted = false;
    g.dead = false;
    g.dead_reason = Stop::NotBooted;
    g.last_stop = Stop::Time;
    g.predicate = nullptr;
    g.main_fn = nullptr;
    g.tracing = false;
    g.trace.clear();
    for(auto& h : g_irq_handlers) h = nullptr;
    recompute_attention();
    kernel_reset();
    // The models outside the kernel reset with the core.
    sim_reset_hooks_run();
}

void boot(std::function<void()> main_fn) {
    ensure_init();
    if(g.booted) {
        std::fprintf(stderr, "sim: boot called twice without reset\n");
        sim_fatal();
    }
    g.main_fn = std::move(main_fn);
    g.resume = fiber_create(&main_entry, nullptr);
    g.booted = true;
    watchdog_start();
}

RunResult run_for(uint64_t duration_ns) {
    ensure_init();
    return run_core(now_ns() + duration_ns, nullptr);
}

RunResult run_until(std::function<bool()> predicate, uint64_t limit_ns) {
    ensure_init();
    return run_core(now_ns() + limit_ns, &predicate);
}

bool is_halted() { return g.dead && g.dead_reason == Stop::Halted; }

uint64_t now_ns() { return simk::now_ns(); }

void set_tick_count(uint64_t ticks) { simk::kernel_set_tick(ticks); }

std::string console_text() { return g.console; }

void console_clear() { g.console.clear(); }

void set_irq_handler(uint32_t line, uint8_t level, std::function<void()> handler) {
    ensure_init();
    if(line >= SIM_CPU_NUM_IRQ) return;
    g_irq_handlers[line] = std::move(handler);
    in_model_context([&] {
        sim_cpu_set_vector_ctx(SIM_EXC_IRQ(line), &irq_dispatch, &g_irq_handlers[line]);
        sim_cpu_set_priority(SIM_EXC_IRQ(line), static_cast<uint8_t>(level << (8u - SIM_CPU_PRIO_BITS)));
        sim_cpu_set_enabled(SIM_EXC_IRQ(line), true);
    });
}

void raise_irq(uint32_t line) {
    if(line < SIM_CPU_NUM_IRQ) sim_cpu_set_pending(SIM_EXC_IRQ(line));
}

void raise_irq(uint32_t line, uint8_t level, std::function<void()> handler) {
    set_irq_handler(line, level, std::move(handler));
    raise_irq(line);
}

void raise_irq_at(uint64_t t_ns, uint32_t line) { (void)sim_event_irq_at(t_ns, line); }

void trace_enable(bool on) {
    ensure_init();
    g.tracing = on;
}

const std::vector<TraceEntry>& trace() { return g.trace; }

std::string trace_text(bool with_ticks) {
    std::string out;
    char line[96];
    for(const TraceEntry& e : g.trace) {
        if(!with_ticks && e.kind != TraceKind::Switch && (e.exc == SIM_EXC_SYSTICK || e.exc == SIM_EXC_PENDSV)) {
            continue;
        }
        switch(e.kind) {
        case TraceKind::Switch:
            std::snprintf(line, sizeof(line), "%llu switch %s\n", static_cast<unsigned long long>(e.time_ns), e.task);
            break;
        case TraceKind::Enter:
            std::snprintf(line, sizeof(line), "%llu enter %u\n", static_cast<unsigned long long>(e.time_ns),
                          static_cast<unsigned>(e.exc));
            break;
        case TraceKind::Exit:
            std::snprintf(line, sizeof(line), "%llu exit %u\n", static_cast<unsigned long long>(e.time_ns),
                          static_cast<unsigned>(e.exc));
            break;
        }
        out += line;
    }
    return out;
}

void set_debugger_attached(bool attached) {
    ensure_init();
    sim_cpu_set_debugger_attached(attached);
}

void set_tickless(bool on) {
    ensure_init();
    g.tickless = on;
}

int device_run(std::function<void()> main_fn, std::function<void()> before_boot) {
    // The core's waits between events a few tens of microseconds apart (a
    // log byte) end on time, not at the host's default slack.
    (void)prctl(PR_SET_TIMERSLACK, 1000ul, 0ul, 0ul, 0ul);
    for(;;) {
        reset();
        g.mode = Mode::Device;
        g.realtime = true;
        g.tickless = true;
        g.wall_origin_ns = wall_now_ns();
        g.wall_sim_origin = 0;
        if(before_boot) before_boot();
        boot(main_fn);
        const RunResult result = run_core(kNever, nullptr);
        std::fflush(stdout);
        if(result.stop != Stop::Reset) return 0;
    }
}

void request_reset() {
    if(g.running == nullptr || g.running == &g.host) {
        std::fprintf(stderr, "sim: reset requested outside the core\n");
        sim_fatal();
    }
    yield_dead(Stop::Reset);
}

} // namespace sim
