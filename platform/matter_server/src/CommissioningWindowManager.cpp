/*
 * Runs the device's commissioning window: it opens a basic window from the factory passcode data
 * or an enhanced one from a verifier the caller supplies, then starts a PASE responder, a timeout
 * timer and a commissionable advertisement. Open does the shared work for both kinds of window,
 * and Cleanup undoes all of it: it stops the timer, the pairing and the advertisement and wipes
 * the verifier. Status is published through the source installed in Init and a change notice
 * whenever the open state or opener changes. PASE outcomes come back through the two session
 * callbacks, which count failures, arm a fail-safe and restart the responder.
 */
#include <app/server/CommissioningWindowManager.h>

#include <app/clusters/CommissioningWindowStatus.h>
#include <app/server/Server.h>
#include <lib/dnssd/Advertiser.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/PlatformManager.h>
#include <protocols/secure_channel/Constants.h>

#include <cstring>

namespace chip {

CHIP_ERROR CommissioningWindowManager::Init(Server* server) {
    if(server == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    mServer = server;
    // The status source reads the window from the Server singleton rather than capturing this, so
    // it reports whatever manager that singleton holds. A closed window returns a
    // default-constructed state.
    app::im::SetCommissioningWindowStatusSource([] {
        const CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
        app::im::CommissioningWindowState state;
        if(!window.IsCommissioningWindowOpen()) return state;
        state.status = window.IsEnhancedWindowOpen() ? app::im::CommissioningWindowStatus::kEnhancedWindowOpen
                                                     : app::im::CommissioningWindowStatus::kBasicWindowOpen;
        state.adminFabricIndex = window.GetOpenerFabricIndex();
        state.adminVendorId = window.GetOpenerVendorId();
        return state;
    });
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(System::Clock::Seconds32 timeout,
    CommissioningWindowAdvertisement advertisementMode) {
    // A second open while one is open is refused rather than replacing the first window's
    // parameters.
    if(mServer == nullptr || mWindowOpen) return CHIP_ERROR_INCORRECT_STATE;
    if(timeout < kMinCommissioningTimeout || timeout > kMaxCommissioningTimeout) return CHIP_ERROR_INVALID_ARGUMENT;
    DeviceLayer::CommissionableDataProvider* provider = DeviceLayer::GetCommissionableDataProvider();
    if(provider == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    // A basic window takes its discriminator from the provider, and its verifier is read later, in
    // StartResponder.
    CHIP_ERROR err = provider->GetSetupDiscriminator(mDiscriminator);
    if(err != CHIP_NO_ERROR) return err;
    mAdvertisementMode = advertisementMode;
    mEnhanced = false;
    return Open(timeout);
}

CHIP_ERROR CommissioningWindowManager::OpenEnhancedCommissioningWindow(System::Clock::Seconds32 timeout,
    uint16_t discriminator, const Crypto::Spake2pVerifier& verifier, uint32_t iterations, ByteSpan salt,
    FabricIndex fabricIndex, uint16_t vendorId) {
    if(mServer == nullptr || mWindowOpen) return CHIP_ERROR_INCORRECT_STATE;
    // Every parameter is range-checked before any member changes, so a rejected request leaves an
    // open window, or the idle state, untouched.
    if(timeout < kMinCommissioningTimeout || timeout > kMaxCommissioningTimeout || discriminator > kMaxDiscriminator ||
        iterations < Crypto::kSpake2p_Min_PBKDF_Iterations || iterations > Crypto::kSpake2p_Max_PBKDF_Iterations ||
        salt.size() < Crypto::kSpake2p_Min_PBKDF_Salt_Length || salt.size() > Crypto::kSpake2p_Max_PBKDF_Salt_Length)
        return CHIP_ERROR_INVALID_ARGUMENT;
    mDiscriminator = discriminator;
    mAdvertisementMode = CommissioningWindowAdvertisement::kAllSupported;
    mEnhanced = true;
    mVerifier = verifier;
    mIterations = iterations;
    // The salt length was checked against the maximum above before this copy.
    memcpy(mSalt, salt.data(), salt.size());
    mSaltLength = salt.size();
    // Only an enhanced window records an opener; Cleanup clears it, so a basic window reports
    // none.
    mOpenerFabricIndex = fabricIndex;
    mOpenerVendorId = vendorId;
    return Open(timeout);
}

CHIP_ERROR CommissioningWindowManager::Open(System::Clock::Seconds32 timeout) {
    // A new window starts with a fresh failure count.
    mFailedAttempts = 0;
    CHIP_ERROR err = StartResponder();
    if(err == CHIP_NO_ERROR) err = DeviceLayer::SystemLayer().StartTimer(timeout, &OnWindowTimeout, this);
    // If either the responder or the timer fails, Cleanup tears down whatever did start.
    // mWindowOpen is still false there, so no status change is reported.
    if(err != CHIP_NO_ERROR) {
        Cleanup();
        return err;
    }
    mWindowOpen = true;
    app::im::CommissioningWindowStatusChanged();
    ChipLogProgress(AppServer, "Commissioning window open for %lu s, discriminator %u%s",
        static_cast<unsigned long>(timeout.count()), static_cast<unsigned>(mDiscriminator),
        mEnhanced ? " (enhanced)" : "");
    Advertise();
    return CHIP_NO_ERROR;
}

void CommissioningWindowManager::OnFabricRemoved(FabricIndex fabricIndex) {
    // Only the opener's own fabric matters; the window itself stays open without an opener.
    if(!mOpenerFabricIndex || *mOpenerFabricIndex != fabricIndex) return;
    mOpenerFabricIndex.reset();
    if(mWindowOpen) app::im::CommissioningWindowStatusChanged();
}

CHIP_ERROR CommissioningWindowManager::StartResponder() {
    if(mEnhanced) {
        return mPairing.WaitForPairing(mServer->GetExchangeManager(), mVerifier, mIterations, ByteSpan(mSalt, mSaltLength),
            Protocols::SecureChannel::kDefaultCommissioningPasscodeId, this);
    }
    // For a basic window the PASE parameters are read fresh from the provider on each start, so a
    // restart after a session picks them up again.
    DeviceLayer::CommissionableDataProvider* provider = DeviceLayer::GetCommissionableDataProvider();
    uint32_t iterations = 0;
    uint8_t salt[Crypto::kSpake2p_Max_PBKDF_Salt_Length];
    uint8_t verifier[Crypto::kSpake2p_VerifierSerialized_Length];
    MutableByteSpan saltSpan(salt);
    MutableByteSpan verifierSpan(verifier);
    size_t verifierLength = 0;
    Crypto::Spake2pVerifier spake2pVerifier;
    CHIP_ERROR err = provider->GetSpake2pIterationCount(iterations);
    if(err == CHIP_NO_ERROR) err = provider->GetSpake2pSalt(saltSpan);
    if(err == CHIP_NO_ERROR) err = provider->GetSpake2pVerifier(verifierSpan, verifierLength);
    // A verifier of the wrong length is rejected before Deserialize sees it.
    if(err == CHIP_NO_ERROR && verifierLength != Crypto::kSpake2p_VerifierSerialized_Length) err = CHIP_ERROR_INVALID_ARGUMENT;
    if(err == CHIP_NO_ERROR) err = spake2pVerifier.Deserialize(ByteSpan(verifier, verifierLength));
    if(err == CHIP_NO_ERROR) {
        err = mPairing.WaitForPairing(mServer->GetExchangeManager(), spake2pVerifier, iterations,
            ByteSpan(salt, saltSpan.size()), Protocols::SecureChannel::kDefaultCommissioningPasscodeId, this);
    }
    // The stack copies of the verifier are wiped on every path, including when an earlier call
    // failed.
    Crypto::ClearSecretData(verifier, sizeof verifier);
    Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&spake2pVerifier), sizeof spake2pVerifier);
    return err;
}

void CommissioningWindowManager::Advertise() {
    Dnssd::CommissionAdvertisingParameters params;
    params.port = mServer->GetSecuredPort();
    params.longDiscriminator = mDiscriminator;
    // Commissioning mode 2 advertises an enhanced window and 1 a basic one.
    params.commissioningMode = mEnhanced ? 2 : 1;
    if(DeviceLayer::DeviceInstanceInfoProvider* info = DeviceLayer::GetDeviceInstanceInfoProvider()) {
        (void)info->GetVendorId(params.vendorId);
        (void)info->GetProductId(params.productId);
    }
    const CHIP_ERROR err = Dnssd::ServiceAdvertiser::Instance().AdvertiseCommissionable(params);
    // A failed advertisement is only logged: the window stays open and can still be reached on the
    // secured port.
    if(err != CHIP_NO_ERROR)
        ChipLogError(AppServer, "Commissionable advertisement failed: %lx", static_cast<unsigned long>(err));
}

void CommissioningWindowManager::CloseCommissioningWindow() {
    // Closing twice, for example by a timeout and a command, does nothing the second time.
    if(!mWindowOpen) return;
    Cleanup();
    ChipLogProgress(AppServer, "Commissioning window closed");
}

void CommissioningWindowManager::Cleanup() {
    DeviceLayer::SystemLayer().CancelTimer(&OnWindowTimeout, this);
    mPairing.Clear();
    Dnssd::ServiceAdvertiser::Instance().RemoveCommissionable();
    // wasOpen lets Cleanup also serve a failed Open without reporting a change that subscribers
    // never saw.
    const bool wasOpen = mWindowOpen;
    mWindowOpen = false;
    mFailedAttempts = 0;
    mEnhanced = false;
    Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&mVerifier), sizeof mVerifier);
    mIterations = 0;
    mSaltLength = 0;
    mOpenerFabricIndex.reset();
    mOpenerVendorId.reset();
    if(wasOpen) app::im::CommissioningWindowStatusChanged();
}

