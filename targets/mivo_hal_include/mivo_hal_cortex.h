#pragma once
// Cycle-counter timing: microsecond delays and time-outs, any context.

#include <cstdint>

struct MivoHalCortexTimer {
    uint32_t start;
    uint32_t value;
};

void mivo_hal_cortex_init_early();
void mivo_hal_cortex_delay_us(uint32_t microseconds);
MivoHalCortexTimer mivo_hal_cortex_timer_get(uint32_t timeout_us);
bool mivo_hal_cortex_timer_is_expired(MivoHalCortexTimer timer);
