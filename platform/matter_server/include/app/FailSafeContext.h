// The fail-safe: while armed, what a commissioner adds (root, operational
// key, fabric) stays pending and is reverted when the timer runs out,
// unless CommissioningComplete commits it first. The arming fabric owns it:
// an admin of another fabric finds it busy.
#pragma once

#include <access/SubjectDescriptor.h>
#include <lib/core/CHIPError.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>

#include <cstdint>

namespace chip::app {

class FailSafeContext {
public:
    // The longest the fail-safe may stay armed after its first arming,
    // however often it is re-armed.
    static constexpr System::Clock::Seconds32 kMaxCumulativeFailsafe{900};

    // Told once the fail-safe ran out (or was expired at once), soon after
    // it disarmed: `fabricIndex` is the fabric whose commissioning it held
    // (kUndefinedFabricIndex when AddNOC never succeeded under it).
    using ExpiryHandler = void (*)(void* context, FabricIndex fabricIndex, bool addNocInvoked);
    void SetExpiryHandler(ExpiryHandler handler, void* context) {
        mExpiryHandler = handler;
        mExpiryContext = context;
    }

    // Arms, or re-arms, for `expiry` (bounded by the cumulative limit);
    // a zero `expiry` on an armed fail-safe expires it now. Sets the
    // stored FailSafeArmed flag.
    CHIP_ERROR ArmFailSafe(FabricIndex accessingFabricIndex, System::Clock::Seconds32 expiry);
    // Commissioning complete: disarms without reverting, clears the flag.
    void DisarmFailSafe();
    // Runs the expiry now (revert).
    void ForceFailSafeTimerExpiry();

    bool IsFailSafeArmed() const { return mArmed; }
    // Expired, its revert not yet run: nobody may arm it meanwhile.
    bool IsFailSafeBusy() const { return mBusy; }
    // Armed for this fabric (PASE before AddNOC: the undefined fabric).
    bool IsFailSafeArmed(FabricIndex accessingFabricIndex) const { return mArmed && mFabricIndex == accessingFabricIndex; }
    bool MatchesFabricIndex(FabricIndex accessingFabricIndex) const { return mFabricIndex == accessingFabricIndex; }
    FabricIndex GetFabricIndex() const { return mFabricIndex; }

    // What happened under the fail-safe, for the order of the commands.
    void SetCsrRequested(bool forUpdateNoc) {
        mCsrRequested = true;
        mCsrForUpdateNoc = forUpdateNoc;
    }
    bool CsrRequestHasBeenInvoked() const { return mCsrRequested; }
    bool IsCsrRequestForUpdateNoc() const { return mCsrForUpdateNoc; }
    void SetAddTrustedRootCertInvoked() { mAddTrustedRootInvoked = true; }
    bool AddTrustedRootCertHasBeenInvoked() const { return mAddTrustedRootInvoked; }
    // The fail-safe moves to the fabric AddNOC made.
    void SetAddNocCommandInvoked(FabricIndex nocFabricIndex) {
        mAddNocInvoked = true;
        mFabricIndex = nocFabricIndex;
    }
    bool AddNocCommandHasBeenInvoked() const { return mAddNocInvoked; }
    // UpdateNOC changed the arming fabric's credentials.
    void SetUpdateNocCommandInvoked() { mUpdateNocInvoked = true; }
    bool UpdateNocCommandHasBeenInvoked() const { return mUpdateNocInvoked; }

    // The time left (0 when disarmed), for tests and logs.
    System::Clock::Timeout RemainingTime() const;

private:
    static void OnTimer(System::Layer* layer, void* self);
    static void OnCleanup(System::Layer* layer, void* self);
    void Expire();
    void Reset();
    void SetArmedFlag(bool armed);

    ExpiryHandler mExpiryHandler = nullptr;
    void* mExpiryContext = nullptr;
    bool mArmed = false;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    System::Clock::Timestamp mCumulativeDeadline{0};
    bool mCsrRequested = false;
    bool mCsrForUpdateNoc = false;
    bool mAddTrustedRootInvoked = false;
    bool mAddNocInvoked = false;
    bool mUpdateNocInvoked = false;
    bool mBusy = false;
    FabricIndex mPendingFabric = kUndefinedFabricIndex;
    bool mPendingAddNoc = false;
};

} // namespace chip::app
