/* Simulated time of the core: one 64-bit clock in nanoseconds, cycles
 * derived from it at SystemCoreClock (re-anchored when the clock changes),
 * and one ordered event queue for the models (ties run in the order they
 * were scheduled).
 *
 * Virtual time (tests): when nothing is ready, time jumps to the next event,
 * so a run is repeatable bit for bit. Real time (the interactive device):
 * the idle step sleeps until wall time reaches the next event or an inbox
 * post arrives; simulated time never runs ahead of wall time, and when the
 * host falls behind it runs slower than wall time rather than rushing through
 * the backlog (it trails by at most a few milliseconds).
 *
 * Event callbacks and inbox jobs run on the core between instructions, as
 * hardware would act: they may schedule events, raise interrupt lines
 * (sim_cpu_raise_irq) and touch model state, but never call the kernel. */
#ifndef SIM_TIME_H
#define SIM_TIME_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t sim_event_id;

uint64_t sim_time_ns(void);
/* Core cycles since reset (64-bit, not the DWT counter). */
uint64_t sim_time_cycles(void);
bool sim_time_is_realtime(void);

sim_event_id sim_event_at(uint64_t t_ns, void (*fn)(void*), void* ctx);
sim_event_id sim_event_after(uint64_t delay_ns, void (*fn)(void*), void* ctx);
/* Raises external line `line` at t_ns. */
sim_event_id sim_event_irq_at(uint64_t t_ns, uint32_t line);
/* False when the event already ran or was cancelled. */
bool sim_event_cancel(sim_event_id id);

/* Thread-safe: any host thread may post a job; the core runs it at its next
 * scheduling point or while idle. */
void sim_inbox_post_fn(void (*fn)(void*), void* ctx);

#ifdef __cplusplus
}

#include <functional>

sim_event_id sim_event_at(uint64_t t_ns, std::function<void()> fn);
void sim_inbox_post(std::function<void()> fn);
#endif

#endif
