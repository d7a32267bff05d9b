#pragma once
// Interrupt-controller operations over the register accessor, so every
// enable, pend and priority write is a register access of its own (CMSIS
// NVIC semantics: line n, priority as a level of the six implemented bits).

#include "k37_regs.h"
#include "mivo_hal_mmio.h"

static inline void k37_nvic_enable(uint32_t line) {
    mmio_write32(NVIC_ISER0 + 4u * (line / 32u), 1u << (line % 32u));
}
static inline void k37_nvic_disable(uint32_t line) {
    mmio_write32(NVIC_ICER0 + 4u * (line / 32u), 1u << (line % 32u));
}
static inline void k37_nvic_set_pending(uint32_t line) {
    mmio_write32(NVIC_ISPR0 + 4u * (line / 32u), 1u << (line % 32u));
}
static inline void k37_nvic_clear_pending(uint32_t line) {
    mmio_write32(NVIC_ICPR0 + 4u * (line / 32u), 1u << (line % 32u));
}
static inline void k37_nvic_set_level(uint32_t line, uint8_t level) {
    mmio_write8(NVIC_IPR0 + line, k37_prio_byte(level));
}
// System exceptions 4..15 (SVCall 11, PendSV 14, SysTick 15).
static inline void k37_system_set_level(uint32_t exception_number, uint8_t level) {
    mmio_write8(SCB_SHPR1 + (exception_number - 4u), k37_prio_byte(level));
}
