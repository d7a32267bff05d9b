#pragma once
// The board's two initialisation sequences: early from `main` before the
// scheduler, late first thing in the "Init" thread.

void mivo_hal_init_early();
void mivo_hal_init();