void CommissioningWindowManager::OnWindowTimeout(System::Layer*, void* self) {
    ChipLogProgress(AppServer, "Commissioning window timed out");
    static_cast<CommissioningWindowManager*>(self)->CloseCommissioningWindow();
}

void CommissioningWindowManager::OnSessionEstablishmentError(CHIP_ERROR error) {
    if(!mWindowOpen) return;
    ChipLogError(AppServer, "PASE session establishment failed: %lx", static_cast<unsigned long>(error));
    // The responder keeps waiting after a failed attempt.
    if(++mFailedAttempts >= kMaxFailedCommissioningAttempts) {
        ChipLogError(AppServer, "Too many failed PASE attempts");
        CloseCommissioningWindow();
    }
}

void CommissioningWindowManager::OnSessionEstablished(const SessionHandle& session) {
    if(!mWindowOpen) return;
    ChipLogProgress(AppServer, "PASE session established");
    // The commissioner gets a fail-safe of its own; without one what it adds
    // could never be reverted, so the session goes.
    app::FailSafeContext& failSafe = mServer->GetFailSafeContext();
    // An existing fail-safe is left as it is. Otherwise one is armed with no fabric index, for
    // kPaseFailSafeSeconds.
    if(!failSafe.IsFailSafeArmed() &&
        failSafe.ArmFailSafe(kUndefinedFabricIndex, System::Clock::Seconds32(kPaseFailSafeSeconds)) != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Failed to arm the fail-safe for the PASE session");
        mServer->GetSecureSessionManager().ExpireSession(session);
    }
    // The window stays open until its time runs out: the next pairing waits.
    if(!mPairing.IsWaitingForPairing() && StartResponder() != CHIP_NO_ERROR) CloseCommissioningWindow();
}

} // namespace chip
