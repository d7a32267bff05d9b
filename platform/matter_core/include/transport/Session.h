// Sessions: unsecured (PASE's and CASE's first messages) and secure (AES-CCM
// keys from PASE or CASE). They live in the session manager's fixed pools; a
// SessionHandle names one and turns invalid once it is released.
#pragma once

#include <access/SubjectDescriptor.h>
#include <crypto/chip_crypto.h>
#include <messaging/ReliableMessageProtocolConfig.h>
#include <transport/raw/PeerAddress.h>

#include <cstddef>
#include <cstdint>

namespace chip {

class SessionManager;
class SessionHandle;

namespace Transport {

// Duplicate detection over the peer's counters (Matter Core Specification
// 4.6.5): the largest counter seen and a bitmap of the 32 before it.
class PeerMessageCounter {
public:
    static constexpr uint32_t kWindowSize = 32;
    enum class Mode : uint8_t {
        kEncrypted,   // outside the window: refused
        kUnencrypted, // outside the window: taken as a new start
        kGroup,       // rolls over; behind the window: refused
    };
    // CHIP_NO_ERROR for a new counter, CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED,
    // CHIP_ERROR_MESSAGE_COUNTER_OUT_OF_WINDOW (encrypted, behind the window).
    CHIP_ERROR Verify(uint32_t counter, Mode mode) const;
    // Records a counter that Verify accepted in the same mode.
    void Commit(uint32_t counter, Mode mode);
    bool IsSynchronized() const { return mSynced; }
    void SetCounter(uint32_t counter) {
        mMax = counter;
        mWindow = 0;
        mSynced = true;
    }

private:
    uint32_t mMax = 0;
    uint32_t mWindow = 0; // bit i: mMax - 1 - i seen
    bool mSynced = false;
};

class Session {
public:
    enum class SessionType : uint8_t { kUndefined = 0, kUnauthenticated = 1, kSecure = 2 };

    SessionType GetSessionType() const { return mSessionType; }
    bool IsSecureSession() const { return mSessionType == SessionType::kSecure; }
    const PeerAddress& GetPeerAddress() const { return mPeerAddress; }
    void SetPeerAddress(const PeerAddress& address) { mPeerAddress = address; }
    const ReliableMessageProtocolConfig& GetRemoteMRPConfig() const { return mRemoteMRPConfig; }
    void SetRemoteMRPConfig(const ReliableMessageProtocolConfig& config) { mRemoteMRPConfig = config; }
    // The retransmission base interval: the active one while the peer was
    // heard from within its active threshold.
    System::Clock::Milliseconds32 GetMRPBaseTimeout() const;
    void MarkActiveRx();
    System::Clock::Timestamp GetLastPeerActivityTime() const { return mLastPeerActivity; }

    // How much application payload one message can carry.
    size_t GetMaxPayloadSize() const;
    Access::SubjectDescriptor GetSubjectDescriptor() const;

protected:
    friend class chip::SessionManager;
    friend class chip::SessionHandle;
    SessionType mSessionType = SessionType::kUndefined;
    PeerAddress mPeerAddress;
    ReliableMessageProtocolConfig mRemoteMRPConfig;
    System::Clock::Timestamp mLastPeerActivity{0};
    bool mPeerHeard = false;
    uint32_t mGeneration = 0; // bumped when the pool slot is reused
    bool mInUse = false;
};

// A peer known only by the random node id it chose for its first
// messages (the initiator's ephemeral id), unencrypted.
class UnauthenticatedSession : public Session {
public:
    enum class Role : uint8_t { kInitiator, kResponder };
    NodeId GetEphemeralInitiatorNodeId() const { return mEphemeralInitiatorNodeId; }
    Role GetRole() const { return mRole; }
    PeerMessageCounter& GetPeerMessageCounter() { return mPeerCounter; }

protected:
    friend class chip::SessionManager;
    NodeId mEphemeralInitiatorNodeId = kUndefinedNodeId;
    Role mRole = Role::kResponder;
    PeerMessageCounter mPeerCounter;
};

class SecureSession : public Session {
public:
    enum class Type : uint8_t { kPASE = 1, kCASE = 2 };
    enum class Role : uint8_t { kInitiator, kResponder };
    // Keys are I2R, R2I and the attestation challenge, 16 bytes each.
    static constexpr size_t kSessionKeyMaterialLength = 48;

    Type GetSecureSessionType() const { return mSecureType; }
    bool IsPASE() const { return mSecureType == Type::kPASE; }
    bool IsCASE() const { return mSecureType == Type::kCASE; }
    uint16_t GetLocalSessionId() const { return mLocalSessionId; }
    uint16_t GetPeerSessionId() const { return mPeerSessionId; }
    NodeId GetPeerNodeId() const { return mPeerNodeId; }
    NodeId GetLocalNodeId() const { return mLocalNodeId; }
    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    // A PASE session takes the fabric its commissioner added over it.
    void SetFabricIndex(FabricIndex index) { mFabricIndex = index; }
    Role GetRole() const { return mRole; }
    PeerMessageCounter& GetPeerMessageCounter() { return mPeerCounter; }
    ByteSpan GetAttestationChallenge() const { return ByteSpan(mAttestationChallenge, sizeof mAttestationChallenge); }

protected:
    friend class chip::SessionManager;
    Type mSecureType = Type::kPASE;
    Role mRole = Role::kResponder;
    uint16_t mLocalSessionId = 0;
    uint16_t mPeerSessionId = 0;
    NodeId mPeerNodeId = kUndefinedNodeId;
    NodeId mLocalNodeId = kUndefinedNodeId;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    Crypto::Aes128KeyHandle mEncryptionKey; // what this node sends with
    Crypto::Aes128KeyHandle mDecryptionKey; // what the peer sends with
    uint8_t mAttestationChallenge[16] = {};
    uint32_t mLocalMessageCounter = 0;
    PeerMessageCounter mPeerCounter;
    bool mActive = false; // keys set: messages flow
};

} // namespace Transport

// Names a session in the session manager's pools. Copyable; turns invalid
// (false) once the session is released, so a stale handle never reaches a
// reused slot.
class SessionHandle {
public:
    SessionHandle() = default;
    explicit SessionHandle(Transport::Session& session);

    explicit operator bool() const { return Get() != nullptr; }
    // The live session, or null.
    Transport::Session* Get() const;
    Transport::Session* operator->() const { return Get(); }

    bool IsSecure() const;
    bool IsPASE() const;
    bool IsCASE() const;
    Transport::SecureSession* AsSecureSession() const;
    Transport::UnauthenticatedSession* AsUnauthenticatedSession() const;
    // Invalid (authMode kNone) for an unsecured or released session.
    Access::SubjectDescriptor GetSubjectDescriptor() const;
    // 0 for a released session.
    size_t GetMaxPayloadSize() const;

    bool operator==(const SessionHandle& o) const { return mSession == o.mSession && mGeneration == o.mGeneration; }

private:
    Transport::Session* mSession = nullptr;
    uint32_t mGeneration = 0;
};

} // namespace chip
