// The CASE initiator: opens a secure session to a peer node of one of this
// node's fabrics (Sigma1, the peer's Sigma2 checked against the fabric's
// root and the expected node id, Sigma3 with this node's operational
// identity), one attempt at a time, and hands the session to its caller.
#pragma once

#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <messaging/ExchangeMgr.h>
#include <protocols/secure_channel/CASEMessages.h>
#include <protocols/secure_channel/CASESession.h>
#include <system/SystemClock.h>
#include <transport/Session.h>

#include <functional>
#include <optional>

namespace chip {

class CASEClient final : public Messaging::ExchangeDelegate {
public:
    // How long each of the peer's answers may take.
    static constexpr System::Clock::Timeout kStepTimeout{30000};
    // The outcome: a session on success, none otherwise.
    using Done = std::function<void(CHIP_ERROR result, std::optional<SessionHandle> session)>;

    CASEClient() = default;
    ~CASEClient() override { Abort(); }
    CASEClient(const CASEClient&) = delete;
    CASEClient& operator=(const CASEClient&) = delete;

    // Starts an attempt towards `peer` at `address` on `fabric`; `done` is
    // called once, later (never from within this call). Busy while an
    // attempt runs; CHIP_ERROR_KEY_NOT_FOUND for a fabric the
    // delegate does not have.
    CHIP_ERROR EstablishSession(Messaging::ExchangeManager& exchanges, CASEFabricDelegate& fabrics, FabricIndex fabric,
                                NodeId peer, const Transport::PeerAddress& address, Done done);
    // Ends a running attempt; its `done` is not called.
    void Abort();
    bool IsRunning() const { return mExchange != nullptr; }

    // ExchangeDelegate
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header, ByteSpan payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

private:
    CHIP_ERROR SendSigma1();
    CHIP_ERROR HandleSigma2(ByteSpan payload);
    CHIP_ERROR Activate();
    void Finish(CHIP_ERROR result);
    void Clear();

    Messaging::ExchangeManager* mExchanges = nullptr;
    CASEFabricDelegate* mFabrics = nullptr;
    Messaging::ExchangeContext* mExchange = nullptr;
    Done mDone;
    CASEFabricDelegate::Fabric mFabric;
    NodeId mPeer = kUndefinedNodeId;
    Transport::PeerAddress mAddress;
    SessionHandle mSecure;
    uint8_t mIpk[CASE::kIPKLength] = {};
    uint16_t mPeerSessionId = 0;
    ReliableMessageProtocolConfig mPeerMRP;
    Crypto::P256Keypair mEphemeral;
    Crypto::P256ECDHDerivedSecret mSecret;
    Crypto::Hash_SHA256_stream mTranscript;
    bool mSentSigma3 = false;
};

} // namespace chip
