#pragma once
// Interrupt priorities, dispatch slots and exception names of the board.

#include <cstdint>

// Constant name of an exception number (interrupt line + 16), or null.
const char* mivo_hal_interrupt_get_name(uint8_t exception_number);

// Core cycles spent in dispatched interrupt routines and the system tick since
// start; wraps at 2^32. Read by the thread list's CPU accounting.
uint32_t mivo_hal_interrupt_get_time_in_isr_total();
