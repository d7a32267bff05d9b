#include "mivo_hal_debug.h"

// Debug access stays as the boot left it on this board.
void mivo_hal_debug_enable() {}
