// The commissioning window: while it is open the node answers PASE with the
// verifier of its commissionable data, one attempt at a time; it closes when
// its time runs out or after too many failed attempts.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <protocols/secure_channel/PASESession.h>
#include <protocols/secure_channel/SessionEstablishmentDelegate.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>

#include <cstdint>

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
    // The fail-safe an established PASE session arms by itself.
    static constexpr uint32_t kPaseFailSafeSeconds = 60;

    CHIP_ERROR Init(Server* server);

    // Opens the window for `timeout` (180 to 900 s) with the commissionable
    // data provider's setup values. Needs the stack lock.
    CHIP_ERROR OpenBasicCommissioningWindow(System::Clock::Seconds32 timeout = kMaxCommissioningTimeout,
        CommissioningWindowAdvertisement advertisementMode = CommissioningWindowAdvertisement::kAllSupported);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const { return mWindowOpen; }
    CommissioningWindowAdvertisement GetAdvertisementMode() const { return mAdvertisementMode; }
    uint16_t GetDiscriminator() const { return mDiscriminator; }
    uint8_t GetFailedAttempts() const { return mFailedAttempts; }

    // SessionEstablishmentDelegate: the window's PASE responder.
    void OnSessionEstablishmentError(CHIP_ERROR error) override;
    void OnSessionEstablished(const SessionHandle& session) override;

private:
    static void OnWindowTimeout(System::Layer* layer, void* self);
    CHIP_ERROR StartResponder();
    // The commissionable service while the window is open.
    void Advertise();
    void Cleanup();

    Server* mServer = nullptr;
    PASESession mPairing;
    bool mWindowOpen = false;
    CommissioningWindowAdvertisement mAdvertisementMode = CommissioningWindowAdvertisement::kAllSupported;
    uint16_t mDiscriminator = 0;
    uint8_t mFailedAttempts = 0;
};

} // namespace chip
