// The stack's clocks on the RTOS tick.
#pragma once

#include <system/SystemClock.h>

namespace chip::System::Clock {

class ClockImpl final : public ClockBase {
public:
    Microseconds64 GetMonotonicMicroseconds64() override;
    Milliseconds64 GetMonotonicMilliseconds64() override;
    CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) override;
    CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) override;
    CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) override;
};

// Overflow count in the high word, tick count in the low word.
uint64_t get_ticks_since_boot();
Microseconds64 GetClock_Monotonic();
// The real time starts at 2000-01-01 00:00:00 UTC.
CHIP_ERROR InitClock_RealTime();

namespace Internal {
extern ClockImpl gClockImpl;
} // namespace Internal

} // namespace chip::System::Clock
