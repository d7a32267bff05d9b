// The exchange manager: matches received messages to exchanges, opens
// exchanges for unsolicited ones through the handler registered for their
// protocol (or message type), acknowledges, and runs reliable messaging.
// Everything runs on the stack's thread with the stack lock held.
#pragma once

#include <lib/core/CHIPError.h>
#include <messaging/ExchangeContext.h>
#include <messaging/ExchangeDelegate.h>
#include <messaging/ReliableMessageMgr.h>
#include <protocols/Protocols.h>
#include <transport/SessionManager.h>

#include <cstddef>
#include <cstdint>

namespace chip::Messaging {

class ExchangeManager final : public SessionMessageDelegate, public SessionReleaseDelegate {
public:
    static constexpr size_t kMaxExchanges = 16;
    static constexpr size_t kMaxUnsolicitedHandlers = 8;
    static constexpr size_t kMaxSessionReleaseHandlers = 4;

    // Takes the session manager's message and release delegates.
    CHIP_ERROR Init(SessionManager* sessionManager);
    void Shutdown();

    CHIP_ERROR RegisterUnsolicitedMessageHandlerForProtocol(Protocols::Id protocolId,
                                                            UnsolicitedMessageHandler* handler);
    CHIP_ERROR RegisterUnsolicitedMessageHandlerForType(Protocols::Id protocolId, uint8_t msgType,
                                                        UnsolicitedMessageHandler* handler);
    template<typename MessageType>
    CHIP_ERROR RegisterUnsolicitedMessageHandlerForType(MessageType msgType, UnsolicitedMessageHandler* handler) {
        return RegisterUnsolicitedMessageHandlerForType(Protocols::MessageTypeTraits<MessageType>::ProtocolId(),
                                                        static_cast<uint8_t>(msgType), handler);
    }
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::Id protocolId);
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForType(Protocols::Id protocolId, uint8_t msgType);
    template<typename MessageType>
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForType(MessageType msgType) {
        return UnregisterUnsolicitedMessageHandlerForType(Protocols::MessageTypeTraits<MessageType>::ProtocolId(),
                                                          static_cast<uint8_t>(msgType));
    }

    // Told when a session goes, after its exchanges closed: state bound to
    // a session that outlives its exchanges (subscriptions).
    CHIP_ERROR RegisterSessionReleaseHandler(SessionReleaseDelegate* handler);
    void UnregisterSessionReleaseHandler(SessionReleaseDelegate* handler);

    // A new exchange on `session` that this node initiates; null when the
    // pool is exhausted or the session is gone.
    ExchangeContext* NewContext(const SessionHandle& session, ExchangeDelegate* delegate, bool isInitiator = true);

    SessionManager* GetSessionManager() const { return mSessionManager; }
    ReliableMessageMgr* GetReliableMessageMgr() { return &mReliableMessageMgr; }
    size_t GetNumActiveExchanges() const;

    // SessionMessageDelegate
    void OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                           const SessionHandle& session, DuplicateMessage isDuplicate, ByteSpan payload) override;
    // SessionReleaseDelegate: the session's exchanges close.
    void OnSessionReleased(const SessionHandle& session) override;
    bool IsSessionInUse(const SessionHandle& session) override;

private:
    friend class ExchangeContext;
    struct HandlerSlot {
        Protocols::Id protocolId = Protocols::NotSpecified;
        int16_t msgType = -1; // -1: every type of the protocol
        UnsolicitedMessageHandler* handler = nullptr;
    };
    ExchangeContext* Allocate(const SessionHandle& session, uint16_t exchangeId, bool initiator,
                              ExchangeDelegate* delegate);
    CHIP_ERROR RegisterHandler(Protocols::Id protocolId, int16_t msgType, UnsolicitedMessageHandler* handler);
    CHIP_ERROR UnregisterHandler(Protocols::Id protocolId, int16_t msgType);
    // A peer's CloseSession (a secure channel status report that opens an
    // exchange): its session is released at once.
    static bool IsCloseSession(const PayloadHeader& payloadHeader, ByteSpan payload);
    // A standalone acknowledgement outside any exchange.
    CHIP_ERROR SendStandaloneAck(const SessionHandle& session, uint16_t exchangeId, bool initiator,
                                 uint32_t ackCounter);

    SessionManager* mSessionManager = nullptr;
    ReliableMessageMgr mReliableMessageMgr;
    ExchangeContext mContexts[kMaxExchanges];
    HandlerSlot mHandlers[kMaxUnsolicitedHandlers];
    SessionReleaseDelegate* mReleaseHandlers[kMaxSessionReleaseHandlers] = {};
    uint16_t mNextExchangeId = 0;
    bool mInitialized = false;
};

} // namespace chip::Messaging
