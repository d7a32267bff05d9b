// Runs a body as the reset context of a fresh simulated core and returns the
// crash message it stopped with ("" when it did not stop).
#pragma once

#include "mivo/core/memmgr.h"

#include <sim_harness.h>

#include <cstdint>
#include <string>

// Set by every crash before its report: the message text.
extern uintptr_t __mivo_check_message;

inline std::string crash_text_of(void (*body)()) {
    sim::reset();
    // The heap is set up long before any of this runs on the device.
    memmgr_heap_reset_for_test();
    mivo_free(mivo_malloc(1));
    __mivo_check_message = 0;
    sim::boot(body);
    const sim::RunResult result = sim::run_until([] { return false; }, 10 * sim::kNsPerS);
    if(!result.halted() || __mivo_check_message == 0) return "";
    return reinterpret_cast<const char*>(__mivo_check_message);
}
