// The PASE responder of a commissioning window: waits for a
// PBKDFParamRequest on the exchange manager, runs one SPAKE2+ exchange at a
// time against the window's verifier (a second attempt meanwhile is answered
// Busy) and hands the established secure session to its delegate.
#pragma once

#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <messaging/ExchangeMgr.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/PASEMessages.h>
#include <protocols/secure_channel/SessionEstablishmentDelegate.h>
#include <system/SystemClock.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip {

class PASESession final : public Messaging::UnsolicitedMessageHandler, public Messaging::ExchangeDelegate {
public:
    // A step of the peer's that does not come within this fails the attempt.
    static constexpr System::Clock::Timeout kStepTimeout{30000};
    // Busy answers ask the second initiator to wait this long.
    static constexpr uint16_t kBusyWaitMs = 1000;

    PASESession() = default;
    ~PASESession() override { Clear(); }
    PASESession(const PASESession&) = delete;
    PASESession& operator=(const PASESession&) = delete;

    // Registers for PBKDFParamRequest on `exchangeManager` and waits.
    // CHIP_ERROR_INVALID_ARGUMENT for a salt outside 16..32 bytes, an
    // iteration count outside 1000..100000 or no delegate;
    // CHIP_ERROR_INCORRECT_STATE while already waiting.
    CHIP_ERROR WaitForPairing(Messaging::ExchangeManager& exchangeManager, const Crypto::Spake2pVerifier& verifier,
                              uint32_t pbkdf2IterCount, ByteSpan salt, uint16_t passcodeId,
                              SessionEstablishmentDelegate* delegate);
    // Stops waiting: unregisters, aborts an attempt that runs (its session
    // slot is released, the delegate is not called) and wipes the verifier.
    void Clear();
    bool IsWaitingForPairing() const { return mExchangeManager != nullptr; }
    bool IsPairing() const { return mExchange != nullptr; }

    // UnsolicitedMessageHandler
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                            Messaging::ExchangeDelegate*& newDelegate) override;
    // ExchangeDelegate
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                 ByteSpan payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    enum class Step : uint8_t { kIdle, kExpectPake1, kExpectPake3 };
    CHIP_ERROR HandlePBKDFParamRequest(Messaging::ExchangeContext* ec, ByteSpan payload);
    CHIP_ERROR HandlePake1(ByteSpan payload);
    CHIP_ERROR HandlePake3(ByteSpan payload);
    void Fail(CHIP_ERROR error, bool sendStatus);
    void ResetAttempt();

    Messaging::ExchangeManager* mExchangeManager = nullptr;
    SessionEstablishmentDelegate* mDelegate = nullptr;
    Crypto::Spake2pVerifier mVerifier;
    uint32_t mIterations = 0;
    uint8_t mSalt[Crypto::kSpake2p_Max_PBKDF_Salt_Length] = {};
    size_t mSaltLength = 0;
    uint16_t mPasscodeId = 0;

    // The attempt that runs.
    Messaging::ExchangeContext* mExchange = nullptr;
    Step mStep = Step::kIdle;
    uint16_t mLocalSessionId = 0; // told to the peer; its slot comes at Pake3
    SessionHandle mSecureSession;
    uint16_t mPeerSessionId = 0;
    ReliableMessageProtocolConfig mPeerMRP;
    Crypto::Spake2p_P256_SHA256_HKDF_HMAC mSpake2p;
};

} // namespace chip
