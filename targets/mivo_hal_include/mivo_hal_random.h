#pragma once
// Hardware random numbers of the application core. No lock: callers
// serialise themselves.

#include <cstdint>

void mivo_hal_random_init();
// Writes exactly `len` bytes.
void mivo_hal_random_fill_buf(uint8_t* buf, uint32_t len);
