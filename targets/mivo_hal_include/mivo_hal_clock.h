#pragma once
// Clock tree of the application core: 40 MHz reference, 180 MHz SoC PLL,
// 1 kHz system tick. Called only from the two initialisation sequences.

void mivo_hal_clock_init_early();
void mivo_hal_clock_init();
