// Provisional: the interrupt dispatch that counts time in interrupts is not
// there yet, so no cycles are counted.

#include "mivo_hal_interrupt.h"

uint32_t mivo_hal_interrupt_get_time_in_isr_total() {
    return 0;
}
