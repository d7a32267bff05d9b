/*
 * Fills buffers from the hardware RNG, starting it on each call and stopping it afterwards.
 */
#include "mivo_hal_random.h"

#include "k37_regs.h"
#include "mivo/core/log.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_mmio.h"

namespace {

constexpr const char* kTag = "RNG";

} // namespace

void mivo_hal_random_init() {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Initializing RNG");
    mivo_hal_bus_enable(MivoHalBusHWRNG_PCLK);
}

void mivo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    mmio_set32(HWRNG_CTRL_REG, HWRNG_RNG_ST);
    // The generator has a fresh word at every read: no status polling.
    for(uint32_t offset = 0; offset < len; offset += 4) {
        const uint32_t word = mmio_read32(HWRNG_RAND_NUM_REG);
        // The last read may be partial. For example, len 6 takes 4 bytes, then the 2 low bytes of
        // a second word, lowest byte first.
        const uint32_t piece = len - offset < 4 ? len - offset : 4;
        for(uint32_t i = 0; i < piece; i++) buf[offset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    mmio_write32(HWRNG_CTRL_REG, 0);
}
