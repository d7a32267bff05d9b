// Dispatch of received messages to exchanges and unsolicited handlers
// (Matter Core Specification 4.10, 4.12).
#include <messaging/ExchangeMgr.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/logging/CHIPLogging.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/StatusReport.h>

namespace chip::Messaging {

CHIP_ERROR ExchangeManager::Init(SessionManager* sessionManager) {
    // Init refuses a second call until Shutdown clears mInitialized, so the pools and the delegate
    // registrations are not reset under live exchanges.
    if(mInitialized) return CHIP_ERROR_INCORRECT_STATE;
    if(!sessionManager) return CHIP_ERROR_INVALID_ARGUMENT;
    mSessionManager = sessionManager;
    mReliableMessageMgr.Init(sessionManager);
    for(auto& ec : mContexts) ec = ExchangeContext{};
    for(auto& h : mHandlers) h = HandlerSlot{};
    for(auto& h : mReleaseHandlers) h = nullptr;
    uint16_t id = 0;
    // Exchange ids start from a random value instead of zero after each Init; NewContext then
    // counts up from here.
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
    mNextExchangeId = id;
    // From here the session manager routes received messages into OnMessageReceived and session
    // releases into OnSessionReleased.
    sessionManager->SetMessageDelegate(this);
    sessionManager->SetReleaseDelegate(this);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

void ExchangeManager::Shutdown() {
    if(!mInitialized) return;
    // Live exchanges are aborted while the reliable message manager is still running, and only
    // then are the pools wiped.
    for(auto& ec : mContexts)
        if(ec.mInUse) ec.Abort();
    mReliableMessageMgr.Shutdown();
    for(auto& ec : mContexts) ec = ExchangeContext{};
    for(auto& h : mHandlers) h = HandlerSlot{};
    for(auto& h : mReleaseHandlers) h = nullptr;
    // Detaching both delegates stops the session manager from calling back into a manager that is
    // no longer initialized.
    mSessionManager->SetMessageDelegate(nullptr);
    mSessionManager->SetReleaseDelegate(nullptr);
    mSessionManager = nullptr;
    mInitialized = false;
}

CHIP_ERROR ExchangeManager::RegisterHandler(Protocols::Id protocolId, int16_t msgType, UnsolicitedMessageHandler* handler) {
    if(!mInitialized) return CHIP_ERROR_INCORRECT_STATE;
    if(!handler) return CHIP_ERROR_INVALID_ARGUMENT;
    HandlerSlot* free = nullptr;
    // A registration that matches protocol and type replaces the stored handler in place, so each
    // pair has at most one slot; otherwise the first empty slot seen is kept for the new entry.
    for(auto& h : mHandlers) {
        if(h.handler && h.protocolId == protocolId && h.msgType == msgType) {
            h.handler = handler;
            return CHIP_NO_ERROR;
        }
        if(!h.handler && !free) free = &h;
    }
    if(!free) return CHIP_ERROR_TOO_MANY_UNSOLICITED_MESSAGE_HANDLERS;
    *free = HandlerSlot{protocolId, msgType, handler};
    return CHIP_NO_ERROR;
}

CHIP_ERROR ExchangeManager::UnregisterHandler(Protocols::Id protocolId, int16_t msgType) {
    for(auto& h : mHandlers) {
        if(h.handler && h.protocolId == protocolId && h.msgType == msgType) {
            h = HandlerSlot{};
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER;
}

CHIP_ERROR ExchangeManager::RegisterUnsolicitedMessageHandlerForProtocol(Protocols::Id protocolId,
                                                                         UnsolicitedMessageHandler* handler) {
    // A msgType of -1 marks a protocol-wide handler; msgType is int16_t, so it cannot collide with
    // a real message type, which is 0 to 255.
    return RegisterHandler(protocolId, -1, handler);
}

CHIP_ERROR ExchangeManager::RegisterUnsolicitedMessageHandlerForType(Protocols::Id protocolId, uint8_t msgType,
                                                                     UnsolicitedMessageHandler* handler) {
    return RegisterHandler(protocolId, msgType, handler);
}

CHIP_ERROR ExchangeManager::UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::Id protocolId) {
    return UnregisterHandler(protocolId, -1);
}

CHIP_ERROR ExchangeManager::UnregisterUnsolicitedMessageHandlerForType(Protocols::Id protocolId, uint8_t msgType) {
    return UnregisterHandler(protocolId, msgType);
}

ExchangeContext* ExchangeManager::Allocate(const SessionHandle& session, uint16_t exchangeId, bool initiator,
                                           ExchangeDelegate* delegate) {
    // Returns nullptr when not initialized, when the session handle is empty, or when every slot
    // is in use.
    if(!mInitialized || !session) return nullptr;
    for(auto& ec : mContexts) {
        if(ec.mInUse) continue;
        // Resetting the reused slot keeps no state from the exchange that last held it.
        ec = ExchangeContext{};
        ec.mInUse = true;
        ec.mExchangeMgr = this;
        ec.mSession = session;
        ec.mExchangeId = exchangeId;
        ec.mInitiator = initiator;
        ec.mDelegate = delegate;
        return &ec;
    }
    ChipLogError(ExchangeManager, "Exchange pool exhausted");
    return nullptr;
}

ExchangeContext* ExchangeManager::NewContext(const SessionHandle& session, ExchangeDelegate* delegate,
                                             bool isInitiator) {
    // The id is consumed even when Allocate fails, so the next call gets a new id anyway.
    return Allocate(session, mNextExchangeId++, isInitiator, delegate);
}

size_t ExchangeManager::GetNumActiveExchanges() const {
    size_t n = 0;
    for(const auto& ec : mContexts) n += ec.mInUse ? 1 : 0;
    return n;
}

void ExchangeManager::OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                                        const SessionHandle& session, DuplicateMessage isDuplicate, ByteSpan payload) {
    // Without a secure session only session establishment is spoken.
    if(!session.IsSecure() && !payloadHeader.HasProtocol(Protocols::SecureChannel::Id)) {
        static Logging::RateLimit repeat;
        uint32_t count = 0;
        if(Logging::Platform::LogRateLimitTake(repeat, count)) {
            ChipLogError(ExchangeManager, "Dropped an unsecured message of protocol %04x:%04x (%lu so far)",
                         static_cast<unsigned>(payloadHeader.GetProtocolID().GetVendorId()),
                         static_cast<unsigned>(payloadHeader.GetProtocolID().GetProtocolId()),
                         static_cast<unsigned long>(count));
        }
        return;
    }
    // Acknowledgements are processed before exchange matching, so a piggybacked ack clears the
    // retransmission entry even for a duplicate or an unmatched message.
    if(payloadHeader.GetAckMessageCounter())
        mReliableMessageMgr.CheckAndRemRetransTable(session, *payloadHeader.GetAckMessageCounter());

    const bool duplicate = isDuplicate == DuplicateMessage::kYes;
    const bool standaloneAck = payloadHeader.HasMessageType(Protocols::SecureChannel::MsgType::StandaloneAck);
    for(auto& ec : mContexts) {
        if(!ec.Matches(session, payloadHeader)) continue;
        // A duplicate on a known exchange is acknowledged again, in case the earlier ack was lost,
        // but the exchange never sees it twice.
        if(duplicate) {
            // Seen before: acknowledged again, not handed on.
            if(payloadHeader.NeedsAck())
                (void)SendStandaloneAck(session, ec.mExchangeId, ec.mInitiator, packetHeader.messageCounter);
            return;
        }
        ec.HandleMessage(packetHeader, payloadHeader, payload);
        return;
    }

    // A new exchange only from its initiator, never for a duplicate or a
    // bare acknowledgement.
    if(!duplicate && !standaloneAck && payloadHeader.IsInitiator()) {
        // A peer's CloseSession status report is acknowledged before the session is expired,
        // because the ack cannot be sent once the session is gone.
        if(session.IsSecure() && IsCloseSession(payloadHeader, payload)) {
            if(payloadHeader.NeedsAck())
                (void)SendStandaloneAck(session, payloadHeader.GetExchangeID(), false, packetHeader.messageCounter);
            ChipLogProgress(ExchangeManager, "Session %u closed by its peer",
                            static_cast<unsigned>(session.AsSecureSession()->GetLocalSessionId()));
            mSessionManager->ExpireSession(session);
            return;
        }
        UnsolicitedMessageHandler* handler = nullptr;
        // An exact protocol and type match wins over a protocol-wide handler; for example, with
        // handlers for (P, -1) and (P, 0x20), type 0x20 goes to the second and type 0x21 to the
        // first.
        for(const auto& h : mHandlers)
            if(h.handler && h.protocolId == payloadHeader.GetProtocolID() && h.msgType == payloadHeader.GetMessageType())
                handler = h.handler;
        if(!handler)
            for(const auto& h : mHandlers)
                if(h.handler && h.protocolId == payloadHeader.GetProtocolID() && h.msgType < 0) handler = h.handler;
        ExchangeDelegate* delegate = nullptr;
        // The exchange is created only if the handler accepts the message and supplies a delegate;
        // the new exchange uses the peer's exchange id and marks this node as responder.
        if(handler && handler->OnUnsolicitedMessageReceived(payloadHeader, delegate) == CHIP_NO_ERROR && delegate) {
            ExchangeContext* ec = Allocate(session, payloadHeader.GetExchangeID(), false, delegate);
            if(ec) {
                ec->HandleMessage(packetHeader, payloadHeader, payload);
                return;
            }
            // The handler gets its delegate back when the pool is full, and the message then falls
            // through to the plain ack below.
            handler->OnExchangeCreationFailed(delegate);
        }
    }
    // Any message that reaches this point was not given to an exchange, but it is still acked if
    // the peer asked for one. The ack carries the opposite initiator role, so a message from the
    // initiator is acked with false.
    if(payloadHeader.NeedsAck())
        (void)SendStandaloneAck(session, payloadHeader.GetExchangeID(), !payloadHeader.IsInitiator(),
                                packetHeader.messageCounter);
}

bool ExchangeManager::IsCloseSession(const PayloadHeader& payloadHeader, ByteSpan payload) {
    if(!payloadHeader.HasMessageType(Protocols::SecureChannel::MsgType::StatusReport)) return false;
    Protocols::SecureChannel::StatusReport report;
    // Only a status report that parses and carries CloseSession counts; a parse failure is treated
    // as an ordinary message.
    return report.Parse(payload) == CHIP_NO_ERROR && report.IsCloseSession();
}

void ExchangeManager::OnSessionReleased(const SessionHandle& session) {
    for(auto& ec : mContexts) {
        if(!ec.mInUse || !(ec.mSession == session)) continue;
        // The pending ack is dropped and the exchange is flagged first, because nothing can be
        // sent on a released session.
        ec.mPendingAck.reset();
        ec.mSessionReleased = true;
        // An exchange still waiting for a reply is told of a timeout first; mResponseExpected is
        // cleared beforehand so the timeout is reported once, and mDispatchDepth is raised for the
        // length of the callback.
        if(ec.mResponseExpected && !ec.mClosed) {
            ++ec.mDispatchDepth;
            ec.mResponseExpected = false;
            if(ec.mDelegate) ec.mDelegate->OnResponseTimeout(&ec);
            --ec.mDispatchDepth;
        }
        ec.Abort();
    }
    // Release handlers are told only after every exchange on the session has been aborted.
    for(SessionReleaseDelegate* h : mReleaseHandlers)
        if(h) h->OnSessionReleased(session);
}

CHIP_ERROR ExchangeManager::RegisterSessionReleaseHandler(SessionReleaseDelegate* handler) {
    if(!mInitialized) return CHIP_ERROR_INCORRECT_STATE;
    if(!handler) return CHIP_ERROR_INVALID_ARGUMENT;
    SessionReleaseDelegate** free = nullptr;
    for(auto& h : mReleaseHandlers) {
        // Registering the same handler twice is a no-op success; otherwise it takes the first
        // empty slot, or the call fails with CHIP_ERROR_NO_MEMORY when none is free.
        if(h == handler) return CHIP_NO_ERROR;
        if(!h && !free) free = &h;
    }
    if(!free) return CHIP_ERROR_NO_MEMORY;
    *free = handler;
    return CHIP_NO_ERROR;
}

void ExchangeManager::UnregisterSessionReleaseHandler(SessionReleaseDelegate* handler) {
    for(auto& h : mReleaseHandlers)
        if(h == handler) h = nullptr;
}

bool ExchangeManager::IsSessionInUse(const SessionHandle& session) {
    for(const auto& ec : mContexts)
        if(ec.mInUse && ec.mSession == session) return true;
    return false;
}

} // namespace chip::Messaging
