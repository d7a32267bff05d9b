// The stack's clocks on the RTOS tick: monotonic from the 64-bit tick count
// (overflows in the high word), real time as an offset to it.
#include <platform/zyn/SystemTimeSupport.h>

#include "mivo/core/kernel.h"

#include <FreeRTOS.h>
#include <task.h>

#include <cmsis_sim.h>

namespace chip::System::Clock {

namespace {

// This is the overflow count last read from task context. The interrupt path reuses it because it
// cannot call vTaskSetTimeOutState.
uint32_t sNumOfOverflows = 0;
uint64_t sBootTimeUS = 0;

constexpr uint64_t kInitialRealTimeUS = 946684800000000ull; // 2000-01-01 00:00:00 UTC

// IPSR holds the active exception number in its low nine bits, and it is nonzero only in handler
// mode.
bool in_exception() { return (__get_IPSR() & 0x1FFu) != 0; }

} // namespace

namespace Internal {
ClockImpl gClockImpl;
} // namespace Internal

uint64_t get_ticks_since_boot() {
    if(in_exception()) {
        return static_cast<uint64_t>(sNumOfOverflows) << 32 | xTaskGetTickCountFromISR();
    }
    TimeOut_t state;
    // vTaskSetTimeOutState captures the tick count and the overflow count together, so the high
    // and low words come from the same instant.
    vTaskSetTimeOutState(&state);
    sNumOfOverflows = static_cast<uint32_t>(state.xOverflowCount);
    return static_cast<uint64_t>(sNumOfOverflows) << 32 | state.xTimeOnEntering;
}

Microseconds64 ClockImpl::GetMonotonicMicroseconds64() {
    // Example: at 1000 Hz, 5000 ticks give 5000 * 1000000 / 1000 = 5000000 µs. Multiplying before
    // dividing keeps sub-tick precision.
    return Microseconds64(get_ticks_since_boot() * 1000000ull / mivo_kernel_get_tick_frequency());
}

Milliseconds64 ClockImpl::GetMonotonicMilliseconds64() {
    return Milliseconds64(get_ticks_since_boot() * 1000ull / mivo_kernel_get_tick_frequency());
}

Microseconds64 GetClock_Monotonic() { return Internal::gClockImpl.GetMonotonicMicroseconds64(); }

CHIP_ERROR ClockImpl::GetClock_RealTime(Microseconds64&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

CHIP_ERROR ClockImpl::GetClock_RealTimeMS(Milliseconds64& aCurTime) {
    // An offset of 0 means the real time has never been set.
    if(sBootTimeUS == 0) return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
    aCurTime = Milliseconds64((GetClock_Monotonic().count() + sBootTimeUS) / 1000u);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::SetClock_RealTime(Microseconds64 aNewCurTime) {
    const uint64_t mono = GetClock_Monotonic().count();
    // A new time earlier than the monotonic clock leaves the offset at 0, which
    // GetClock_RealTimeMS then reports as not synced.
    sBootTimeUS = aNewCurTime.count() > mono ? aNewCurTime.count() - mono : 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR InitClock_RealTime() { return SystemClock().SetClock_RealTime(Microseconds64(kInitialRealTimeUS)); }

} // namespace chip::System::Clock
