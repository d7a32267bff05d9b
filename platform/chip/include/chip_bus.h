/* The chip's peripheral bus on the host: peripheral models map their
 * register windows here, and the firmware's register accessor
 * (mivo_hal_mmio.h) reaches every register through it.
 *
 * Every access is a scheduling point of the simulated core (pending
 * interrupts are taken first) and costs CHIP_BUS_ACCESS_CYCLES. An access
 * outside every window aborts the process naming the address: a model is
 * missing. The core's own registers (0xE0000000..0xE00FFFFF) go to the CPU
 * model. Models register from static constructors; mapping is kept in a
 * function-local registry, so construction order does not matter. */
#ifndef CHIP_BUS_H
#define CHIP_BUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_BUS_ACCESS_CYCLES 2u
#define CHIP_BUS_CORE_BASE     0xE0000000u
#define CHIP_BUS_CORE_END      0xE0100000u

typedef uint32_t (*chip_read_fn)(void* ctx, uint32_t offset, uint8_t size);
typedef void (*chip_write_fn)(void* ctx, uint32_t offset, uint32_t value, uint8_t size);

/* Maps [base, base + length) to a model; offsets passed to the callbacks
 * are relative to base. Overlapping an existing window aborts. */
void chip_bus_map(uint32_t base, uint32_t length, chip_read_fn read, chip_write_fn write, void* ctx);

uint32_t chip_bus_read(uint32_t addr, uint8_t size);
void chip_bus_write(uint32_t addr, uint32_t value, uint8_t size);

/* Register access without scheduling point, cost or trace: for models and
 * tests that inspect another model's registers. */
uint32_t chip_bus_peek(uint32_t addr, uint8_t size);
void chip_bus_poke(uint32_t addr, uint32_t value, uint8_t size);

void chip_bus_trace_enable(bool on);
void chip_bus_trace_clear(void);

#ifdef __cplusplus
}

#include <vector>

struct ChipBusTraceEntry {
    uint64_t time_ns;
    bool write;
    uint32_t addr;
    uint32_t value;
    uint8_t size;
};

/* Accesses since the last clear while tracing was on (reset clears it and
 * turns tracing off). */
const std::vector<ChipBusTraceEntry>& chip_bus_trace();
#endif

#endif
