// One exchange: sending with piggy-backed or standalone acknowledgements,
// the response timer and closing.
#include <messaging/ExchangeContext.h>

#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>
#include <messaging/ExchangeMgr.h>
#include <protocols/secure_channel/Constants.h>

#include <new>

namespace chip::Messaging {

namespace {

// One encoded message on the core heap for the time of a send.
struct PacketScope {
    // Allocation failure leaves packet null; every user checks it before use.
    PacketScope() : packet(static_cast<EncryptedPacket*>(Platform::MemoryAlloc(sizeof(EncryptedPacket)))) {
        if(packet) ::new(packet) EncryptedPacket;
    }
    ~PacketScope() { Platform::MemoryFree(packet); }
    PacketScope(const PacketScope&) = delete;
    PacketScope& operator=(const PacketScope&) = delete;
    EncryptedPacket* packet;
};

// Counts a delegate call so that the exchange is not freed under it.
struct DispatchScope {
    // While the depth is non-zero, MaybeRelease keeps the exchange in use and SendMessage leaves
    // closing to the dispatcher.
    explicit DispatchScope(uint8_t& depth) : mDepth(depth) { ++mDepth; }
    ~DispatchScope() { --mDepth; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
    uint8_t& mDepth;
};

} // namespace

// A standalone acknowledgement carries only the acknowledged counter and an empty payload, and
// does not itself ask for an acknowledgement.
CHIP_ERROR ExchangeManager::SendStandaloneAck(const SessionHandle& session, uint16_t exchangeId, bool initiator,
                                              uint32_t ackCounter) {
    PayloadHeader header;
    header.exchangeId = exchangeId;
    header.initiator = initiator;
    header.SetMessageType(Protocols::SecureChannel::MsgType::StandaloneAck);
    header.ackMessageCounter = ackCounter;
    PacketScope scope;
    if(!scope.packet) return CHIP_ERROR_NO_MEMORY;
    CHIP_ERROR err = mSessionManager->PrepareMessage(session, header, ByteSpan(), *scope.packet);
    if(err == CHIP_NO_ERROR) err = mSessionManager->SendPreparedMessage(session, *scope.packet);
    return err;
}

CHIP_ERROR ExchangeContext::SendMessage(Protocols::Id protocolId, uint8_t msgType, ByteSpan payload, SendFlags flags) {
    // Sending is refused on a free, closed or session-less exchange, or one whose session has been
    // released.
    if(!mInUse || mClosed || !mSession || mSessionReleased) return CHIP_ERROR_INCORRECT_STATE;
    if(payload.size() > mSession.GetMaxPayloadSize()) return CHIP_ERROR_MESSAGE_TOO_LONG;
    const bool standaloneAck =
        protocolId == Protocols::SecureChannel::Id &&
        msgType == static_cast<uint8_t>(Protocols::SecureChannel::MsgType::StandaloneAck);
    // Messages are reliable unless the caller opts out, and standalone acknowledgements never are.
    const bool reliable = !flags.Has(SendMessageFlags::kNoAutoRequestAck) && !standaloneAck;

    PayloadHeader header;
    header.exchangeId = mExchangeId;
    header.initiator = mInitiator;
    header.SetMessageType(protocolId, msgType);
    header.needsAck = reliable;
    // Any pending acknowledgement is piggy-backed on this message.
    header.ackMessageCounter = mPendingAck;

    PacketScope scope;
    if(!scope.packet) return CHIP_ERROR_NO_MEMORY;
    SessionManager* sm = mExchangeMgr->GetSessionManager();
    CHIP_ERROR err = sm->PrepareMessage(mSession, header, payload, *scope.packet);
    if(err != CHIP_NO_ERROR) return err;
    if(reliable) {
        // The packet is entered in the retransmission table before its first send, so a lost or
        // failed first send is retried by the reliable messaging layer.
        err = mExchangeMgr->GetReliableMessageMgr()->AddToRetransTable(this, *scope.packet);
        if(err != CHIP_NO_ERROR) return err;
        // A failed send is retried like a lost one.
        (void)sm->SendPreparedMessage(mSession, *scope.packet);
    } else {
        err = sm->SendPreparedMessage(mSession, *scope.packet);
        if(err != CHIP_NO_ERROR) return err;
    }
    // The acknowledgement rode along.
    mPendingAck.reset();
    // With the counter sent, the standalone acknowledgement timer is no longer needed.
    mExchangeMgr->GetSessionManager()->SystemLayer()->CancelTimer(&HandleAckTimeout, this);

    System::Layer* layer = sm->SystemLayer();
    // Any earlier response timer is replaced: the expectation follows the latest send.
    layer->CancelTimer(&HandleResponseTimeout, this);
    mResponseExpected = flags.Has(SendMessageFlags::kExpectResponse);
    mSendExpected = false;
    // A zero response timeout means no timer at all, so the exchange waits until closed.
    if(mResponseExpected && mResponseTimeout.count() > 0) {
        // Without its timer the exchange could wait for ever: the caller hears of it.
        err = layer->StartTimer(mResponseTimeout, &HandleResponseTimeout, this);
        if(err != CHIP_NO_ERROR) {
            ChipLogError(ExchangeManager, "Exchange %u: no response timer: %lx", static_cast<unsigned>(mExchangeId),
                         static_cast<unsigned long>(err));
            return err;
        }
    }
    // Outside a delegate call an exchange that expects nothing more closes at once; inside one,
    // HandleMessage or OnReliableFailure closes it after the delegate returns.
    if(mDispatchDepth == 0) CloseIfIdle();
    return CHIP_NO_ERROR;
}

bool ExchangeContext::Matches(const SessionHandle& session, const PayloadHeader& header) const {
    // The peer's initiator flag is the opposite of this side's, so a message from the same side is
    // not matched.
    return mInUse && mExchangeId == header.GetExchangeID() && mSession == session && mInitiator != header.IsInitiator();
}

void ExchangeContext::HandleMessage(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                                    ByteSpan payload) {
    {
        DispatchScope scope(mDispatchDepth);
        // The acknowledgement is recorded even when the message will not reach the delegate, such
        // as on a closed exchange.
        if(payloadHeader.NeedsAck()) SetPendingAck(packetHeader.messageCounter);
        const bool standaloneAck = payloadHeader.HasMessageType(Protocols::SecureChannel::MsgType::StandaloneAck);
        // Standalone acknowledgements are not delivered and do not end the wait for a response.
        if(!standaloneAck && !mClosed) {
            // The response timer is stopped before the delegate runs so that the delegate can send
            // and set a new expectation.
            mExchangeMgr->GetSessionManager()->SystemLayer()->CancelTimer(&HandleResponseTimeout, this);
            mResponseExpected = false;
            if(mDelegate) {
                const CHIP_ERROR err = mDelegate->OnMessageReceived(this, payloadHeader, payload);
                // The delegate's error is only logged; it does not close the exchange.
                if(err != CHIP_NO_ERROR)
                    ChipLogDetail(ExchangeManager, "Exchange %u: delegate returned %lx",
                                  static_cast<unsigned>(mExchangeId), static_cast<unsigned long>(err));
            }
            if(!mClosed) CloseIfIdle();
        }
    }
    // Runs after the dispatch scope has ended, so release can happen once the delegate has
    // returned.
    MaybeRelease();
}

void ExchangeContext::SetPendingAck(uint32_t messageCounter) {
    // A different counter still waiting is sent at once as a standalone acknowledgement before it
    // is replaced.
    if(mPendingAck && *mPendingAck != messageCounter) FlushAck();
    mPendingAck = messageCounter;
    mExchangeMgr->GetSessionManager()->SystemLayer()->StartTimer(kMRPStandaloneAckTimeout, &HandleAckTimeout, this);
}

CHIP_ERROR ExchangeContext::FlushAck() {
    // Does nothing without a pending counter, so repeated calls send at most one acknowledgement.
    if(!mPendingAck) return CHIP_NO_ERROR;
    const uint32_t counter = *mPendingAck;
    // The counter is cleared even if no acknowledgement can be sent because the session is gone.
    mPendingAck.reset();
    mExchangeMgr->GetSessionManager()->SystemLayer()->CancelTimer(&HandleAckTimeout, this);
    if(!mSession) return CHIP_ERROR_INCORRECT_STATE;
    return mExchangeMgr->SendStandaloneAck(mSession, mExchangeId, mInitiator, counter);
}

void ExchangeContext::HandleAckTimeout(System::Layer*, void* context) {
    auto* ec = static_cast<ExchangeContext*>(context);
    (void)ec->FlushAck();
    // A closed exchange may have been held only by the pending acknowledgement, so release is
    // tried after the flush.
    ec->MaybeRelease();
}

void ExchangeContext::HandleResponseTimeout(System::Layer*, void* context) {
    auto* ec = static_cast<ExchangeContext*>(context);
    // The state is rechecked because the timer may fire after a response arrived or the exchange
    // closed.
    if(!ec->mResponseExpected || ec->mClosed) return;
    ec->OnReliableFailure();
}

// Tells the delegate the response did not come, then closes the exchange unless the delegate sent
// again expecting a reply or closed it itself.
void ExchangeContext::OnReliableFailure() {
    if(mResponseExpected && !mClosed) {
        {
            DispatchScope scope(mDispatchDepth);
            mExchangeMgr->GetSessionManager()->SystemLayer()->CancelTimer(&HandleResponseTimeout, this);
            mResponseExpected = false;
            if(mDelegate) mDelegate->OnResponseTimeout(this);
            if(!mClosed) CloseIfIdle();
        }
    }
    MaybeRelease();
}

void ExchangeContext::CloseIfIdle() {
    if(!mResponseExpected && !mSendExpected && !mClosed) Close();
}

// A graceful close sends any pending acknowledgement but leaves queued retransmissions running.
void ExchangeContext::Close() {
    if(!mInUse || mClosed) return;
    (void)FlushAck();
    DoClose(false);
}

// Aborting drops the pending acknowledgement without sending it and always clears the
// retransmission table.
void ExchangeContext::Abort() {
    if(!mInUse) return;
    mPendingAck.reset();
    if(!mClosed) DoClose(true);
    else {
        // An exchange that was already closed may still be held by retransmissions, which are
        // cleared here so it can be released.
        mExchangeMgr->GetReliableMessageMgr()->ClearRetransTable(this);
        MaybeRelease();
    }
}

void ExchangeContext::DoClose(bool abort) {
    mClosed = true;
    mResponseExpected = false;
    mSendExpected = false;
    System::Layer* layer = mExchangeMgr->GetSessionManager()->SystemLayer();
    layer->CancelTimer(&HandleResponseTimeout, this);
    layer->CancelTimer(&HandleAckTimeout, this);
    // The delegate is cleared before it is told, so nothing that runs during or after the closing
    // callback can call it again.
    ExchangeDelegate* delegate = mDelegate;
    mDelegate = nullptr;
    if(delegate) {
        DispatchScope scope(mDispatchDepth);
        delegate->OnExchangeClosing(this);
    }
    // Only an abort drops queued retransmissions; after Close they keep the exchange in use until
    // done.
    if(abort) mExchangeMgr->GetReliableMessageMgr()->ClearRetransTable(this);
    MaybeRelease();
}

void ExchangeContext::MaybeRelease() {
    // The slot is freed only when the exchange is closed and nothing can still touch it: no
    // retransmissions, no delegate call in progress and no acknowledgement pending.
    if(!mInUse || !mClosed || mPendingRetransmissions != 0 || mDispatchDepth != 0 || mPendingAck) return;
    mInUse = false;
    mSession = SessionHandle();
}

} // namespace chip::Messaging
