#pragma once
// Register names and addresses of the application core's chip, as the
// vendor's device header names them. Reach them only through mivo_hal_mmio.h.
// Peripheral sections of other drivers live in their own headers, included
// at the end.

#include <stdint.h>

// ---- Core peripherals (architectural addresses) ---------------------------

#define SysTick_CTRL  0xE000E010u
#define SysTick_LOAD  0xE000E014u
#define SysTick_VAL   0xE000E018u
#define SysTick_CTRL_ENABLE_Msk    (1u << 0)
#define SysTick_CTRL_TICKINT_Msk   (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)
#define SysTick_LOAD_RELOAD_Msk    0x00FFFFFFu

#define NVIC_ISER0 0xE000E100u // set-enable words, one bit per line
#define NVIC_ICER0 0xE000E180u // clear-enable
#define NVIC_ISPR0 0xE000E200u // set-pending
#define NVIC_ICPR0 0xE000E280u // clear-pending
#define NVIC_IPR0  0xE000E400u // one priority byte per line

#define SCB_ICSR  0xE000ED04u
#define SCB_SHPR1 0xE000ED18u // priority bytes of exceptions 4..7
#define SCB_SHPR2 0xE000ED1Cu // 8..11 (SVCall at byte 3)
#define SCB_SHPR3 0xE000ED20u // 12..15 (PendSV byte 2, SysTick byte 3)
#define SCB_CFSR  0xE000ED28u
#define SCB_HFSR  0xE000ED2Cu
#define SCB_MMFAR 0xE000ED34u
#define SCB_BFAR  0xE000ED38u
#define SCB_CFSR_MSTKERR_Msk   (1u << 4)
#define SCB_CFSR_MMARVALID_Msk (1u << 7)

#define CoreDebug_DHCSR 0xE000EDF0u
#define CoreDebug_DEMCR 0xE000EDFCu
#define CoreDebug_DEMCR_MON_EN_Msk (1u << 16)
#define CoreDebug_DEMCR_TRCENA_Msk (1u << 24)

#define DWT_CTRL   0xE0001000u
#define DWT_CYCCNT 0xE0001004u
#define DWT_CTRL_CYCCNTENA_Msk (1u << 0)

// Priority byte of an exception number: the level in the six implemented bits.
#define K37_NVIC_PRIO_BITS 6u
static inline uint8_t k37_prio_byte(uint8_t level) {
    return (uint8_t)(level << (8u - K37_NVIC_PRIO_BITS));
}

// ---- M4CLK: clock gates of the application core's peripherals --------------

#define M4CLK_BASE 0x46000000u
#define CLK_ENABLE_SET_REG1   (M4CLK_BASE + 0x00u)
#define CLK_ENABLE_CLEAR_REG1 (M4CLK_BASE + 0x04u)
#define CLK_ENABLE_SET_REG2   (M4CLK_BASE + 0x08u)
#define CLK_ENABLE_CLEAR_REG2 (M4CLK_BASE + 0x0Cu)
#define CLK_ENABLE_SET_REG3   (M4CLK_BASE + 0x10u)
#define CLK_ENABLE_CLEAR_REG3 (M4CLK_BASE + 0x14u)
#define M4CLK_GATE_WINDOW     0x18u

// ---- ULPCLK: low-power clock block -----------------------------------------

#define ULPCLK_BASE 0x24041400u
// Host choice: the soft gate register sits at the block's base.
#define ULP_MISC_SOFT_SET_REG (ULPCLK_BASE + 0x00u)

// ---- MCU FSM ----------------------------------------------------------------

#define MCU_FSM_CLK_ENS_AND_FIRST_BOOTUP 0x24048120u
#define MCU_ULP_32KHZ_RO_CLK_EN_b   (1u << 16)
#define MCU_ULP_32KHZ_RC_CLK_EN_b   (1u << 17)
#define MCU_ULP_32KHZ_XTAL_CLK_EN_b (1u << 18)

// ---- HWRNG: the application core's true random number generator -----------

#define HWRNG_BASE 0x45090000u
#define HWRNG_CTRL_REG     (HWRNG_BASE + 0x00u)
#define HWRNG_RAND_NUM_REG (HWRNG_BASE + 0x04u)
#define HWRNG_RNG_ST  (1u << 0) // true random source running
#define HWRNG_PRBS_ST (1u << 1) // pseudo-random source (not used)

// ---- Sections of the other drivers -----------------------------------------

#if __has_include("k37_regs_dma_uart.h")
#include "k37_regs_dma_uart.h"
#endif
#if __has_include("k37_regs_gpio_pwm.h")
#include "k37_regs_gpio_pwm.h"
#endif
