// Encoding, encryption and session lookup of every message
// (Matter Core Specification 4.4, 4.6, 4.7).
#include <transport/SessionManager.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/ScopedBuffer.h>
#include <lib/support/logging/CHIPLogging.h>

#include "wire.h"

#include <cstring>

namespace chip {

using Transport::PeerMessageCounter;
using Transport::SecureSession;
using Transport::Session;
using Transport::UnauthenticatedSession;

namespace {

// 13 bytes: security flags (1), message counter (4) and node id (8), in the order BuildNonce
// writes them.
constexpr size_t kNonceLength = 13;
// HKDF info string for session keys; its length is taken without the terminating NUL.
constexpr char kSessionKeysInfo[] = "SessionKeys";

// Used for the global unencrypted counter and for each new secure session's local counter. For
// example, v = 0 gives 1 and v = 0xFFFFFFFF gives 0x10000000.
uint32_t RandomCounterStart() {
    uint32_t v = 0;
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
    // In [1, 2^28].
    return (v & 0x0FFFFFFFu) + 1;
}

// Built the same way on send, with our node id, and on receipt, with the sender's node id, so both
// ends form one nonce for a given message.
void BuildNonce(uint8_t (&nonce)[kNonceLength], uint8_t securityFlags, uint32_t counter, NodeId node) {
    uint8_t buf[kNonceLength];
    Encoding::Writer w{MutableByteSpan(buf)};
    w.Write(securityFlags);
    w.Write(counter);
    w.Write(node);
    std::memcpy(nonce, buf, kNonceLength);
}

} // namespace

// A second Init without Shutdown fails. From here the transport hands received messages to this
// object, and session ids start from a random 16-bit value.
CHIP_ERROR SessionManager::Init(System::Layer* systemLayer, Transport::Base* transport) {
    if(mInitialized) return CHIP_ERROR_INCORRECT_STATE;
    if(!systemLayer || !transport) return CHIP_ERROR_INVALID_ARGUMENT;
    mSystemLayer = systemLayer;
    mTransport = transport;
    mTransport->SetDelegate(this);
    mGlobalUnencryptedCounter = RandomCounterStart();
    uint16_t id = 0;
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
    mNextSessionId = id;
    mInitialized = true;
    return CHIP_NO_ERROR;
}

// Sessions are expired one by one rather than just cleared, so the release delegate hears of each
// one before the delegates are dropped. Group source counters are forgotten too.
void SessionManager::Shutdown() {
    if(!mInitialized) return;
    for(auto& s : mSecure)
        if(s.mInUse) ExpireSession(SessionHandle(s));
    for(auto& s : mUnauthenticated)
        if(s.mInUse) ExpireSession(SessionHandle(s));
    if(mTransport) mTransport->SetDelegate(nullptr);
    mTransport = nullptr;
    mMessageDelegate = nullptr;
    mReleaseDelegate = nullptr;
    mGroupDelegate = nullptr;
    for(GroupPeer& p : mGroupPeers) p = GroupPeer{};
    mGroupPeersHeard = 0;
    mInitialized = false;
}

// Builds the wire form in out.bytes: packet header, then payload header and payload. For secure
// sessions these are encrypted in place, with the packet header as associated data, and the MIC is
// appended.
CHIP_ERROR SessionManager::PrepareMessage(const SessionHandle& session, PayloadHeader& payloadHeader,
                                          ByteSpan payload, EncryptedPacket& out) {
    Session* s = session.Get();
    if(!mInitialized || !s) return CHIP_ERROR_INCORRECT_STATE;
    PacketHeader header;
    SecureSession* secure = session.AsSecureSession();
    if(secure) {
        // A secure session that is allocated but not yet activated has no keys or peer session id,
        // so it cannot send.
        if(!secure->mActive) return CHIP_ERROR_INCORRECT_STATE;
        header.sessionId = secure->mPeerSessionId;
        header.messageCounter = secure->mLocalMessageCounter;
    } else {
        auto* u = static_cast<UnauthenticatedSession*>(s);
        header.messageCounter = mGlobalUnencryptedCounter;
        // The ephemeral id goes in as source when we initiated and as destination when we respond.
        // HandleUnsecured on the receiving end picks the role from exactly this.
        if(u->mRole == UnauthenticatedSession::Role::kInitiator) header.sourceNodeId = u->mEphemeralInitiatorNodeId;
        else header.destinationNodeId = u->mEphemeralInitiatorNodeId;
    }
    // The whole size, MIC included, is checked before any encoding starts.
    const size_t total = header.EncodeSizeBytes() + payloadHeader.EncodeSizeBytes() + payload.size() +
                         (secure ? kMICLength : 0);
    if(total > sizeof out.bytes) return CHIP_ERROR_MESSAGE_TOO_LONG;

    size_t headerLen = 0;
    size_t payloadHeaderLen = 0;
    CHIP_ERROR err = header.Encode(MutableByteSpan(out.bytes, sizeof out.bytes), headerLen);
    if(err != CHIP_NO_ERROR) return err;
    err = payloadHeader.Encode(MutableByteSpan(out.bytes + headerLen, sizeof out.bytes - headerLen), payloadHeaderLen);
    if(err != CHIP_NO_ERROR) return err;
    uint8_t* body = out.bytes + headerLen;
    if(!payload.empty()) std::memcpy(body + payloadHeaderLen, payload.data(), payload.size());
    size_t length = headerLen + payloadHeaderLen + payload.size();
    if(secure) {
        uint8_t nonce[kNonceLength];
        BuildNonce(nonce, header.securityFlags, header.messageCounter, secure->mLocalNodeId);
        const size_t plainLen = payloadHeaderLen + payload.size();
        // The plaintext at body is overwritten by its ciphertext, and the tag is written right
        // after it, inside the size checked above.
        err = Crypto::AES_CCM_encrypt(body, plainLen, out.bytes, headerLen, secure->mEncryptionKey, nonce,
                                      sizeof nonce, body, body + plainLen, kMICLength);
        if(err != CHIP_NO_ERROR) return err;
        length += kMICLength;
        // Counters advance only once a message is fully built, so a failed encode or encryption
        // uses up no counter value. The unencrypted counter is shared by all unauthenticated
        // sessions.
        ++secure->mLocalMessageCounter;
    } else {
        ++mGlobalUnencryptedCounter;
    }
    out.length = length;
    // AddToRetransTable stores this counter, and CheckAndRemRetransTable matches the peer's ack
    // against it.
    out.messageCounter = header.messageCounter;
    return CHIP_NO_ERROR;
}

// Sends already prepared bytes unchanged to the session's current peer address, so a
// retransmission keeps its original counter.
CHIP_ERROR SessionManager::SendPreparedMessage(const SessionHandle& session, ByteSpan bytes) {
    Session* s = session.Get();
    if(!mInitialized || !s) return CHIP_ERROR_INCORRECT_STATE;
    return mTransport->SendMessage(s->GetPeerAddress(), bytes);
}

// A free slot is taken first. Whatever slot is chosen is reset and given a fresh generation, so
// handles to its former session stop resolving.
Transport::UnauthenticatedSession* SessionManager::NewUnauthenticatedSlot() {
    UnauthenticatedSession* slot = nullptr;
    for(auto& s : mUnauthenticated) {
        if(!s.mInUse) {
            slot = &s;
            break;
        }
    }
    if(!slot) {
        // All taken: the idle one heard from least recently makes room; a
        // session an exchange works on (a PASE under way) is kept.
        for(auto& s : mUnauthenticated) {
            // With no release delegate, every slot is a candidate for eviction.
            if(mReleaseDelegate && mReleaseDelegate->IsSessionInUse(SessionHandle(s))) continue;
            if(!slot || s.mLastPeerActivity < slot->mLastPeerActivity) slot = &s;
        }
        // Every slot is held by an exchange, so no session is made.
        if(!slot) return nullptr;
        ExpireSession(SessionHandle(*slot));
    }
    *slot = UnauthenticatedSession{};
    slot->mSessionType = Session::SessionType::kUnauthenticated;
    slot->mInUse = true;
    slot->mGeneration = mNextGeneration++;
    slot->mLastPeerActivity = System::SystemClock().GetMonotonicTimestamp();
    return slot;
}

std::optional<SessionHandle> SessionManager::CreateUnauthenticatedSession(const Transport::PeerAddress& peer,
                                                                          const ReliableMessageProtocolConfig& config) {
    if(!mInitialized) return std::nullopt;
    UnauthenticatedSession* s = NewUnauthenticatedSlot();
    if(!s) return std::nullopt;
    NodeId id = 0;
    while(id == kUndefinedNodeId) Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
    s->mEphemeralInitiatorNodeId = id;
    s->mRole = UnauthenticatedSession::Role::kInitiator;
    s->mPeerAddress = peer;
    s->mRemoteMRPConfig = config;
    // Until the peer is heard, GetMRPBaseTimeout gives the idle timeout.
    s->mPeerHeard = false;
    return SessionHandle(*s);
}

// A session matches only on both ephemeral id and source address, so the same ephemeral id from
// another address gets a session of its own. A new responder session keeps the default MRP config
// from the slot reset.
Transport::UnauthenticatedSession* SessionManager::FindOrCreateResponderSession(const Transport::PeerAddress& source,
                                                                                NodeId ephemeralId) {
    for(auto& s : mUnauthenticated) {
        if(s.mInUse && s.mRole == UnauthenticatedSession::Role::kResponder && s.mEphemeralInitiatorNodeId == ephemeralId &&
           s.mPeerAddress == source)
            return &s;
    }
    UnauthenticatedSession* s = NewUnauthenticatedSlot();
    if(!s) return nullptr;
    s->mEphemeralInitiatorNodeId = ephemeralId;
    s->mRole = UnauthenticatedSession::Role::kResponder;
    s->mPeerAddress = source;
    return s;
}

uint16_t SessionManager::NewLocalSessionId() {
    // Not 0 (the unsecured session's), nor one a live session uses.
    uint16_t id = 0;
    // Example: mNextSessionId 65535 increments to 0, which is skipped, and then to 1, which is
    // taken unless a live session already holds it.
    for(bool taken = true; taken;) {
        id = ++mNextSessionId;
        taken = id == 0;
        for(const auto& s : mSecure) taken = taken || (s.mInUse && s.mLocalSessionId == id);
    }
    return id;
}

// An explicit local id is refused when it is 0 or held by a session in use. Otherwise an id is
// drawn only after a slot is found, so a failed allocation consumes none.
std::optional<SessionHandle> SessionManager::AllocateSecureSession(SecureSession::Type type,
                                                                   std::optional<uint16_t> localSessionId) {
    if(!mInitialized) return std::nullopt;
    if(localSessionId) {
        if(*localSessionId == 0) return std::nullopt;
        for(const auto& s : mSecure)
            if(s.mInUse && s.mLocalSessionId == *localSessionId) return std::nullopt;
    }
    SecureSession* slot = nullptr;
    for(auto& s : mSecure) {
        if(!s.mInUse) {
            slot = &s;
            break;
        }
    }
    if(!slot) {
        // All taken: a new session (CASE, or PASE for an open window) takes
        // the place of the idle CASE session heard from least recently (the
        // peer may come back by CASE); PASE sessions, sessions still being
        // set up and sessions an exchange works on stay.
        for(auto& s : mSecure) {
            // Only active CASE sessions can be evicted.
            if(!s.mActive || !s.IsCASE()) continue;
            if(mReleaseDelegate && mReleaseDelegate->IsSessionInUse(SessionHandle(s))) continue;
            if(!slot || s.mLastPeerActivity < slot->mLastPeerActivity) slot = &s;
        }
        if(slot) {
            ChipLogProgress(Inet, "Secure session %u makes room for a new %s session",
                            static_cast<unsigned>(slot->mLocalSessionId),
                            type == SecureSession::Type::kCASE ? "CASE" : "PASE");
            ExpireSession(SessionHandle(*slot));
        }
    }
    // With no free slot and no session that can be evicted, allocation fails.
    if(!slot) return std::nullopt;
    const uint16_t id = localSessionId ? *localSessionId : NewLocalSessionId();
    *slot = SecureSession{};
    slot->mSessionType = Session::SessionType::kSecure;
    slot->mSecureType = type;
    slot->mLocalSessionId = id;
    slot->mLocalMessageCounter = RandomCounterStart();
    slot->mInUse = true;
    slot->mGeneration = mNextGeneration++;
    return SessionHandle(*slot);
}

// Derives 48 bytes with HKDF-SHA256 from the shared secret and salt, splits them into the two
// direction keys and the attestation challenge, then activates the session. Fails on a stale
// handle, on an already active session or on an empty secret.
CHIP_ERROR SessionManager::ActivateSecureSession(const SessionHandle& session, SecureSession::Role role,
                                                 uint16_t peerSessionId, ByteSpan sharedSecret,
                                                 const Transport::PeerAddress& peer,
                                                 const ReliableMessageProtocolConfig& config, ByteSpan salt) {
    SecureSession* s = session.AsSecureSession();
    if(!s || s->mActive) return CHIP_ERROR_INCORRECT_STATE;
    if(sharedSecret.empty()) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t keys[SecureSession::kSessionKeyMaterialLength];
    Crypto::HKDF_sha hkdf;
    const CHIP_ERROR err =
        hkdf.HKDF_SHA256(sharedSecret.data(), sharedSecret.size(), salt.empty() ? nullptr : salt.data(), salt.size(),
                         reinterpret_cast<const uint8_t*>(kSessionKeysInfo), sizeof kSessionKeysInfo - 1, keys, sizeof keys);
    if(err != CHIP_NO_ERROR) return err;
    // I2R, R2I, attestation challenge.
    const bool initiator = role == SecureSession::Role::kInitiator;
    // The initiator encrypts with I2R (bytes 0–15) and decrypts with R2I (bytes 16–31); the
    // responder does the reverse. Each side's encryption key is therefore the other side's
    // decryption key.
    std::memcpy(s->mEncryptionKey.AsMutable().bytes, keys + (initiator ? 0 : 16), 16);
    std::memcpy(s->mDecryptionKey.AsMutable().bytes, keys + (initiator ? 16 : 0), 16);
    std::memcpy(s->mAttestationChallenge, keys + 32, 16);
    // The derived material is wiped from the stack once copied.
    Crypto::ClearSecretData(keys, sizeof keys);
    s->mRole = role;
    s->mPeerSessionId = peerSessionId;
    s->mPeerAddress = peer;
    s->mRemoteMRPConfig = config;
    s->MarkActiveRx(); // the peer was just heard: its PASE or CASE
    s->mActive = true;
    return CHIP_NO_ERROR;
}

// Must be called before ActivateSecureSession, because an active session is refused here; PASE
// sessions are refused too.
CHIP_ERROR SessionManager::SetCASEIdentity(const SessionHandle& session, FabricIndex fabricIndex, NodeId localNodeId,
                                           NodeId peerNodeId) {
    SecureSession* s = session.AsSecureSession();
    if(!s || s->mActive || !s->IsCASE()) return CHIP_ERROR_INCORRECT_STATE;
    if(fabricIndex == kUndefinedFabricIndex || localNodeId == kUndefinedNodeId || peerNodeId == kUndefinedNodeId)
        return CHIP_ERROR_INVALID_ARGUMENT;
    s->mFabricIndex = fabricIndex;
    s->mLocalNodeId = localNodeId;
    s->mPeerNodeId = peerNodeId;
    return CHIP_NO_ERROR;
}

// Keys are wiped and the slot marked free. The generation changes only when the slot is reused,
// but Get already checks mInUse, so handles stop resolving at once.
void SessionManager::Release(Session& session) {
    if(session.IsSecureSession()) {
        auto& s = static_cast<SecureSession&>(session);
        Crypto::ClearSecretData(s.mEncryptionKey.AsMutable().bytes, 16);
        Crypto::ClearSecretData(s.mDecryptionKey.AsMutable().bytes, 16);
        s.mActive = false;
    }
    session.mInUse = false;
}

void SessionManager::ExpireSession(const SessionHandle& session) {
    Session* s = session.Get();
    if(!s) return;
    // The delegate is called first, while the handle still resolves to the session.
    if(mReleaseDelegate) mReleaseDelegate->OnSessionReleased(session);
    Release(*s);
}

void SessionManager::ExpireAllPASESessions() {
    for(auto& s : mSecure)
        if(s.mInUse && s.IsPASE()) ExpireSession(SessionHandle(s));
}

// The fabric's group source counters are cleared too, so a later group message from those sources
// starts a new window.
void SessionManager::ExpireAllSessionsForFabric(FabricIndex fabricIndex) {
    for(auto& s : mSecure)
        if(s.mInUse && s.GetFabricIndex() == fabricIndex) ExpireSession(SessionHandle(s));
    for(GroupPeer& p : mGroupPeers)
        if(p.fabric == fabricIndex) p = GroupPeer{};
}

// Considers only active CASE sessions and returns the first match in slot order.
std::optional<SessionHandle> SessionManager::FindCaseSessionForPeer(FabricIndex fabricIndex, NodeId peerNodeId) {
    for(auto& s : mSecure)
        if(s.mInUse && s.mActive && s.IsCASE() && s.GetFabricIndex() == fabricIndex && s.GetPeerNodeId() == peerNodeId)
            return SessionHandle(s);
    return std::nullopt;
}

size_t SessionManager::ActiveSecureSessionCount() const {
    size_t n = 0;
    for(const auto& s : mSecure) n += s.mInUse && s.mActive ? 1 : 0;
    return n;
}

// Also counts sessions still being set up, unlike ActiveSecureSessionCount.
size_t SessionManager::SecureSessionsInUse() const {
    size_t n = 0;
    for(const auto& s : mSecure) n += s.mInUse ? 1 : 0;
    return n;
}

// Inactive sessions are found as well.
std::optional<SessionHandle> SessionManager::FindSecureSessionByLocalId(uint16_t localSessionId) {
    for(auto& s : mSecure)
        if(s.mInUse && s.mLocalSessionId == localSessionId) return SessionHandle(s);
    return std::nullopt;
}

void SessionManager::HandleMessageReceived(const Transport::PeerAddress& source, ByteSpan message) {
    if(!mInitialized) return;
    // A group message with privacy: its header past the security flags is
    // revealed only by the privacy key of the key that opens it.
    if(message.size() > kMinPacketHeaderLength && (message[3] & kSecFlag_Privacy) &&
       (message[3] & kSecFlag_SessionTypeMask) == 1 && !(message[3] & kSecFlag_Control)) {
        // With privacy, session type 1 and no control flag, the header past byte 3 cannot be
        // decoded yet. HandleGroup gets a null header and reveals it key by key.
        HandleGroup(message, nullptr, 0);
        return;
    }
    PacketHeader header;
    size_t headerLen = 0;
    CHIP_ERROR err = header.Decode(message, headerLen);
    // Logging is rate-limited, so a stream of undecodable packets costs only a few log lines.
    if(err != CHIP_NO_ERROR) {
        static Logging::RateLimit repeat;
        uint32_t count = 0;
        if(Logging::Platform::LogRateLimitTake(repeat, count)) {
            ChipLogError(Inet, "Dropped a message with a bad header: %lx (%lu so far)", static_cast<unsigned long>(err),
                         static_cast<unsigned long>(count));
        }
        return;
    }
    // Session control messages (counter synchronisation) are not spoken here.
    if(header.IsSecureSessionControlMsg()) return;
    const ByteSpan rest(message.data() + headerLen, message.size() - headerLen);
    if(header.IsGroupSession()) {
        HandleGroup(message, &header, headerLen);
        return;
    }
    // Session id 0 marks the unsecured session; any other id is looked up among the secure
    // sessions.
    if(header.sessionId == 0) HandleUnsecured(source, header, rest);
    else HandleSecure(source, header, ByteSpan(message.data(), headerLen), rest);
}

// The role follows from which node id is present: only a source means a peer initiating to us, and
// only a destination means a reply to a session we initiated. Both or neither is dropped.
void SessionManager::HandleUnsecured(const Transport::PeerAddress& source, const PacketHeader& header, ByteSpan rest) {
    UnauthenticatedSession* session = nullptr;
    if(header.sourceNodeId && !header.destinationNodeId) {
        if(*header.sourceNodeId == kUndefinedNodeId) return;
        session = FindOrCreateResponderSession(source, *header.sourceNodeId);
    } else if(header.destinationNodeId && !header.sourceNodeId) {
        for(auto& s : mUnauthenticated) {
            if(s.mInUse && s.mRole == UnauthenticatedSession::Role::kInitiator &&
               s.mEphemeralInitiatorNodeId == *header.destinationNodeId) {
                session = &s;
                break;
            }
        }
    }
    if(!session) return;
    PeerMessageCounter& counter = session->mPeerCounter;
    // A duplicate is still delivered, flagged as such, and only a new counter is committed. In
    // unencrypted mode a counter behind the window passes as new, and Commit restarts the window
    // at it.
    const bool dup = counter.Verify(header.messageCounter, PeerMessageCounter::Mode::kUnencrypted) != CHIP_NO_ERROR;
    if(!dup) counter.Commit(header.messageCounter, PeerMessageCounter::Mode::kUnencrypted);
    Deliver(header, rest, *session, dup ? DuplicateMessage::kYes : DuplicateMessage::kNo);
}

void SessionManager::HandleSecure(const Transport::PeerAddress& source, const PacketHeader& header,
                                  ByteSpan headerBytes, ByteSpan rest) {
    SecureSession* session = nullptr;
    for(auto& s : mSecure) {
        if(s.mInUse && s.mActive && s.mLocalSessionId == header.sessionId) {
            session = &s;
            break;
        }
    }
    // A payload shorter than one MIC cannot be a sealed message.
    if(!session || rest.size() < kMICLength) return;
    // A destination node id or a source node id, when present, must be
    // ours and the peer's (on PASE both unspecified).
    if(header.destinationNodeId && *header.destinationNodeId != session->mLocalNodeId) return;
    const NodeId sender = header.sourceNodeId.value_or(session->mPeerNodeId);
    if(sender != session->mPeerNodeId) return;

    PeerMessageCounter& counter = session->mPeerCounter;
    // Decryption writes into a separate buffer, so the received bytes stay unchanged.
    const size_t cipherLen = rest.size() - kMICLength;
    Platform::ScopedMemoryBuffer plain(cipherLen, true);
    if(plain.empty()) return;
    uint8_t nonce[kNonceLength];
    BuildNonce(nonce, header.securityFlags, header.messageCounter, sender);
    const CHIP_ERROR err = Crypto::AES_CCM_decrypt_untrusted(rest.data(), cipherLen, headerBytes.data(), headerBytes.size(),
                                                            rest.data() + cipherLen, kMICLength, session->mDecryptionKey,
                                                            nonce, sizeof nonce, plain.data());
    if(err != CHIP_NO_ERROR) {
        static Logging::RateLimit repeat;
        uint32_t count = 0;
        if(Logging::Platform::LogRateLimitTake(repeat, count)) {
            ChipLogError(Inet, "Dropped a message that failed authentication on session %u (%lu so far)",
                         static_cast<unsigned>(session->mLocalSessionId), static_cast<unsigned long>(count));
        }
        return;
    }
    // The counter is checked only after authentication succeeds, so a forged message can neither
    // move the window nor be reported as a duplicate.
    const bool dup = counter.Verify(header.messageCounter, PeerMessageCounter::Mode::kEncrypted) != CHIP_NO_ERROR;
    if(!dup) {
        // The peer address moves only on a new authenticated message, so a replayed packet from
        // elsewhere does not redirect the session.
        counter.Commit(header.messageCounter, PeerMessageCounter::Mode::kEncrypted);
        // An authenticated message tells where the peer is now.
        session->mPeerAddress = source;
    }
    Deliver(header, ByteSpan(plain.data(), cipherLen), *session, dup ? DuplicateMessage::kYes : DuplicateMessage::kNo);
}

// Returns the counter state for this fabric and source node. If there is none, it takes the first
// free slot (one with an undefined fabric), or else evicts a slot; a new entry gets a fresh
// counter and the next heard value.
SessionManager::GroupPeer& SessionManager::GroupPeerOf(FabricIndex fabric, NodeId node) {
    GroupPeer* slot = nullptr;
    for(GroupPeer& p : mGroupPeers) {
        if(p.fabric == fabric && p.node == node) return p;
        if(slot == nullptr && p.fabric == kUndefinedFabricIndex) slot = &p;
    }
    if(slot == nullptr) {
        // All taken: the source heard from least recently makes room, so
        // that no set of sources, forged or not, shuts the others out.
        slot = &mGroupPeers[0];
        // heard values grow with each message, so the smallest one belongs to the oldest source.
        for(GroupPeer& p : mGroupPeers)
            if(p.heard < slot->heard) slot = &p;
        static Logging::RateLimit repeat;
        uint32_t count = 0;
        if(Logging::Platform::LogRateLimitTake(repeat, count)) {
            ChipLogProgress(Inet, "Group sources full: the one heard from least recently makes room (%lu so far)",
                            static_cast<unsigned long>(count));
        }
    }
    *slot = GroupPeer{fabric, node, {}, ++mGroupPeersHeard};
    return *slot;
}

// header is null for a message with privacy; then each key tried must first reveal the header.
void SessionManager::HandleGroup(ByteSpan message, const PacketHeader* header, size_t headerLength) {
    if(!mGroupDelegate || message.size() < kMinPacketHeaderLength + kMICLength) return;
    const size_t sealedEnd = message.size() - kMICLength;
    // The message without its MIC: the revealed header (with privacy), then
    // the opened payload.
    Platform::ScopedMemoryBuffer clear(sealedEnd, true);
    if(clear.empty()) return;
    struct Opener final : GroupMessageDelegate::KeyVisitor {
        ByteSpan message;
        uint8_t* clear;
        bool privacy;
        PacketHeader header;
        size_t headerLength = 0;
        FabricIndex fabric = kUndefinedFabricIndex;
        GroupId group = 0;

        // Privacy is inferred from a null header. With a header, its length is already known;
        // otherwise Reveal sets it.
        Opener(ByteSpan m, uint8_t* c, const PacketHeader* h, size_t length)
            : message(m), clear(c), privacy(h == nullptr), headerLength(length) {
            if(h != nullptr) header = *h;
        }
        const uint8_t* Mic() const { return message.data() + message.size() - kMICLength; }

        // Takes the obfuscation off the header with the privacy key of
        // `key`: counter mode, its nonce the session id (big-endian) and
        // bytes 5 to 15 of the MIC.
        bool Reveal(const Crypto::Aes128KeyHandle& key) {
            // The destructor wipes the derived privacy key on every return path.
            struct Wiped {
                Crypto::Aes128KeyHandle privacyKey;
                ~Wiped() { Crypto::ClearSecretData(privacyKey.AsMutable().bytes, sizeof privacyKey.AsMutable().bytes); }
            } w;
            static constexpr char kPrivacyKeyInfo[] = "PrivacyKey";
            Crypto::HKDF_sha hkdf;
            if(hkdf.HKDF_SHA256(key.As().bytes, sizeof key.As().bytes, nullptr, 0,
                                reinterpret_cast<const uint8_t*>(kPrivacyKeyInfo), sizeof kPrivacyKeyInfo - 1,
                                w.privacyKey.AsMutable().bytes, sizeof w.privacyKey.AsMutable().bytes) != CHIP_NO_ERROR)
                return false;
            uint8_t nonce[kNonceLength];
            // Nonce: the session id bytes in reverse order (message[2], then message[1]), followed
            // by 11 MIC bytes from offset 5.
            nonce[0] = message[2];
            nonce[1] = message[1];
            std::memcpy(nonce + 2, Mic() + 5, kNonceLength - 2);
            const size_t sealedEnd = message.size() - kMICLength;
            std::memcpy(clear, message.data(), 4);
            // CCM encryption serves only as a counter-mode stream over the rest of the sealed
            // part, and its tag is discarded. header.Decode then reads the revealed header from
            // clear and sets headerLength.
            uint8_t tag[kMICLength];
            // Past the header the stream gives nothing of use: the payload
            // is opened from the message itself.
            return Crypto::AES_CCM_encrypt(message.data() + 4, sealedEnd - 4, nullptr, 0, w.privacyKey, nonce, sizeof nonce,
                                           clear + 4, tag, sizeof tag) == CHIP_NO_ERROR &&
                   header.Decode(ByteSpan(clear, sealedEnd), headerLength, true) == CHIP_NO_ERROR;
        }

        // Accepts a key only if the header names the key's group and a source node, the header
        // fits before the MIC, and the payload authenticates under the key. On success it keeps
        // the fabric and group, and the opened payload sits in clear after the header.
        bool TryKey(FabricIndex f, GroupId g, const Crypto::Aes128KeyHandle& key) override {
            const size_t sealedEnd = message.size() - kMICLength;
            // With privacy, every key reveals the header anew, since a wrong key yields a garbled
            // header.
            if(privacy && !Reveal(key)) return false;
            // A group message names its group and its source.
            if(header.destinationGroupId != g || !header.sourceNodeId || headerLength > sealedEnd) return false;
            uint8_t nonce[kNonceLength];
            BuildNonce(nonce, header.securityFlags, header.messageCounter, *header.sourceNodeId);
            // The associated data is the header as revealed under privacy, and the received header
            // bytes otherwise.
            const uint8_t* aad = privacy ? clear : message.data();
            // One line for the message below, not one per key tried.
            if(Crypto::AES_CCM_decrypt_untrusted(message.data() + headerLength, sealedEnd - headerLength, aad, headerLength,
                                                 Mic(), kMICLength, key, nonce, sizeof nonce,
                                                 clear + headerLength) != CHIP_NO_ERROR)
                return false;
            fabric = f;
            group = g;
            return true;
        }
    } opener(message, clear.data(), header, headerLength);
    // A group message with a clear header must carry a group id and a source; otherwise no key is
    // tried.
    if(header != nullptr && (!header->destinationGroupId || !header->sourceNodeId)) return;
    // The session id is read from bytes 1 and 2, low byte first. It is passed along with the group
    // id, which is absent for privacy messages.
    const uint16_t sessionId = static_cast<uint16_t>(message[1] | message[2] << 8);
    mGroupDelegate->ForEachGroupKey(header != nullptr ? header->destinationGroupId : std::nullopt, sessionId, opener);
    // fabric stays undefined unless some key's TryKey succeeded.
    if(opener.fabric == kUndefinedFabricIndex) {
        static Logging::RateLimit repeat;
        uint32_t count = 0;
        if(Logging::Platform::LogRateLimitTake(repeat, count)) {
            if(header != nullptr) {
                ChipLogError(Inet, "Dropped a message for group 0x%04X that no key of it opens (%lu so far)",
                             static_cast<unsigned>(*header->destinationGroupId), static_cast<unsigned long>(count));
            } else {
                ChipLogError(Inet, "Dropped a private group message that no key opens (%lu so far)",
                             static_cast<unsigned long>(count));
            }
        }
        return;
    }
    const PacketHeader& clearHeader = opener.header;
    const NodeId sender = *clearHeader.sourceNodeId;
    // The source slot is taken, possibly evicting another source, before the replay check runs.
    GroupPeer& peer = GroupPeerOf(opener.fabric, sender);
    // Trust-first: the first counter heard from a source starts its window.
    if(peer.counter.Verify(clearHeader.messageCounter, PeerMessageCounter::Mode::kGroup) != CHIP_NO_ERROR) {
        static Logging::RateLimit repeat;
        uint32_t count = 0;
        if(Logging::Platform::LogRateLimitTake(repeat, count)) {
            ChipLogProgress(Inet, "Dropped a replayed group message (counter %lu) (%lu so far)",
                            static_cast<unsigned long>(clearHeader.messageCounter), static_cast<unsigned long>(count));
        }
        return;
    }
    peer.counter.Commit(clearHeader.messageCounter, PeerMessageCounter::Mode::kGroup);
    // heard is refreshed only for accepted messages, so replays do not shield a source from
    // eviction.
    peer.heard = ++mGroupPeersHeard;
    // The opened payload follows the revealed or received header in clear and runs up to where the
    // MIC began.
    const ByteSpan plain(clear.data() + opener.headerLength, sealedEnd - opener.headerLength);
    PayloadHeader payloadHeader;
    size_t consumed = 0;
    if(payloadHeader.Decode(plain, consumed) != CHIP_NO_ERROR) return;
    mGroupDelegate->OnGroupMessageReceived(clearHeader, payloadHeader, opener.fabric,
                                           ByteSpan(plain.data() + consumed, plain.size() - consumed));
}

// A payload header that fails to decode drops the message before the session is marked active.
// Past that point, activity is recorded even when no message delegate is set.
void SessionManager::Deliver(const PacketHeader& packetHeader, ByteSpan payloadBytes, Session& session,
                             DuplicateMessage dup) {
    PayloadHeader payloadHeader;
    size_t consumed = 0;
    if(payloadHeader.Decode(payloadBytes, consumed) != CHIP_NO_ERROR) return;
    session.MarkActiveRx();
    if(!mMessageDelegate) return;
    mMessageDelegate->OnMessageReceived(packetHeader, payloadHeader, SessionHandle(session), dup,
                                        ByteSpan(payloadBytes.data() + consumed, payloadBytes.size() - consumed));
}

} // namespace chip
