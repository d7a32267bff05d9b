#pragma once
// Glue between the system tick and the kernel.

void mivo_hal_os_init();
// The tick work of the SysTick handler; ticks before the scheduler runs are
// ignored.
void mivo_hal_os_tick();
