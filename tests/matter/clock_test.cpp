// The clocks: monotonic across the 32-bit tick wrap, real time from the
// stack start.
#include "matter_test.h"

#include <platform/zyn/SystemTimeSupport.h>

#include <sim_harness.h>

namespace {

using namespace matter_test;
using namespace chip::System;

TEST(Clock, MonotonicAcrossTheTickWrapAndMicrosecondsFromMilliseconds) {
    fw_test::BootOptions options;
    // The tick count starts 50 below 2^32. The 100 ms delay therefore crosses the 32-bit wrap, and
    // the 64-bit clock must keep counting past it.
    options.before_scheduler = [] { sim::set_tick_count((1ull << 32) - 50); };
    ASSERT_TRUE(run(
        [] {
            Clock::ClockBase& clock = SystemClock();
            const uint64_t before = clock.GetMonotonicMilliseconds64().count();
            EXPECT_LT(before, 1ull << 32);
            mivo_delay_ms(100);
            const uint64_t after = clock.GetMonotonicTimestamp().count();
            EXPECT_GE(after, 1ull << 32);
            EXPECT_GE(after - before, 100u);
            EXPECT_LT(after - before, 110u);
            // Two separate reads must agree exactly at 1000 to 1, so the microsecond value follows
            // from the millisecond one.
            EXPECT_EQ(clock.GetMonotonicMicroseconds64().count(), 1000 * clock.GetMonotonicMilliseconds64().count());
            EXPECT_EQ(Clock::get_ticks_since_boot() >> 32, 1u);
        },
        kDefaultLimitNs, options));
}

// Real time is unavailable until the stack starts, and a failed read leaves rt at its seeded 123.
// Setting real time to 0 makes it unsynced again.
TEST(Clock, RealTimeStartsAt2000WithTheStack) {
    erase_store();
    ASSERT_TRUE(run([] {
        Clock::ClockBase& clock = SystemClock();
        Clock::Milliseconds64 rt{123};
        EXPECT_EQ(clock.GetClock_RealTimeMS(rt), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
        EXPECT_EQ(rt.count(), 123u);
        const uint64_t before_start = clock.GetMonotonicMilliseconds64().count();
        start_stack();
        const uint64_t after_start = clock.GetMonotonicMilliseconds64().count();
        mivo_delay_ms(250);
        ASSERT_EQ(clock.GetClock_RealTimeMS(rt), CHIP_NO_ERROR);
        const uint64_t now = clock.GetMonotonicMilliseconds64().count();
        // 2000-01-01 00:00:00 UTC at the start, then on with the monotonic clock.
        EXPECT_GE(rt.count(), 946684800000ull + (now - after_start));
        // The stack's start moment lies between before_start and after_start. So real time is
        // bounded below by the time since after_start and above by the time since before_start.
        EXPECT_LE(rt.count(), 946684800000ull + (now - before_start));
        Clock::Microseconds64 us{};
        EXPECT_EQ(clock.GetClock_RealTime(us), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        // Only the millisecond getter is supported; the microsecond one returns
        // UNSUPPORTED_CHIP_FEATURE.
        EXPECT_EQ(clock.SetClock_RealTime(Clock::Microseconds64(0)), CHIP_NO_ERROR);
        EXPECT_EQ(clock.GetClock_RealTimeMS(rt), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
    }));
}

} // namespace
