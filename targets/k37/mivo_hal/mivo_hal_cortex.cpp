#include "mivo_hal_cortex.h"

#include "mivo/core/check.h"

#include <cmsis_sim.h>

namespace {

constexpr uint32_t kDemcrTrcena = 1u << 24;
constexpr uint32_t kDemcrMonEn = 1u << 16;
constexpr uint32_t kDwtCyccntEna = 1u << 0;

// Cycles for t microseconds; t * k must fit the 32-bit counter.
uint32_t cycles_for(uint32_t microseconds) {
    const uint32_t k = SystemCoreClock / 1000000u;
    mivo_check(k == 0 || microseconds < 0xFFFFFFFFu / k);
    return microseconds * k;
}

} // namespace

void mivo_hal_cortex_init_early() {
    CoreDebug->DEMCR |= kDemcrTrcena | kDemcrMonEn;
    DWT->CYCCNT = 0;
    DWT->CTRL |= kDwtCyccntEna;
}

void mivo_hal_cortex_delay_us(uint32_t microseconds) {
    const uint32_t start = DWT->CYCCNT;
    const uint32_t cycles = cycles_for(microseconds);
    while(DWT->CYCCNT - start < cycles) {
    }
}

MivoHalCortexTimer mivo_hal_cortex_timer_get(uint32_t timeout_us) {
    MivoHalCortexTimer timer;
    timer.start = DWT->CYCCNT;
    timer.value = cycles_for(timeout_us);
    return timer;
}

bool mivo_hal_cortex_timer_is_expired(MivoHalCortexTimer timer) {
    return DWT->CYCCNT - timer.start >= timer.value;
}
