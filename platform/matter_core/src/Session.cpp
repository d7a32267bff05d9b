// Sessions, their handles and the peer counters' duplicate detection.
#include <transport/Session.h>

#include <system/SystemClock.h>
#include <transport/raw/MessageHeader.h>

namespace chip {

namespace Transport {

namespace {
// Unencrypted counters may wrap: "ahead" is within half the space.
bool IsAhead(uint32_t counter, uint32_t max) {
    const uint32_t d = counter - max;
    return d != 0 && d < 0x80000000u;
}
} // namespace

CHIP_ERROR PeerMessageCounter::Verify(uint32_t counter, Mode mode) const {
    if(!mSynced) return CHIP_NO_ERROR;
    if(counter == mMax) return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
    const bool ahead = mode == Mode::kEncrypted ? counter > mMax : IsAhead(counter, mMax);
    if(ahead) return CHIP_NO_ERROR;
    const uint32_t offset = mMax - counter;
    if(offset <= kWindowSize)
        return (mWindow & (1u << (offset - 1))) ? CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED : CHIP_NO_ERROR;
    // Behind the window: an encrypted counter cannot be told from a replay;
    // an unencrypted peer may have started over.
    return mode == Mode::kEncrypted ? CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED : CHIP_NO_ERROR;
}

void PeerMessageCounter::Commit(uint32_t counter) {
    if(!mSynced) {
        SetCounter(counter);
        return;
    }
    const uint32_t ahead = counter - mMax;
    const uint32_t behind = mMax - counter;
    if(ahead != 0 && ahead < 0x80000000u) {
        const uint64_t shifted = ahead > kWindowSize ? 0 : ((static_cast<uint64_t>(mWindow) << ahead) | (1ull << (ahead - 1)));
        mWindow = static_cast<uint32_t>(shifted);
        mMax = counter;
    } else if(behind != 0 && behind <= kWindowSize) {
        mWindow |= 1u << (behind - 1);
    } else if(behind != 0) {
        SetCounter(counter);
    }
}

System::Clock::Milliseconds32 Session::GetMRPBaseTimeout() const {
    const System::Clock::Timestamp now = System::SystemClock().GetMonotonicTimestamp();
    const bool active = mLastPeerActivity.count() != 0 &&
                        now - mLastPeerActivity < System::Clock::Timestamp(mRemoteMRPConfig.mActiveThresholdTime.count());
    return active ? mRemoteMRPConfig.mActiveRetransTimeout : mRemoteMRPConfig.mIdleRetransTimeout;
}

void Session::MarkActiveRx() { mLastPeerActivity = System::SystemClock().GetMonotonicTimestamp(); }

size_t Session::GetMaxPayloadSize() const {
    const size_t headers = kMaxPacketHeaderLength + kMaxPayloadHeaderLength;
    return kMaxUDPMessageLength - headers - (IsSecureSession() ? kMICLength : 0);
}

Access::SubjectDescriptor Session::GetSubjectDescriptor() const {
    Access::SubjectDescriptor d;
    if(!IsSecureSession()) return d;
    const auto& s = static_cast<const SecureSession&>(*this);
    if(s.IsPASE()) {
        d.authMode = Access::AuthMode::kPase;
        d.subject = NodeIdFromPAKEKeyId(0);
        d.fabricIndex = kUndefinedFabricIndex;
    } else {
        d.authMode = Access::AuthMode::kCase;
        d.subject = s.GetPeerNodeId();
        d.fabricIndex = s.GetFabricIndex();
    }
    return d;
}

} // namespace Transport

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

size_t SessionHandle::GetMaxPayloadSize() const {
    const Transport::Session* s = Get();
    return s ? s->GetMaxPayloadSize() : 0;
}

} // namespace chip
