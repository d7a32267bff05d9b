// Shared by the DMA and serial tests: bring-up of the pieces the tests need
// without the whole board initialisation, and small run helpers.
#pragma once

#include "fw_test.h"
#include "mivo_hal_serial.h"

#include <chip_bus.h>
#include <chip_uart.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace serial_test {

// The uDMA controller as the early board initialisation leaves it.
void dma_up();

// A handle of our own; serial control owns the real ones on the device.
MivoHalSerialHandle* handle(MivoHalSerialId id);

// Bus writes (address, value) in the trace since the last clear.
std::vector<std::pair<uint32_t, uint32_t>> writes_to(uint32_t first, uint32_t last);

// Runs the booted core until `done` holds or the limit passes.
sim::RunResult run_until(std::function<bool()> done, uint64_t limit_ns = 200 * sim::kNsPerMs);

} // namespace serial_test
