// Sessions, their handles and the peer counters' duplicate detection.
#include <transport/Session.h>

#include <system/SystemClock.h>
#include <transport/raw/MessageHeader.h>

namespace chip {

namespace Transport {

// Uses the peer's active retransmission timeout while the peer was heard within its active
// threshold time, and its idle timeout otherwise. A session never heard from always gets the idle
// timeout.
System::Clock::Milliseconds32 Session::GetMRPBaseTimeout() const {
    const System::Clock::Timestamp now = System::SystemClock().GetMonotonicTimestamp();
    const bool active = mPeerHeard &&
                        now - mLastPeerActivity < System::Clock::Timestamp(mRemoteMRPConfig.mActiveThresholdTime.count());
    return active ? mRemoteMRPConfig.mActiveRetransTimeout : mRemoteMRPConfig.mIdleRetransTimeout;
}

void Session::MarkActiveRx() {
    mLastPeerActivity = System::SystemClock().GetMonotonicTimestamp();
    mPeerHeard = true;
}

// Room left for payload in one UDP message after the largest packet and payload headers, less the
// MIC on secure sessions.
size_t Session::GetMaxPayloadSize() const {
    const size_t headers = kMaxPacketHeaderLength + kMaxPayloadHeaderLength;
    return kMaxUDPMessageLength - headers - (IsSecureSession() ? kMICLength : 0);
}

// Non-secure sessions give a default descriptor. PASE sessions name the subject by PAKE key id 0,
// and CASE sessions by the peer node id; both carry the session's fabric index.
Access::SubjectDescriptor Session::GetSubjectDescriptor() const {
    Access::SubjectDescriptor d;
    if(!IsSecureSession()) return d;
    const auto& s = static_cast<const SecureSession&>(*this);
    if(s.IsPASE()) {
        d.authMode = Access::AuthMode::kPase;
        d.subject = NodeIdFromPAKEKeyId(0);
        d.fabricIndex = s.GetFabricIndex();
    } else {
        d.authMode = Access::AuthMode::kCase;
        d.subject = s.GetPeerNodeId();
        d.fabricIndex = s.GetFabricIndex();
    }
    return d;
}

} // namespace Transport

// The handle remembers the slot's generation at creation. Once the slot is freed, or reused under
// a new generation, Get returns null, so a stale handle never reaches another session.
SessionHandle::SessionHandle(Transport::Session& session) : mSession(&session), mGeneration(session.mGeneration) {}

Transport::Session* SessionHandle::Get() const {
    if(!mSession || !mSession->mInUse || mSession->mGeneration != mGeneration) return nullptr;
    return mSession;
}

bool SessionHandle::IsSecure() const {
    const Transport::Session* s = Get();
    return s && s->IsSecureSession();
}

bool SessionHandle::IsPASE() const {
    const Transport::SecureSession* s = AsSecureSession();
    return s && s->IsPASE();
}

bool SessionHandle::IsCASE() const {
    const Transport::SecureSession* s = AsSecureSession();
    return s && s->IsCASE();
}

Transport::SecureSession* SessionHandle::AsSecureSession() const {
    Transport::Session* s = Get();
    return s && s->IsSecureSession() ? static_cast<Transport::SecureSession*>(s) : nullptr;
}

// Null when the handle is stale or when the session is of another type.
Transport::UnauthenticatedSession* SessionHandle::AsUnauthenticatedSession() const {
    Transport::Session* s = Get();
    return s && s->GetSessionType() == Transport::Session::SessionType::kUnauthenticated
               ? static_cast<Transport::UnauthenticatedSession*>(s)
               : nullptr;
}

Access::SubjectDescriptor SessionHandle::GetSubjectDescriptor() const {
    const Transport::Session* s = Get();
    return s ? s->GetSubjectDescriptor() : Access::SubjectDescriptor{};
}

// A stale handle gives 0, so no message is sized for a session that is gone.
size_t SessionHandle::GetMaxPayloadSize() const {
    const Transport::Session* s = Get();
    return s ? s->GetMaxPayloadSize() : 0;
}

} // namespace chip
