// The session manager: decodes, authenticates and decrypts what the
// transport receives, drops what fails, spots duplicates, and hands the
// rest to the exchange manager; encodes and encrypts what is sent. Sessions
// live in fixed pools.
#pragma once

#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <system/SystemLayer.h>
#include <transport/Session.h>
#include <transport/raw/Base.h>
#include <transport/raw/MessageHeader.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip {

enum class DuplicateMessage : uint8_t { kNo, kYes };

class SessionMessageDelegate {
public:
    virtual ~SessionMessageDelegate() = default;
    virtual void OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                                   const SessionHandle& session, DuplicateMessage isDuplicate, ByteSpan payload) = 0;
};

// Told before a session is released (its handle still valid in the call).
class SessionReleaseDelegate {
public:
    virtual ~SessionReleaseDelegate() = default;
    virtual void OnSessionReleased(const SessionHandle& session) = 0;
    // Whether something still works on the session (an exchange); such a
    // session is not evicted to make room for a new peer.
    virtual bool IsSessionInUse(const SessionHandle& session) {
        (void)session;
        return false;
    }
};

// Holds the groups' keys and takes their messages.
class GroupMessageDelegate {
public:
    class KeyVisitor {
    public:
        virtual ~KeyVisitor() = default;
        // True: the key, of `group`'s key set, opened the message (stop).
        virtual bool TryKey(FabricIndex fabric, GroupId group, const Crypto::Aes128KeyHandle& key) = 0;
    };
    virtual ~GroupMessageDelegate() = default;
    // Offers `visitor` each operational group key, of every fabric, that the
    // group's key set gives (of every group when none is given: a message
    // with privacy hides its group) and whose group session id is `sessionId`.
    virtual void ForEachGroupKey(std::optional<GroupId> group, uint16_t sessionId, KeyVisitor& visitor) = 0;
    // An authenticated group message of `fabric`, new from its source.
    virtual void OnGroupMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                                        FabricIndex fabric, ByteSpan payload) = 0;
};

// One encoded message as it goes on the wire (retransmissions resend it
// unchanged).
struct EncryptedPacket {
    uint8_t bytes[kMaxUDPMessageLength];
    size_t length = 0;
    uint32_t messageCounter = 0;
    ByteSpan Span() const { return ByteSpan(bytes, length); }
};

class SessionManager final : public Transport::RawTransportDelegate {
public:
    static constexpr size_t kMaxSecureSessions = 8;
    static constexpr size_t kMaxUnauthenticatedSessions = 4;
    // Sources of group messages whose counters are kept (per fabric); a new
    // one takes the place of the source heard from least recently.
    static constexpr size_t kMaxGroupPeers = 16;

    CHIP_ERROR Init(System::Layer* systemLayer, Transport::Base* transport);
    void Shutdown();
    void SetMessageDelegate(SessionMessageDelegate* delegate) { mMessageDelegate = delegate; }
    void SetReleaseDelegate(SessionReleaseDelegate* delegate) { mReleaseDelegate = delegate; }
    // Group messages are dropped without one.
    void SetGroupMessageDelegate(GroupMessageDelegate* delegate) { mGroupDelegate = delegate; }
    Transport::Base* GetTransport() const { return mTransport; }
    System::Layer* SystemLayer() const { return mSystemLayer; }

    // Encodes the headers and payload for `session`, encrypting on a secure
    // one, with the session's next message counter.
    CHIP_ERROR PrepareMessage(const SessionHandle& session, PayloadHeader& payloadHeader, ByteSpan payload,
                              EncryptedPacket& out);
    CHIP_ERROR SendPreparedMessage(const SessionHandle& session, const EncryptedPacket& packet) {
        return SendPreparedMessage(session, packet.Span());
    }
    // Sends encoded bytes again (a retransmission).
    CHIP_ERROR SendPreparedMessage(const SessionHandle& session, ByteSpan bytes);

