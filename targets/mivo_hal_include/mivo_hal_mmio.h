/* The one way board code reaches memory-mapped registers.
 *
 * On the chip these are plain volatile accesses. In the host build every
 * access goes through the chip bus, which routes it to the peripheral model
 * (or the core model for 0xE0000000..0xE00FFFFF) and can trace it.
 * set/clear/modify are a read followed by a write, as the compiled code on
 * the chip does. */
#pragma once

#include <stdint.h>

/* Inlined in every build: the bus tells a poll, which repeats from one place
 * in the firmware, from reads at two places. */
#define MIVO_MMIO_INLINE static inline __attribute__((always_inline))

#ifdef __cplusplus
extern "C" {
#endif

uint32_t chip_bus_read(uint32_t addr, uint8_t size);
void chip_bus_write(uint32_t addr, uint32_t value, uint8_t size);

#ifdef __cplusplus
}
#endif

MIVO_MMIO_INLINE uint8_t mmio_read8(uintptr_t addr) {
    return (uint8_t)chip_bus_read((uint32_t)addr, 1u);
}
MIVO_MMIO_INLINE uint16_t mmio_read16(uintptr_t addr) {
    return (uint16_t)chip_bus_read((uint32_t)addr, 2u);
}
MIVO_MMIO_INLINE uint32_t mmio_read32(uintptr_t addr) {
    return chip_bus_read((uint32_t)addr, 4u);
}

MIVO_MMIO_INLINE void mmio_write8(uintptr_t addr, uint8_t value) {
    chip_bus_write((uint32_t)addr, value, 1u);
}
MIVO_MMIO_INLINE void mmio_write16(uintptr_t addr, uint16_t value) {
    chip_bus_write((uint32_t)addr, value, 2u);
}
MIVO_MMIO_INLINE void mmio_write32(uintptr_t addr, uint32_t value) {
    chip_bus_write((uint32_t)addr, value, 4u);
}

MIVO_MMIO_INLINE void mmio_set32(uintptr_t addr, uint32_t mask) {
    mmio_write32(addr, mmio_read32(addr) | mask);
}
MIVO_MMIO_INLINE void mmio_clear32(uintptr_t addr, uint32_t mask) {
    mmio_write32(addr, mmio_read32(addr) & ~mask);
}
MIVO_MMIO_INLINE void mmio_modify32(uintptr_t addr, uint32_t clear_mask, uint32_t set_mask) {
    mmio_write32(addr, (mmio_read32(addr) & ~clear_mask) | set_mask);
}

MIVO_MMIO_INLINE void mmio_set8(uintptr_t addr, uint8_t mask) {
    mmio_write8(addr, (uint8_t)(mmio_read8(addr) | mask));
}
MIVO_MMIO_INLINE void mmio_clear8(uintptr_t addr, uint8_t mask) {
    mmio_write8(addr, (uint8_t)(mmio_read8(addr) & (uint8_t)~mask));
}
MIVO_MMIO_INLINE void mmio_modify8(uintptr_t addr, uint8_t clear_mask, uint8_t set_mask) {
    mmio_write8(addr, (uint8_t)((mmio_read8(addr) & (uint8_t)~clear_mask) | set_mask));
}
