/* Port layer of the simulated Cortex-M4F core: types and the interrupt
 * masking and yield primitives, over the core model of sim_cpu.h. */
#ifndef PORTMACRO_H
#define PORTMACRO_H

#include <stddef.h>
#include <stdint.h>

#include "sim_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* These name the C types the kernel builds its portable types from; stack entries are 32-bit
   words, as on the Cortex-M4. */
#define portCHAR       char
#define portFLOAT      float
#define portDOUBLE     double
#define portLONG       long
#define portSHORT      short
#define portSTACK_TYPE uint32_t
#define portBASE_TYPE  long

typedef portSTACK_TYPE StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

/* All ones of the 32-bit tick type; as a block time it means wait with no time-out. */
#define portMAX_DELAY              ((TickType_t)0xFFFFFFFFUL)
/* Ticks are 32 bits on a 32-bit core, so the kernel may read the tick count in one access without
   a critical section. */
#define portTICK_TYPE_IS_ATOMIC    1
#define portSTACK_GROWTH           (-1)
/* Integer division: at configTICK_RATE_HZ 1000 this is 1, at 250 it is 4, and any rate above 1000
   gives 0. */
#define portTICK_PERIOD_MS         ((TickType_t)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT         8
#define portPOINTER_SIZE_TYPE      uintptr_t
#define portINLINE                 __inline
#define portFORCE_INLINE           inline __attribute__((always_inline))
#define portDONT_DISCARD           __attribute__((used))
/* Spends one cycle, as __NOP does, so busy loops built on it advance simulated time. */
#define portNOP()                  sim_cpu_spend(1u)
/* Only a compiler barrier: no instruction and no scheduling point, unlike __DMB, which calls
   sim_cpu_point. */
#define portMEMORY_BARRIER()       __asm volatile("" ::: "memory")
#define portNUM_CONFIGURABLE_REGIONS 1

/* Kernel-aware interrupts are masked at this BASEPRI value. */
void vPortRaiseBASEPRI(void);
/* Returns the BASEPRI in force before the raise, for vPortSetBASEPRI to restore. */
uint32_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(uint32_t ulNewMaskValue);
void vPortEnterCritical(void);
void vPortExitCritical(void);
/* Requests a context switch (sets PendSV pending). */
void vPortYield(void);
BaseType_t xPortIsInsideInterrupt(void);
void xPortSysTickHandler(void);
void xPortPendSVHandler(void);
void vPortSVCHandler(void);

#define portYIELD()                           vPortYield()
#define portYIELD_WITHIN_API()                portYIELD()
/* Only pends PendSV; the switch happens when PendSV is taken after the outermost handler returns. */
#define portEND_SWITCHING_ISR(xSwitchRequired) \
    do {                                       \
        if((xSwitchRequired) != 0) portYIELD(); \
    } while(0)
#define portYIELD_FROM_ISR(x)               portEND_SWITCHING_ISR(x)
/* Masking goes through BASEPRI, not PRIMASK, so interrupts more urgent than the kernel-aware level
   still run; enabling writes 0 and so does not nest (use portENTER_CRITICAL for nesting). */
#define portDISABLE_INTERRUPTS()            vPortRaiseBASEPRI()
#define portENABLE_INTERRUPTS()             vPortSetBASEPRI(0)
/* From an ISR the saved mask is restored rather than cleared, so a handler nested inside a masked
   region leaves the outer mask standing. */
#define portSET_INTERRUPT_MASK_FROM_ISR()   ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portENTER_CRITICAL()                vPortEnterCritical()
#define portEXIT_CRITICAL()                 vPortExitCritical()

/* Run-time counters are core cycles. */
#define portCONFIGURE_TIMER_FOR_RUN_TIME_STATS()
/* Reads the DWT cycle counter, itself a scheduling point; the 32-bit count wraps, so long stats
   periods overflow. */
#define portGET_RUN_TIME_COUNTER_VALUE() sim_cpu_cyccnt()

#define portTASK_FUNCTION_PROTO(vFunction, pvParameters) void vFunction(void* pvParameters)
#define portTASK_FUNCTION(vFunction, pvParameters)       void vFunction(void* pvParameters)

#ifdef __cplusplus
}
#endif

#endif
