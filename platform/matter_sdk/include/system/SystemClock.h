// The stack's clocks: monotonic and real time, behind one clock object that
// the platform supplies.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>

#include <chrono>
#include <cstdint>

namespace chip::System::Clock {

using Microseconds64 = std::chrono::duration<uint64_t, std::micro>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Timestamp = Milliseconds64;
using Timeout = Milliseconds32;

class ClockBase : public Platform::HeapObject {
public:
    virtual ~ClockBase() = default;
    // The monotonic milliseconds, never smaller than the last value handed
    // out (a clock going backwards stops the system).
    virtual Timestamp GetMonotonicTimestamp();
    virtual Microseconds64 GetMonotonicMicroseconds64() = 0;
    virtual Milliseconds64 GetMonotonicMilliseconds64() = 0;
    virtual CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) = 0;
    virtual CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) = 0;
    virtual CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) = 0;

protected:
    Timestamp mLastTimestamp{0};
};

namespace Internal {
extern ClockBase* gClockBase;
} // namespace Internal

} // namespace chip::System::Clock

namespace chip::System {
inline Clock::ClockBase& SystemClock() { return *Clock::Internal::gClockBase; }
} // namespace chip::System
