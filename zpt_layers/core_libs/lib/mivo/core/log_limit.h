#pragma once
// Log lines that outside input can repeat at will (a flood of bad frames or
// messages): the first occurrence of each kind is logged, then at most one a
// second, with the number of occurrences so far.

#include "mivo/core/log.h"

#include <cstdint>

// One per kind of line; zero-filled at start (a static or a zeroed field).
struct MivoLogLimit {
    uint32_t count;
    uint32_t last_tick;
    bool printed;
};

// Counts one occurrence; true when this one is to be logged. `count` (may be
// null) gets the occurrences so far.
bool mivo_log_limit_take(MivoLogLimit* limit, uint32_t* count);

// The line when `mivo_log_limit_take` lets it through; after the first,
// " (N so far)" follows its text.
void mivo_log_print_limited(MivoLogLimit* limit, MivoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
