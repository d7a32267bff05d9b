#pragma once
// A log line that outside input can repeat without end (a flood, a peer
// sending junk): the first is logged, later ones at most once a second, each
// with the count so far.

#include <cstdint>

// Zero-initialised; one per kind of line.
struct MivoLogRepeat {
    uint32_t count;
    uint32_t last_tick;
    bool reported;
};

// Counts one occurrence; true when its line is due now (`repeat->count`
// then holds the occurrences so far).
bool mivo_log_repeat_due(MivoLogRepeat* repeat);
