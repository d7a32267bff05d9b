// Simulated time, the event queue, scheduling points, the idle step, the
// inbox and the switch between the core and the harness.
#include "sim_fatal.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "core.h"

uint32_t SystemCoreClock = 180000000u;

namespace simk {

Core g;
std::atomic<bool> inbox_flag{false};
std::atomic<uint64_t> points_pub{0};
std::atomic<const char*> current_name{nullptr};
std::atomic<bool> wd_active{false};

namespace {

// Host threads post until the process is gone, also while exit() destroys
// the statics: the inbox is never destroyed.
struct Inbox {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    // 1 while the idle core sleeps on it: a post then wakes it. The core
    // sleeps and wakes with one call each, without the mutex.
    std::atomic<uint32_t> sleeping{0};
};
Inbox& inbox() {
    static Inbox& instance = *new Inbox;
    return instance;
}

bool event_later(const Event& a, const Event& b) {
    return a.t_ns != b.t_ns ? a.t_ns > b.t_ns : a.seq > b.seq;
}

using u128 = unsigned __int128;

// Sleeps while `word` holds `value`, until `deadline_ns` on the monotonic
// clock (kNever: no limit), a wake or a signal.
void futex_sleep(std::atomic<uint32_t>& word, uint32_t value, uint64_t deadline_ns) {
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
    until.tv_nsec = static_cast<long>(deadline_ns % 1000000000u);
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, value,
        deadline_ns == kNever ? nullptr : &until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_one(std::atomic<uint32_t>& word) {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

// ---- time ---------------------------------------------------------------

uint64_t ns_of(uint64_t cyc) {
    return g.anchor_ns + static_cast<uint64_t>(static_cast<u128>(cyc - g.anchor_cyc) * 1000000000u / g.hz);
}

uint64_t ns_ceil_of(uint64_t cyc) {
    const u128 n = static_cast<u128>(cyc - g.anchor_cyc) * 1000000000u;
    return g.anchor_ns + static_cast<uint64_t>((n + g.hz - 1) / g.hz);
}

uint64_t cyc_for(uint64_t t_ns) {
    if(t_ns == kNever) return kNever;
    if(t_ns <= g.anchor_ns) return g.anchor_cyc;
    const u128 n = static_cast<u128>(t_ns - g.anchor_ns) * g.hz;
    const u128 c = (n + 999999999u) / 1000000000u;
    return g.anchor_cyc + static_cast<uint64_t>(c);
}

void reanchor() {
    const uint32_t hz = SystemCoreClock;
    if(hz == 0) { // a stopped clock is not modelled; keep the last one
        SystemCoreClock = g.hz;
        return;
    }
    if(hz == g.hz) return;
    g.anchor_ns = now_ns();
    g.anchor_cyc = g.cyc;
    g.hz = hz;
    g.stop_cyc = cyc_for(g.stop_ns);
    cpu_systick_reschedule();
    recompute_next_event();
}

void recompute_next_event() {
    g.next_event_cyc = g.events.empty() ? kNever : cyc_for(g.events.front().t_ns);
    recompute_attention();
}

void recompute_attention() {
    if(g.irq_check || g.predicate) {
        g.attention_cyc = 0;
    } else {
        g.attention_cyc = std::min(g.next_event_cyc, g.stop_cyc);
    }
}

sim_event_id event_at(uint64_t t_ns, void (*fn)(void*), void* ctx, std::function<void()>* owned) {
    const uint64_t seq = ++g.event_seq;
    g.events.push_back(Event{t_ns, seq, fn, ctx, owned});
    std::push_heap(g.events.begin(), g.events.end(), event_later);
    if(g.events.front().seq == seq) recompute_next_event();
    return seq;
}

bool event_cancel(sim_event_id id) {
    if(id == 0) return false;
    for(const Event& e : g.events) {
        if(e.seq == id) {
            auto it = std::lower_bound(g.cancelled.begin(), g.cancelled.end(), id);
            if(it != g.cancelled.end() && *it == id) return false;
            g.cancelled.insert(it, id);
            return true;
        }
    }
    return false;
}

bool events_other_than(sim_event_id id) {
    for(const Event& e : g.events) {
        if(e.seq == id) continue;
        if(!std::binary_search(g.cancelled.begin(), g.cancelled.end(), e.seq)) return true;
    }
    return false;
}

void events_clear() {
    for(Event& e : g.events) delete e.owned;
    g.events.clear();
    g.cancelled.clear();
}

namespace {

void run_due_events() {
    while(!g.events.empty() && g.cyc >= g.next_event_cyc) {
        std::pop_heap(g.events.begin(), g.events.end(), event_later);
        Event e = g.events.back();
        g.events.pop_back();
        g.next_event_cyc = g.events.empty() ? kNever : cyc_for(g.events.front().t_ns);
        auto it = std::lower_bound(g.cancelled.begin(), g.cancelled.end(), e.seq);
        if(it != g.cancelled.end() && *it == e.seq) {
            g.cancelled.erase(it);
            delete e.owned;
            continue;
        }
        in_model_context([&] {
            if(e.owned) (*e.owned)();
            else e.fn(e.ctx);
        });
        delete e.owned;
    }
}

bool predicate_holds() {
    bool r = false;
    in_model_context([&] { r = (*g.predicate)(); });
    return r;
}

} // namespace

// ---- scheduling points ----------------------------------------------------

void point_slow() {
    if(g.points_off) return;
    if(SystemCoreClock != g.hz) reanchor();
    if(inbox_flag.load(std::memory_order_relaxed)) drain_inbox();
    if(g.cyc >= g.next_event_cyc) run_due_events();
    if(g.cyc >= g.stop_cyc) yield_to_host(sim::Stop::Time);
    if(g.irq_check) take_interrupts();
    if(g.predicate && predicate_holds()) yield_to_host(sim::Stop::Predicate);
    if(g.realtime && (++g.rt_counter & 255u) == 0) realtime_throttle();
    recompute_attention();
}

// Simulated time follows wall time but never rushes to catch up more than
// this: when the host falls behind, the simulation runs slower instead, so
// pending peripheral work is never skipped past (a time-out then fires only
// when the simulated device waited that long).
constexpr uint64_t kMaxLagNs = 20000000;

namespace {

// Where wall time has brought simulated time, lag aside.
uint64_t wall_sim_target() {
    const int64_t since = wall_now_ns() - g.wall_origin_ns;
    return g.wall_sim_origin + static_cast<uint64_t>(std::max<int64_t>(0, since));
}

// A sleep costs two switches and ends some microseconds late: an event
// this near (the next byte on a fast link) is waited for awake, or the link
// would idle between its bytes.
constexpr uint64_t kWaitAwakeNs = 20000;

void wait_near(uint64_t target_ns) {
    if(target_ns == kNever) return;
    for(uint64_t wall = wall_sim_target(); wall < target_ns && target_ns - wall <= kWaitAwakeNs;
        wall = wall_sim_target()) {
        if(inbox_flag.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
    }
}

} // namespace

uint64_t wall_sim_now() {
    const uint64_t target = wall_sim_target();
    const uint64_t now = now_ns();
    if(target <= now + kMaxLagNs) return target;
    g.wall_origin_ns = wall_now_ns();
    g.wall_sim_origin = now + kMaxLagNs;
    return g.wall_sim_origin;
}

namespace {

// The earliest pending event other than `id`, in ns (kNever: none).
uint64_t next_event_ns_other_than(sim_event_id id) {
    uint64_t t = kNever;
    for(const Event& e : g.events) {
        if(e.seq == id || e.t_ns >= t) continue;
        if(!std::binary_search(g.cancelled.begin(), g.cancelled.end(), e.seq)) t = e.t_ns;
    }
    return t;
}

// Ticks the idle core sleeps through: the next event is the tick's, and
// the kernel has nothing to do at it (nor at the ones after, up to its
// next time-out). A tickless kernel sleeps until the next timer, time-out
// or outside event, and the tick count is then stepped to where the ticks
// would have brought it.
struct TicklessSleep {
    uint64_t ticks = 0;
    uint64_t before_ns = kNever;
};

TicklessSleep tickless_sleep() {
    TicklessSleep s;
    if(!g.tickless || g.cpu.st_event == 0 || g.events.empty() || g.events.front().seq != g.cpu.st_event) return s;
    s.ticks = kernel_idle_ticks();
    if(s.ticks != 0) s.before_ns = next_event_ns_other_than(g.cpu.st_event);
    return s;
}

void tickless_wake(const TicklessSleep& s) {
    if(s.ticks == 0) return;
    const uint64_t n = cpu_systick_catch_up(g.cyc, s.ticks, s.before_ns);
    if(n) kernel_step_ticks(n);
}

} // namespace

void idle_advance() {
    const TicklessSleep sleep = tickless_sleep();
    uint64_t target = std::min(g.next_event_cyc, g.stop_cyc);
    if(sleep.ticks != 0) target = std::min(cpu_systick_sleep_until(sleep.ticks, sleep.before_ns), g.stop_cyc);
    if(!g.realtime) {
        if(target == kNever) {
            // Nothing can ever happen again: the core sleeps for good.
            yield_to_host(sim::Stop::Time);
            return;
        }
        if(target > g.cyc) g.cyc = target;
        tickless_wake(sleep);
        point_slow();
        return;
    }
    // Real time: sleep until wall time reaches the target or a post arrives.
    const uint64_t target_ns = target == kNever ? kNever : ns_of(target);
    wait_near(target_ns);
    {
        std::atomic<uint32_t>& sleeping = inbox().sleeping;
        // Where wall time reaches the target, on the monotonic clock.
        const uint64_t deadline = target_ns == kNever || target_ns < g.wall_sim_origin
            ? target_ns
            : static_cast<uint64_t>(g.wall_origin_ns) + (target_ns - g.wall_sim_origin);
        wd_active.store(false, std::memory_order_relaxed);
        // An idle core has no backlog: however long it slept, simulated
        // time catches up with wall time in full.
        for(;;) {
            if(inbox_flag.load(std::memory_order_relaxed)) break;
            if(target_ns != kNever && wall_sim_target() >= target_ns) break;
            sleeping.store(1);
            // A post that came before the word was set is seen here; one
            // after it finds the word set and wakes the sleep.
            if(!inbox_flag.load()) futex_sleep(sleeping, 1, deadline);
            sleeping.store(0);
        }
        wd_active.store(true, std::memory_order_relaxed);
    }
    const uint64_t wall = wall_sim_target();
    const uint64_t c = (target_ns != kNever && wall >= target_ns) ? target : cyc_for(wall);
    if(c > g.cyc) g.cyc = c;
    tickless_wake(sleep);
    point_slow();
}

void idle_step() {
    point();
    if(g.irq_check) return; // something is still to be taken
    idle_advance();
}

// ---- switching to and from the harness -------------------------------------

void yield_to_host(sim::Stop why) {
    g.last_stop = why;
    g.resume = g.running;
    const bool saved = g.points_off;
    g.points_off = true;
    fiber_switch_to(&g.host);
    g.points_off = saved;
}

void yield_dead(sim::Stop why) {
    g.dead = true;
    g.dead_reason = why;
    g.last_stop = why;
    g.resume = nullptr;
    g.points_off = true;
    g.running->dying = true;
    fiber_switch_to(&g.host);
    sim_fatal(); // never resumed
}

// ---- inbox ------------------------------------------------------------------

void drain_inbox() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(inbox().mutex);
        jobs.swap(inbox().jobs);
        inbox_flag.store(false, std::memory_order_relaxed);
    }
    for(auto& job : jobs) in_model_context([&] { job(); });
}

void inbox_clear() {
    std::lock_guard<std::mutex> lock(inbox().mutex);
    inbox().jobs.clear();
    inbox_flag.store(false, std::memory_order_relaxed);
}

int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void realtime_throttle() {
    const uint64_t wall = wall_sim_now();
    const uint64_t now = now_ns();
    if(now > wall + kWaitAwakeNs) {
        wd_active.store(false, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::nanoseconds(now - wall));
        wd_active.store(true, std::memory_order_relaxed);
    } else if(now > wall) {
        wait_near(now);
    }
}

} // namespace simk

// ---- C API ------------------------------------------------------------------

using namespace simk;

extern "C" uint64_t sim_time_ns(void) { return now_ns(); }
extern "C" uint64_t sim_time_cycles(void) { return g.cyc; }
extern "C" bool sim_time_is_realtime(void) { return g.realtime; }

extern "C" sim_event_id sim_event_at(uint64_t t_ns, void (*fn)(void*), void* ctx) {
    return event_at(t_ns, fn, ctx, nullptr);
}

extern "C" sim_event_id sim_event_after(uint64_t delay_ns, void (*fn)(void*), void* ctx) {
    return event_at(now_ns() + delay_ns, fn, ctx, nullptr);
}

static void raise_line_event(void* ctx) {
    sim_cpu_raise_irq(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)));
}

extern "C" sim_event_id sim_event_irq_at(uint64_t t_ns, uint32_t line) {
    return event_at(t_ns, &raise_line_event, reinterpret_cast<void*>(static_cast<uintptr_t>(line)), nullptr);
}

extern "C" bool sim_event_cancel(sim_event_id id) { return event_cancel(id); }

sim_event_id sim_event_at(uint64_t t_ns, std::function<void()> fn) {
    return event_at(t_ns, nullptr, nullptr, new std::function<void()>(std::move(fn)));
}

void sim_inbox_post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(inbox().mutex);
        inbox().jobs.push_back(std::move(fn));
        inbox_flag.store(true);
    }
    if(inbox().sleeping.exchange(0) == 1) futex_wake_one(inbox().sleeping);
}

extern "C" void sim_inbox_post_fn(void (*fn)(void*), void* ctx) {
    sim_inbox_post([fn, ctx] { fn(ctx); });
}
