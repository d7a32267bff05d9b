/* CMSIS-Core names over the simulated core (sim_cpu.h).
 *
 * Intrinsics and NVIC/SysTick functions are plain functions. The register
 * blocks SCB, SysTick, NVIC, DWT and CoreDebug are reachable in C++ as in
 * CMSIS (SCB->ICSR = ..., DWT->CYCCNT, CoreDebug->DHCSR): every member is a
 * proxy that forwards each access to the core model at the architectural
 * address, so side effects (pending PendSV, reading the cycle counter)
 * happen as on the chip. Device interrupt lines are plain numbers >= 0;
 * the core exceptions have the usual negative IRQn values. */
#ifndef CMSIS_SIM_H
#define CMSIS_SIM_H

#include <stdint.h>

#include "sim_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t IRQn_Type;
enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
};

#define __NVIC_PRIO_BITS 6u
#define __CM4_REV        0x0001u
#define __FPU_PRESENT    1u
#define __MPU_PRESENT    1u

static inline uint32_t sim_irqn_to_exc(IRQn_Type irqn) {
    return (uint32_t)(irqn + 16);
}

static inline void __disable_irq(void) { sim_cpu_set_primask(1u); }
static inline void __enable_irq(void) { sim_cpu_set_primask(0u); }
static inline uint32_t __get_PRIMASK(void) { return sim_cpu_get_primask(); }
static inline void __set_PRIMASK(uint32_t v) { sim_cpu_set_primask(v); }
static inline uint32_t __get_BASEPRI(void) { return sim_cpu_get_basepri(); }
static inline void __set_BASEPRI(uint32_t v) { sim_cpu_set_basepri(v); }
static inline void __set_BASEPRI_MAX(uint32_t v) { (void)sim_cpu_raise_basepri(v); }
static inline uint32_t __get_IPSR(void) { return sim_cpu_get_ipsr(); }
static inline void __WFI(void) { sim_cpu_wfi(); }
static inline void __WFE(void) { sim_cpu_wfi(); }
static inline void __SEV(void) {}
/* A breakpoint halts the simulated core for good. */
#define __BKPT(value) sim_cpu_bkpt()
/* Barriers are scheduling points: an interrupt can land between any two
 * instructions on the chip, and code that orders its stores for an
 * interrupt separates them with a barrier, where the core model can show
 * what a handler sees in between. */
static inline void __DSB(void) { sim_cpu_point(); }
static inline void __ISB(void) { sim_cpu_point(); }
static inline void __DMB(void) { sim_cpu_point(); }
/* A no-op spends one cycle, so delay loops advance time. */
static inline void __NOP(void) { sim_cpu_spend(1u); }

static inline void NVIC_EnableIRQ(IRQn_Type irqn) {
    if(irqn >= 0) sim_cpu_set_enabled(sim_irqn_to_exc(irqn), true);
}
static inline void NVIC_DisableIRQ(IRQn_Type irqn) {
    if(irqn >= 0) sim_cpu_set_enabled(sim_irqn_to_exc(irqn), false);
}
static inline uint32_t NVIC_GetEnableIRQ(IRQn_Type irqn) {
    return irqn >= 0 && sim_cpu_get_enabled(sim_irqn_to_exc(irqn)) ? 1u : 0u;
}
static inline void NVIC_SetPendingIRQ(IRQn_Type irqn) {
    if(irqn >= 0) sim_cpu_set_pending(sim_irqn_to_exc(irqn));
}
static inline void NVIC_ClearPendingIRQ(IRQn_Type irqn) {
    if(irqn >= 0) sim_cpu_clear_pending(sim_irqn_to_exc(irqn));
}
static inline uint32_t NVIC_GetPendingIRQ(IRQn_Type irqn) {
    return irqn >= 0 && sim_cpu_get_pending(sim_irqn_to_exc(irqn)) ? 1u : 0u;
}
static inline uint32_t NVIC_GetActive(IRQn_Type irqn) {
    return irqn >= 0 && sim_cpu_get_active(sim_irqn_to_exc(irqn)) ? 1u : 0u;
}
/* priority is the level (0..63); the register byte is level << 2. */
static inline void NVIC_SetPriority(IRQn_Type irqn, uint32_t priority) {
    sim_cpu_set_priority(sim_irqn_to_exc(irqn),
                         (uint8_t)((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu));
}
static inline uint32_t NVIC_GetPriority(IRQn_Type irqn) {
    return (uint32_t)sim_cpu_get_priority(sim_irqn_to_exc(irqn)) >> (8u - __NVIC_PRIO_BITS);
}
static inline void NVIC_SetPriorityGrouping(uint32_t group) {
    sim_cpu_set_priority_grouping(group & 7u);
}
static inline uint32_t NVIC_GetPriorityGrouping(void) {
    return sim_cpu_get_priority_grouping();
}
static inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
    const uint32_t g = group & 7u;
    const uint32_t preempt_bits =
        (7u - g) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : (7u - g);
    const uint32_t sub_bits =
        (g + __NVIC_PRIO_BITS) < 7u ? 0u : (g - 7u + __NVIC_PRIO_BITS);
    return ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) |
           (sub & ((1u << sub_bits) - 1u));
}
static inline void NVIC_SystemReset(void) {
    sim_cpu_reg_write(0xE000ED0Cu, 0x05FA0004u);
}

#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFu
#define SysTick_CTRL_COUNTFLAG_Msk (1u << 16)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)
#define SysTick_CTRL_TICKINT_Msk (1u << 1)
#define SysTick_CTRL_ENABLE_Msk (1u << 0)

