#pragma once
// Debug access of the board.

void mivo_hal_debug_enable();
