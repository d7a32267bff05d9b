/* The chip's peripheral bus on the host: peripheral models map their
 * register windows here, and the firmware's register accessor
 * (mivo_hal_mmio.h) reaches every register through it.
 *
 * Every access is a scheduling point of the simulated core (pending
 * interrupts are taken first) and costs CHIP_BUS_ACCESS_CYCLES; finding its
 * model costs the same for every address. An access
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

/* A mapped status word firmware polls while it waits on the hardware: its
 * model changes it only in its events (or inbox jobs), and reading it has no
 * effect while its value stays. A read that repeats the one before it (same
 * address, value and calling place, no other scheduling point between) lets
 * simulated time reach the next event in one step, where the word is read
 * again, as polling until then would. */
void chip_bus_mark_wait_register(uint32_t addr);

/* Register access without scheduling point, cost or trace: for models and
 * tests that inspect another model's registers. */
uint32_t chip_bus_peek(uint32_t addr, uint8_t size);
void chip_bus_poke(uint32_t addr, uint32_t value, uint8_t size);

/* Peripheral clock gates, as the clock model holds them: groups 1 to 3 are
 * the M4CLK enable words (their set registers read back the gates that are
 * on), group 4 the ULP soft gate word. A model does nothing while its gate
 * is off: register writes are lost, reads give 0, nothing moves. */
typedef struct ChipGate {
    uint8_t group;
    uint32_t bit;
} ChipGate;
bool chip_gate_on(ChipGate gate);
/* `fn(ctx)` runs after every gate change, in model context. Listeners stay
 * for the life of the process. */
void chip_gate_listen(void (*fn)(void*), void* ctx);
/* Called by the clock model after it changed a gate (and at reset). */
void chip_gate_changed(void);

void chip_bus_trace_enable(bool on);
void chip_bus_trace_clear(void);

#ifdef __cplusplus
}

#include <vector>

// The gates the board's models stand behind.
namespace chip_gates {
inline constexpr ChipGate kUsart0Pclk{1, 1u << 0};
inline constexpr ChipGate kUsart0Sclk{1, 1u << 1};
inline constexpr ChipGate kUart1Pclk{1, 1u << 2};
inline constexpr ChipGate kUart1Sclk{1, 1u << 3};
inline constexpr ChipGate kHwrngPclk{1, 1u << 22};
inline constexpr ChipGate kUlpss{1, 1u << 31};
inline constexpr ChipGate kUdmaHclk{2, 1u << 6};
inline constexpr ChipGate kQeiPclk{2, 1u << 17};
inline constexpr ChipGate kMcpwmPclk{2, 1u << 18};
inline constexpr ChipGate kEgpio{3, 1u << 16};
inline constexpr ChipGate kUlpUartPclk{4, 1u << 9};
inline constexpr ChipGate kUlpUartSclk{4, 1u << 10};
inline constexpr ChipGate kUlpEgpio{4, 1u << 14};
} // namespace chip_gates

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
