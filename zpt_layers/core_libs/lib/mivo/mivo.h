#pragma once
// The core runtime and its start entry points.

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"

// Core start, before the scheduler: thread reaper queue, log, record registry.
void mivo_init();
// Starts the scheduler; returns only when it fails to start.
void mivo_run();
// The thread reaper loop of the start-up thread.
[[noreturn]] void mivo_background();