    // An unsecured session towards `peer` with a fresh random ephemeral
    // node id, for the initiator of PASE or CASE.
    std::optional<SessionHandle> CreateUnauthenticatedSession(const Transport::PeerAddress& peer,
                                                              const ReliableMessageProtocolConfig& config);
    // A secure session slot with a fresh, unused, non-zero local session id;
    // nothing is received on it until it is activated. With every slot
    // taken, a CASE or a PASE slot evicts the idle (no exchange on it)
    // CASE session heard from least recently.
    // With `localSessionId` (from NewLocalSessionId), the slot takes that
    // id, or is refused when a live session has it.
    std::optional<SessionHandle> AllocateSecureSession(Transport::SecureSession::Type type,
                                                       std::optional<uint16_t> localSessionId = std::nullopt);
    // A fresh, unused, non-zero local session id, told to a peer before its
    // slot is allocated (PASE takes one only once the passcode is proven).
    uint16_t NewLocalSessionId();
    // Derives the session keys from the shared secret (I2R, R2I, attestation
    // challenge: HKDF-SHA256 with info "SessionKeys"; no salt on PASE, CASE's
    // IPK and transcript hash) and makes the session usable.
    CHIP_ERROR ActivateSecureSession(const SessionHandle& session, Transport::SecureSession::Role role,
                                     uint16_t peerSessionId, ByteSpan sharedSecret,
                                     const Transport::PeerAddress& peer, const ReliableMessageProtocolConfig& config,
                                     ByteSpan salt = {});
    // A CASE session's ends, before it is activated: the fabric, this node's
    // operational node id and the peer's (the message nonces carry them).
    CHIP_ERROR SetCASEIdentity(const SessionHandle& session, FabricIndex fabricIndex, NodeId localNodeId,
                               NodeId peerNodeId);
    // Releases a session (the release delegate is told first); a released
    // handle turns invalid.
    void ExpireSession(const SessionHandle& session);
    void ExpireAllPASESessions();
    // Calls `visit(handle)` for every established PASE session.
    template <typename Visit>
    void ForEachPASESession(Visit&& visit) {
        for(auto& s : mSecure)
            if(s.mInUse && s.mActive && s.IsPASE()) visit(SessionHandle(s));
    }
    // Every secure session bound to `fabricIndex` (CASE, and PASE sessions
    // that took the fabric), and the counters of its group sources.
    void ExpireAllSessionsForFabric(FabricIndex fabricIndex);

    size_t ActiveSecureSessionCount() const;
    // Active or still being established.
    size_t SecureSessionsInUse() const;
    std::optional<SessionHandle> FindSecureSessionByLocalId(uint16_t localSessionId);
    // An active CASE session with `peerNodeId` on `fabricIndex`.
    std::optional<SessionHandle> FindCaseSessionForPeer(FabricIndex fabricIndex, NodeId peerNodeId);

    // RawTransportDelegate
    void HandleMessageReceived(const Transport::PeerAddress& source, ByteSpan message) override;

private:
    void HandleUnsecured(const Transport::PeerAddress& source, const PacketHeader& header, ByteSpan rest);
    void HandleSecure(const Transport::PeerAddress& source, const PacketHeader& header, ByteSpan headerBytes,
                      ByteSpan rest);
    Transport::UnauthenticatedSession* FindOrCreateResponderSession(const Transport::PeerAddress& source,
                                                                    NodeId ephemeralId);
    Transport::UnauthenticatedSession* NewUnauthenticatedSlot();
    // `header`: the message's header when it is in the clear (no privacy).
    void HandleGroup(ByteSpan message, const PacketHeader* header, size_t headerLength);
    struct GroupPeer;
    // The source's counter, made room for when it is new.
    GroupPeer& GroupPeerOf(FabricIndex fabric, NodeId node);
    void Release(Transport::Session& session);
    void Deliver(const PacketHeader& packetHeader, ByteSpan payloadBytes, Transport::Session& session,
                 DuplicateMessage dup);

    System::Layer* mSystemLayer = nullptr;
    Transport::Base* mTransport = nullptr;
    SessionMessageDelegate* mMessageDelegate = nullptr;
    SessionReleaseDelegate* mReleaseDelegate = nullptr;
    GroupMessageDelegate* mGroupDelegate = nullptr;
    struct GroupPeer {
        FabricIndex fabric = kUndefinedFabricIndex;
        NodeId node = kUndefinedNodeId;
        Transport::PeerMessageCounter counter;
        uint32_t heard = 0; // mGroupPeersHeard when last heard from: the order
    };
    GroupPeer mGroupPeers[kMaxGroupPeers];
    uint32_t mGroupPeersHeard = 0;
    Transport::SecureSession mSecure[kMaxSecureSessions];
    Transport::UnauthenticatedSession mUnauthenticated[kMaxUnauthenticatedSessions];
    uint32_t mGlobalUnencryptedCounter = 0;
    uint32_t mNextGeneration = 1;
    uint16_t mNextSessionId = 0;
    bool mInitialized = false;
};

} // namespace chip
