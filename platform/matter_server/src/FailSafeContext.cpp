/*
 * Implements the commissioning fail-safe: arming starts a timer and sets a stored armed flag,
 * re-arming moves the timer, and expiry reverts the commissioning steps through an expiry handler.
 * A single cumulative deadline, set on the first arm, caps every later extension. Expiry is split
 * in two. Expire clears the state at once and marks the context busy, then OnCleanup runs the
 * handler later as scheduled work and clears the stored flag last. ArmFailSafe rejects any call
 * while that cleanup is pending.
 */
#include <app/FailSafeContext.h>

#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConfigurationManager.h>
#include <platform/PlatformManager.h>

#include <algorithm>

namespace chip::app {

namespace {
System::Clock::Timestamp Now() {
    return System::SystemClock().GetMonotonicTimestamp();
}
} // namespace

CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex accessingFabricIndex, System::Clock::Seconds32 expiry) {
    if(mBusy) return CHIP_ERROR_INCORRECT_STATE;
    // An expiry of zero disarms by forcing expiry, which runs the full revert; when unarmed it is
    // a no-op.
    if(expiry.count() == 0) {
        if(mArmed) ForceFailSafeTimerExpiry();
        return CHIP_NO_ERROR;
    }
    const System::Clock::Timestamp now = Now();
    if(!mArmed) {
        // The cumulative deadline and the owning fabric are fixed only on the first arm, so
        // re-arming cannot move them.
        mCumulativeDeadline = now + std::chrono::duration_cast<System::Clock::Milliseconds64>(kMaxCumulativeFailsafe);
        mFabricIndex = accessingFabricIndex;
    }
    const System::Clock::Timestamp wanted = now + std::chrono::duration_cast<System::Clock::Milliseconds64>(expiry);
    // For example, if 100 s remain before the cumulative deadline and 300 s are requested, the
    // timer runs for only 100 s.
    const System::Clock::Timestamp until = std::min(wanted, mCumulativeDeadline);
    const auto delay = System::Clock::Timeout(static_cast<uint32_t>((until - now).count()));
    DeviceLayer::SystemLayer().CancelTimer(&OnTimer, this);
    const CHIP_ERROR err = DeviceLayer::SystemLayer().StartTimer(delay, &OnTimer, this);
    if(err != CHIP_NO_ERROR) {
        // Without its timer nothing would ever revert: give up what it held.
        if(mArmed) Expire();
        return err;
    }
    if(!mArmed) {
        mArmed = true;
        SetArmedFlag(true);
    }
    return CHIP_NO_ERROR;
}

void FailSafeContext::DisarmFailSafe() {
    if(!mArmed) return;
    DeviceLayer::SystemLayer().CancelTimer(&OnTimer, this);
    Reset();
    SetArmedFlag(false);
}

void FailSafeContext::ForceFailSafeTimerExpiry() {
    if(!mArmed) return;
    DeviceLayer::SystemLayer().CancelTimer(&OnTimer, this);
    Expire();
}

System::Clock::Timeout FailSafeContext::RemainingTime() const {
    if(!mArmed) return System::Clock::Timeout(0);
    // The remaining time comes from the timer itself. The cast is needed only because the timer
    // API takes a non-const context.
    return DeviceLayer::SystemLayer().GetRemainingTime(&OnTimer, const_cast<FailSafeContext*>(this));
}

void FailSafeContext::OnTimer(System::Layer*, void* self) {
    ChipLogProgress(AppServer, "Fail-safe timer expired");
    static_cast<FailSafeContext*>(self)->Expire();
}

void FailSafeContext::Expire() {
    // The revert runs after the command or timer that caused it: an answer
    // still goes out on the session the revert ends.
    const FabricIndex fabric = mAddNocInvoked ? mFabricIndex : kUndefinedFabricIndex;
    const bool addNoc = mAddNocInvoked;
    Reset();
    mBusy = true;
    mPendingFabric = fabric;
    mPendingAddNoc = addNoc;
    // If the work cannot be scheduled, the cleanup runs inline instead of never running.
    if(DeviceLayer::SystemLayer().ScheduleWork(&OnCleanup, this) != CHIP_NO_ERROR) OnCleanup(nullptr, this);
}

void FailSafeContext::OnCleanup(System::Layer*, void* self) {
    auto& context = *static_cast<FailSafeContext*>(self);
    // Guards against running the cleanup twice, for example inline and then again from the
    // schedule.
    if(!context.mBusy) return;
    if(context.mExpiryHandler != nullptr) context.mExpiryHandler(context.mExpiryContext, context.mPendingFabric, context.mPendingAddNoc);
    context.mBusy = false;
    // The flag goes last: a restart before the revert finished reverts again.
    context.SetArmedFlag(false);
}

void FailSafeContext::Reset() {
    mArmed = false;
    mFabricIndex = kUndefinedFabricIndex;
    mCumulativeDeadline = System::Clock::Timestamp(0);
    mCsrRequested = false;
    mCsrForUpdateNoc = false;
    mAddTrustedRootInvoked = false;
    mAddNocInvoked = false;
    mUpdateNocInvoked = false;
}

// Failure to store the flag is only logged; the in-memory state has already changed.
void FailSafeContext::SetArmedFlag(bool armed) {
    const CHIP_ERROR err = DeviceLayer::ConfigurationMgr().SetFailSafeArmed(armed);
    if(err != CHIP_NO_ERROR) ChipLogError(AppServer, "Failed to store the fail-safe flag: %lx", static_cast<unsigned long>(err));
}

} // namespace chip::app
