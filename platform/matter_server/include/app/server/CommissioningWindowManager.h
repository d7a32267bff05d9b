// The commissioning window: while it is open the node answers PASE, one
// attempt at a time, with the verifier of its commissionable data (a basic
// window) or the one an administrator gave (an enhanced window); it closes
// when its time runs out, after too many failed attempts, when a
// commissioning completes or when it is revoked.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <protocols/secure_channel/PASESession.h>
#include <protocols/secure_channel/SessionEstablishmentDelegate.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>

#include <cstdint>
#include <optional>

namespace chip {

class Server;

enum class CommissioningWindowAdvertisement : uint8_t {
    kAllSupported = 0,
    kDnssdOnly = 1,
};

class CommissioningWindowManager : public SessionEstablishmentDelegate, public Platform::HeapObject {
public:
    static constexpr System::Clock::Seconds32 kMaxCommissioningTimeout{900};
    static constexpr System::Clock::Seconds32 kMinCommissioningTimeout{180};
    static constexpr uint8_t kMaxFailedCommissioningAttempts = 20;
    static constexpr uint16_t kMaxDiscriminator = 0xFFF;
    // The fail-safe an established PASE session arms by itself.
    static constexpr uint32_t kPaseFailSafeSeconds = 60;

    CHIP_ERROR Init(Server* server);

    // Opens the window for `timeout` (180 to 900 s) with the commissionable
    // data provider's setup values. Needs the stack lock.
    CHIP_ERROR OpenBasicCommissioningWindow(System::Clock::Seconds32 timeout = kMaxCommissioningTimeout,
        CommissioningWindowAdvertisement advertisementMode = CommissioningWindowAdvertisement::kAllSupported);
    // Opens the window for `timeout` (180 to 900 s) with an administrator's
    // PAKE verifier, iterations (1000 to 100000), salt (16 to 32 bytes) and
    // discriminator (up to 4095): the administrator, of `fabricIndex` and
    // `vendorId`, is named while it is open. Needs the stack lock.
    CHIP_ERROR OpenEnhancedCommissioningWindow(System::Clock::Seconds32 timeout, uint16_t discriminator,
        const Crypto::Spake2pVerifier& verifier, uint32_t iterations, ByteSpan salt, FabricIndex fabricIndex,
        uint16_t vendorId);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const { return mWindowOpen; }
    bool IsEnhancedWindowOpen() const { return mWindowOpen && mEnhanced; }
    // The fabric of the administrator who opened the enhanced window (none
    // once that fabric is gone) and its vendor id.
    std::optional<FabricIndex> GetOpenerFabricIndex() const { return mOpenerFabricIndex; }
    std::optional<uint16_t> GetOpenerVendorId() const { return mOpenerVendorId; }
    // A fabric went: an opener of it is no longer named.
    void OnFabricRemoved(FabricIndex fabricIndex);
    CommissioningWindowAdvertisement GetAdvertisementMode() const { return mAdvertisementMode; }
    uint16_t GetDiscriminator() const { return mDiscriminator; }
    uint8_t GetFailedAttempts() const { return mFailedAttempts; }

    // SessionEstablishmentDelegate: the window's PASE responder.
    void OnSessionEstablishmentError(CHIP_ERROR error) override;
    void OnSessionEstablished(const SessionHandle& session) override;

private:
    static void OnWindowTimeout(System::Layer* layer, void* self);
    CHIP_ERROR StartResponder();
    CHIP_ERROR Open(System::Clock::Seconds32 timeout);
    // The commissionable service while the window is open.
    void Advertise();
    void Cleanup();

    Server* mServer = nullptr;
    PASESession mPairing;
    bool mWindowOpen = false;
    CommissioningWindowAdvertisement mAdvertisementMode = CommissioningWindowAdvertisement::kAllSupported;
    uint16_t mDiscriminator = 0;
    uint8_t mFailedAttempts = 0;
    // The enhanced window's PAKE parameters, kept while it is open: the
    // responder starts again after each session.
    bool mEnhanced = false;
    Crypto::Spake2pVerifier mVerifier;
    uint32_t mIterations = 0;
    uint8_t mSalt[Crypto::kSpake2p_Max_PBKDF_Salt_Length] = {};
    size_t mSaltLength = 0;
    std::optional<FabricIndex> mOpenerFabricIndex;
    std::optional<uint16_t> mOpenerVendorId;
};

} // namespace chip
