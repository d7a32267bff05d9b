/*
 * Busy-wait delays and polled timeouts measured on the DWT cycle counter, which
 * mivo_hal_cortex_init_early must start first. Each timer stores a start count and a cycle budget
 * derived from SystemCoreClock.
 */
#include "mivo_hal_cortex.h"

#include "k37_regs.h"
#include "mivo/core/check.h"
#include "mivo_hal_mmio.h"

#include <cmsis_sim.h>

namespace {

uint32_t cyccnt() {
    return mmio_read32(DWT_CYCCNT);
}

// Cycles for t microseconds; t * k must fit the 32-bit counter.
uint32_t cycles_for(uint32_t microseconds) {
    const uint32_t k = SystemCoreClock / 1000000u;
    mivo_check(k == 0 || microseconds < 0xFFFFFFFFu / k);
    return microseconds * k;
}

} // namespace

void mivo_hal_cortex_init_early() {
    mmio_set32(CoreDebug_DEMCR, CoreDebug_DEMCR_TRCENA_Msk | CoreDebug_DEMCR_MON_EN_Msk);
    mmio_write32(DWT_CYCCNT, 0);
    mmio_set32(DWT_CTRL, DWT_CTRL_CYCCNTENA_Msk);
}

void mivo_hal_cortex_delay_us(uint32_t microseconds) {
    const uint32_t start = cyccnt();
    const uint32_t cycles = cycles_for(microseconds);
    // Unsigned subtraction keeps the elapsed count right across one counter wrap. For example,
    // start 0xFFFFFFF0 and now 0x10 give 0x20.
    while(cyccnt() - start < cycles) {
    }
}

MivoHalCortexTimer mivo_hal_cortex_timer_get(uint32_t timeout_us) {
    MivoHalCortexTimer timer;
    timer.start = cyccnt();
    timer.value = cycles_for(timeout_us);
    return timer;
}

bool mivo_hal_cortex_timer_is_expired(MivoHalCortexTimer timer) {
    return cyccnt() - timer.start >= timer.value;
}
