/* The simulated Cortex-M4 core: special registers, NVIC, SCB, SysTick, DWT
 * and the debug halting register, shared by the kernel and the chip model.
 *
 * One core: at most one task or interrupt handler executes at any time.
 * Interrupts are taken at scheduling points (every kernel call, clearing
 * PRIMASK or lowering BASEPRI, register accesses, the idle task) when the
 * line is enabled and pending and its priority is more urgent than the
 * execution priority (PRIMASK, BASEPRI and the active handlers). Handlers
 * run nested on the current stack; a context switch requested from an
 * interrupt happens when PendSV is taken after the outermost handler.
 *
 * Exception numbers: 0 thread mode, 2 NMI, 3 HardFault, 11 SVCall,
 * 14 PendSV, 15 SysTick, 16 + n external line n (n < SIM_CPU_NUM_IRQ).
 * Priorities are register bytes: level << 2 (six implemented bits). */
#ifndef SIM_CPU_H
#define SIM_CPU_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_CPU_NUM_IRQ   128u
#define SIM_CPU_NUM_EXC   (16u + SIM_CPU_NUM_IRQ)
#define SIM_CPU_PRIO_BITS 6u

#define SIM_EXC_THREAD    0u
#define SIM_EXC_NMI       2u
#define SIM_EXC_HARDFAULT 3u
#define SIM_EXC_MEMMANAGE 4u
#define SIM_EXC_BUSFAULT  5u
#define SIM_EXC_USAGE     6u
#define SIM_EXC_SVCALL    11u
#define SIM_EXC_DEBUGMON  12u
#define SIM_EXC_PENDSV    14u
#define SIM_EXC_SYSTICK   15u
#define SIM_EXC_IRQ(n)    (16u + (n))

/* The core clock in Hz; written by the board's clock code. Re-read by the
 * core at every scheduling point: a change re-anchors cycle time. */
extern uint32_t SystemCoreClock;

/* Cycles each scheduling point costs, so busy loops advance time. */
#define SIM_CPU_POINT_CYCLES 32u
/* Cycles of exception entry. */
#define SIM_CPU_ENTRY_CYCLES 12u

/* Vector table: one handler per exception number. Defaults: PendSV does the
 * kernel's context switch, SysTick calls xPortSysTickHandler once the
 * scheduler runs, SVCall does nothing, anything else halts the core with
 * "Unhandled exception <n>" on the console. NULL restores the default. */
typedef void (*sim_vector_fn)(void);
void sim_cpu_set_vector(uint32_t exc, sim_vector_fn fn);
void sim_cpu_set_vector_ctx(uint32_t exc, void (*fn)(void*), void* ctx);

/* Special registers. Writes that unmask take pending interrupts at once. */
uint32_t sim_cpu_get_primask(void);
void sim_cpu_set_primask(uint32_t value);
uint32_t sim_cpu_get_basepri(void);
void sim_cpu_set_basepri(uint32_t value);
/* BASEPRI_MAX: raises the mask only; returns the previous BASEPRI. */
uint32_t sim_cpu_raise_basepri(uint32_t value);
uint32_t sim_cpu_get_ipsr(void);
/* Execution priority as a register byte; 256 in unmasked thread mode. */
int32_t sim_cpu_execution_priority(void);

/* Exception state by exception number (system ones included). */
void sim_cpu_set_priority(uint32_t exc, uint8_t prio_byte);
uint8_t sim_cpu_get_priority(uint32_t exc);
void sim_cpu_set_enabled(uint32_t exc, bool enabled);
bool sim_cpu_get_enabled(uint32_t exc);
void sim_cpu_set_pending(uint32_t exc);
void sim_cpu_clear_pending(uint32_t exc);
bool sim_cpu_get_pending(uint32_t exc);
bool sim_cpu_get_active(uint32_t exc);
void sim_cpu_set_priority_grouping(uint32_t group);
uint32_t sim_cpu_get_priority_grouping(void);

/* Raise line n from a model (event callback or inbox job): pends it once,
 * as a pulse does. */
void sim_cpu_raise_irq(uint32_t line);
/* The level of line n as its peripheral drives it. While asserted the line
 * is pending whenever it is not active: clearing the pending bit does not
 * stick, and the line is pending again when its handler returns. Models
 * assert it while their status asks for service and the source is enabled. */
void sim_cpu_set_irq_level(uint32_t line, bool asserted);
bool sim_cpu_get_irq_level(uint32_t line);

/* Memory-mapped core registers (0xE000E000..0xE000EFFF, DWT 0xE0001000..).
 * Every access is a scheduling point. Byte forms for the priority bytes. */
bool sim_cpu_is_core_reg(uint32_t addr);
uint32_t sim_cpu_reg_read(uint32_t addr);
void sim_cpu_reg_write(uint32_t addr, uint32_t value);
uint8_t sim_cpu_reg_read8(uint32_t addr);
void sim_cpu_reg_write8(uint32_t addr, uint8_t value);

/* DWT cycle counter as software reads it (a scheduling point). */
uint32_t sim_cpu_cyccnt(void);

/* Scheduling points the core has reached so far. */
uint64_t sim_cpu_points(void);
/* A busy wait on the hardware: time goes on to the next event (or the end
 * of the run) in one step, as polling until then would take it; in real time
 * the host sleeps until then or until an inbox post. Nothing outside a run. */
void sim_cpu_wait_for_event(void);

/* An explicit scheduling point, and one that also spends cycles. */
void sim_cpu_point(void);
void sim_cpu_spend(uint32_t cycles);

/* Wait for interrupt: time passes (idle) until an interrupt that could
 * preempt, PRIMASK aside, is pending. With PRIMASK set the core halts when
 * nothing can wake it (no event but a tick that cannot), or at the second
 * masked wait in a row (the halt loop: a wake-up can never be taken). */
void sim_cpu_wfi(void);
/* Breakpoint: the core halts (debugger case). */
void sim_cpu_bkpt(void);
/* Stops the core for good. Device mode: flush console, exit status 3.
 * Harness mode: the harness's run call returns reporting the halt. A halt on
 * the harness's own thread, outside a run (code a test body called between
 * runs), cannot be resumed: it prints the console and aborts the process. */
void sim_halt(void);

/* Debugger-attached flag (DHCSR.C_DEBUGEN), for tests. */
void sim_cpu_set_debugger_attached(bool attached);

#ifdef __cplusplus
}
#endif

#endif