static inline uint32_t SysTick_Config(uint32_t ticks) {
    if(ticks == 0u || ticks - 1u > SysTick_LOAD_RELOAD_Msk) return 1u;
    sim_cpu_reg_write(0xE000E014u, ticks - 1u);
    NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);
    sim_cpu_reg_write(0xE000E018u, 0u);
    sim_cpu_reg_write(0xE000E010u, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk |
                                       SysTick_CTRL_ENABLE_Msk);
    return 0u;
}

#define SCB_ICSR_NMIPENDSET_Msk (1u << 31)
#define SCB_ICSR_PENDSVSET_Msk (1u << 28)
#define SCB_ICSR_PENDSVCLR_Msk (1u << 27)
#define SCB_ICSR_PENDSTSET_Msk (1u << 26)
#define SCB_ICSR_PENDSTCLR_Msk (1u << 25)
#define SCB_ICSR_ISRPENDING_Msk (1u << 22)
#define SCB_ICSR_VECTPENDING_Pos 12u
#define SCB_ICSR_VECTPENDING_Msk (0x1FFu << 12)
#define SCB_ICSR_RETTOBASE_Msk (1u << 11)
#define SCB_ICSR_VECTACTIVE_Msk 0x1FFu
#define SCB_AIRCR_VECTKEY_Pos 16u
#define SCB_AIRCR_PRIGROUP_Pos 8u
#define SCB_AIRCR_PRIGROUP_Msk (7u << 8)
#define SCB_AIRCR_SYSRESETREQ_Msk (1u << 2)
#define DWT_CTRL_CYCCNTENA_Msk (1u << 0)
#define CoreDebug_DHCSR_C_DEBUGEN_Msk (1u << 0)
#define CoreDebug_DEMCR_TRCENA_Msk (1u << 24)
#define CoreDebug_DEMCR_MON_EN_Msk (1u << 16)

#ifdef __cplusplus
}

/* A 32-bit core register at a fixed address. */
struct SimReg32 {
    uint32_t addr;
    operator uint32_t() const { return sim_cpu_reg_read(addr); }
    const SimReg32& operator=(uint32_t v) const {
        sim_cpu_reg_write(addr, v);
        return *this;
    }
    const SimReg32& operator|=(uint32_t v) const { return *this = (sim_cpu_reg_read(addr) | v); }
    const SimReg32& operator&=(uint32_t v) const { return *this = (sim_cpu_reg_read(addr) & v); }
    const SimReg32& operator^=(uint32_t v) const { return *this = (sim_cpu_reg_read(addr) ^ v); }
};

/* An 8-bit core register (priority bytes). */
struct SimReg8 {
    uint32_t addr;
    operator uint8_t() const { return sim_cpu_reg_read8(addr); }
    const SimReg8& operator=(uint8_t v) const {
        sim_cpu_reg_write8(addr, v);
        return *this;
    }
};

template <typename R, uint32_t Base, uint32_t Stride, uint32_t N>
struct SimRegArray {
    constexpr R operator[](uint32_t i) const { return R{Base + i * Stride}; }
};

struct SimSCB_Type {
    SimReg32 CPUID{0xE000ED00u}, ICSR{0xE000ED04u}, VTOR{0xE000ED08u}, AIRCR{0xE000ED0Cu},
        SCR{0xE000ED10u}, CCR{0xE000ED14u};
    SimRegArray<SimReg8, 0xE000ED18u, 1u, 12u> SHP{}, SHPR{};
    SimReg32 SHCSR{0xE000ED24u}, CFSR{0xE000ED28u}, HFSR{0xE000ED2Cu}, DFSR{0xE000ED30u},
        MMFAR{0xE000ED34u}, BFAR{0xE000ED38u}, AFSR{0xE000ED3Cu}, CPACR{0xE000ED88u};
};
struct SimSysTick_Type {
    SimReg32 CTRL{0xE000E010u}, LOAD{0xE000E014u}, VAL{0xE000E018u}, CALIB{0xE000E01Cu};
};
struct SimNVIC_Type {
    SimRegArray<SimReg32, 0xE000E100u, 4u, 8u> ISER{};
    SimRegArray<SimReg32, 0xE000E180u, 4u, 8u> ICER{};
    SimRegArray<SimReg32, 0xE000E200u, 4u, 8u> ISPR{};
    SimRegArray<SimReg32, 0xE000E280u, 4u, 8u> ICPR{};
    SimRegArray<SimReg32, 0xE000E300u, 4u, 8u> IABR{};
    SimRegArray<SimReg8, 0xE000E400u, 1u, 240u> IP{}, IPR{};
    SimReg32 STIR{0xE000EF00u};
};
struct SimDWT_Type {
    SimReg32 CTRL{0xE0001000u}, CYCCNT{0xE0001004u};
};
struct SimCoreDebug_Type {
    SimReg32 DHCSR{0xE000EDF0u}, DCRSR{0xE000EDF4u}, DCRDR{0xE000EDF8u}, DEMCR{0xE000EDFCu};
};

inline constexpr SimSCB_Type sim_scb_regs{};
inline constexpr SimSysTick_Type sim_systick_regs{};
inline constexpr SimNVIC_Type sim_nvic_regs{};
inline constexpr SimDWT_Type sim_dwt_regs{};
inline constexpr SimCoreDebug_Type sim_coredebug_regs{};

#define SCB (&sim_scb_regs)
#define SysTick (&sim_systick_regs)
#define NVIC (&sim_nvic_regs)
#define DWT (&sim_dwt_regs)
#define CoreDebug (&sim_coredebug_regs)

#endif /* __cplusplus */

#endif
