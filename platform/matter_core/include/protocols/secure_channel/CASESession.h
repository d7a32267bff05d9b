// The CASE responder: answers Sigma1 on the exchange manager for every
// fabric of this node while the server runs, a fixed pool of attempts at
// once (one more is answered Busy), and hands each established secure
// session (fabric, the initiator's node id) to its delegate. Resumption is
// not offered: a Sigma1 that asks for it gets a full Sigma2.
#pragma once

#include <access/SubjectDescriptor.h>
#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <messaging/ExchangeMgr.h>
#include <protocols/secure_channel/CASEMessages.h>
#include <protocols/secure_channel/SessionEstablishmentDelegate.h>
#include <system/SystemClock.h>

#include <cstddef>
#include <cstdint>

namespace chip {

// This node's fabrics as CASE needs them (the server adapts its fabric
// table). Called on the stack's thread, during a message's handling.
class CASEFabricDelegate {
public:
    struct Fabric {
        FabricIndex fabricIndex = kUndefinedFabricIndex;
        uint64_t fabricId = 0;
        NodeId nodeId = kUndefinedNodeId;
        Crypto::P256PublicKey rootPublicKey;
    };
    virtual ~CASEFabricDelegate() = default;
    // The i-th fabric, from 0; false past the last.
    virtual bool GetFabric(size_t i, Fabric& out) = 0;
    // The i-th operational IPK of the fabric (group key set 0), from 0;
    // false past the last.
    virtual bool GetIPK(FabricIndex fabricIndex, size_t i, uint8_t (&out)[CASE::kIPKLength]) = 0;
    virtual CHIP_ERROR FetchRootCert(FabricIndex fabricIndex, MutableByteSpan& out) = 0;
    // Empty when the fabric has none.
    virtual CHIP_ERROR FetchICACert(FabricIndex fabricIndex, MutableByteSpan& out) = 0;
    virtual CHIP_ERROR FetchNOCCert(FabricIndex fabricIndex, MutableByteSpan& out) = 0;
    virtual CHIP_ERROR SignWithOpKeypair(FabricIndex fabricIndex, ByteSpan message,
                                         Crypto::P256ECDSASignature& out) = 0;
    // What the peer's certificates are checked against
    // (credentials/CHIPCert.h).
    virtual Credentials::CertCheckTime GetCertCheckTime() = 0;
};

class CASESession final : public Messaging::UnsolicitedMessageHandler, public Messaging::ExchangeDelegate {
public:
    static constexpr size_t kMaxAttempts = 2;
    // Sigma3 must come within this.
    static constexpr System::Clock::Timeout kStepTimeout{30000};
    // Busy answers ask the initiator to wait this long.
    static constexpr uint16_t kBusyWaitMs = 1000;

    CASESession() = default;
    ~CASESession() override { Shutdown(); }
    CASESession(const CASESession&) = delete;
    CASESession& operator=(const CASESession&) = delete;

    // Registers for Sigma1. `delegate` (may be null) hears of each attempt.
    // CHIP_ERROR_INVALID_ARGUMENT without fabrics; CHIP_ERROR_INCORRECT_STATE
    // while already listening.
    CHIP_ERROR ListenForSessionEstablishment(Messaging::ExchangeManager& exchangeManager, CASEFabricDelegate* fabrics,
                                             SessionEstablishmentDelegate* delegate = nullptr);
    // Unregisters and aborts every attempt that runs (their session slots
    // go back; the delegate is not called).
    void Shutdown();
    bool IsListening() const { return mExchangeManager != nullptr; }
    size_t AttemptsRunning() const;

    // UnsolicitedMessageHandler
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                            Messaging::ExchangeDelegate*& newDelegate) override;
    // ExchangeDelegate
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                 ByteSpan payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    struct Attempt {
        Messaging::ExchangeContext* exchange = nullptr;
        SessionHandle secureSession;
        CASEFabricDelegate::Fabric fabric;
        uint8_t ipk[CASE::kIPKLength] = {};
        uint16_t peerSessionId = 0;
        ReliableMessageProtocolConfig peerMRP;
        uint8_t initiatorEphPubKey[CASE::kPublicKeyLength] = {};
        Crypto::P256Keypair ephemeral;
        Crypto::P256ECDHDerivedSecret sharedSecret;
        Crypto::Hash_SHA256_stream transcript;
    };

    Attempt* Find(const Messaging::ExchangeContext* ec);
    Attempt* FreeAttempt();
    // NoSharedTrustRoots when no fabric answers the destination identifier.
    CHIP_ERROR FindFabric(const CASE::Sigma1& sigma1, Attempt& attempt);
    CHIP_ERROR HandleSigma1(Attempt& attempt, ByteSpan payload);
    CHIP_ERROR SendSigma2(Attempt& attempt, const CASE::Sigma1& sigma1);
    CHIP_ERROR HandleSigma3(Attempt& attempt, ByteSpan payload);
    void Fail(Attempt& attempt, CHIP_ERROR error, bool sendStatus);
    void Reset(Attempt& attempt);

    Messaging::ExchangeManager* mExchangeManager = nullptr;
    CASEFabricDelegate* mFabrics = nullptr;
    SessionEstablishmentDelegate* mDelegate = nullptr;
    Attempt mAttempts[kMaxAttempts];
};

} // namespace chip
