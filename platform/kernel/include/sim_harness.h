// In-process harness of the simulated core, for tests and the device runner.
//
// A test resets everything, boots a `main`-like function (it runs as the
// reset context before the scheduler; vTaskStartScheduler never returns to
// it), then runs the core for a simulated duration or until a predicate
// holds. Runs are in virtual time and deterministic. The core runs on the
// calling host thread and control comes back between runs, so the test body
// may inspect and change kernel and model state there: non-blocking kernel
// calls are fine (a switch they request happens once the core runs again);
// blocking, or deleting or suspending the running task, is not. A halt there
// (a failed assertion, a crash) aborts the process: see sim_halt.
//
// A watchdog thread aborts the process, naming the current task, when the
// core reaches no scheduling point for SIM_WATCHDOG seconds (default 20,
// 0 disables).
#ifndef SIM_HARNESS_H
#define SIM_HARNESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

constexpr uint64_t kNsPerUs = 1000ull;
constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kNsPerS = 1000000000ull;

enum class Stop : uint8_t {
    Time,         // the duration ran out
    Predicate,    // the predicate held
    Halted,       // the core halted (now or before)
    MainReturned, // the reset context returned (or the scheduler ended)
    Reset,        // the board's reset pin was pulled (request_reset)
    NotBooted,    // nothing to run
};

struct RunResult {
    Stop stop;
    uint64_t time_ns; // simulated time when the run returned
    bool halted() const { return stop == Stop::Halted; }
};

// Resets kernel, CPU, time, events, inbox, console capture and trace.
// Every fiber of the previous run is abandoned. Harness mode, virtual time.
void reset();

// Boots `main_fn` as the reset context; it starts at the next run.
void boot(std::function<void()> main_fn);

RunResult run_for(uint64_t duration_ns);
// The predicate is evaluated at scheduling points and must not block; it may
// read kernel state.
RunResult run_until(std::function<bool()> predicate, uint64_t limit_ns);

bool is_halted();
uint64_t now_ns();

// Sets the kernel's 64-bit tick count (its overflow count is the high word);
// only before the scheduler starts, e.g. to run code near a wrap of the
// 32-bit count.
void set_tick_count(uint64_t ticks);

// Console capture.
std::string console_text();
void console_clear();

// Test interrupts on external line `line` at priority `level` (0..63).
void set_irq_handler(uint32_t line, uint8_t level, std::function<void()> handler);
void raise_irq(uint32_t line); // pend it now (taken at the next scheduling point)
void raise_irq(uint32_t line, uint8_t level, std::function<void()> handler);
void raise_irq_at(uint64_t t_ns, uint32_t line);

// Trace of context switches and exception entries and exits. Off until
// enabled; cleared by reset().
enum class TraceKind : uint8_t { Switch, Enter, Exit };
struct TraceEntry {
    uint64_t time_ns;
    TraceKind kind;
    uint16_t exc;   // exception number for Enter/Exit
    char task[32];  // task switched in, for Switch
};
void trace_enable(bool on);
const std::vector<TraceEntry>& trace();
// One line per entry: "<ns> switch <task>", "<ns> enter <exc>", "<ns> exit <exc>".
// With `with_ticks` false, SysTick (15) and PendSV (14) entries are left out.
std::string trace_text(bool with_ticks = true);

// Runs `fn` once on the idle task, at its next turn (as an idle hook would).
void run_on_idle(std::function<void()> fn);

// Debugger-attached flag as the firmware reads it.
void set_debugger_attached(bool attached);

// Tickless idle (device mode has it): while every task is blocked the core
// sleeps through the ticks that have nothing to do, up to the next timer,
// time-out or other event, and the tick count then stands where they would
// have brought it. Off after reset().
void set_tickless(bool on);

// Device mode: real time, console to stdout. Boots `main_fn` and runs until
// the core halts (flush, process exit status 3) or main returns (returns 0).
// A reset request starts it over as at power-on: `before_boot` runs after
// every reset, before the boot.
int device_run(std::function<void()> main_fn, std::function<void()> before_boot = {});

// The board's reset pin, from a model on the core: the run ends at once
// (Stop::Reset); in device mode the firmware boots again.
void request_reset();

} // namespace sim

#endif
