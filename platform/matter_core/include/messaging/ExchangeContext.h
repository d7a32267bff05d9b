// One exchange: a request and its responses on one session, reliable
// (acknowledged, retransmitted) on UDP. Lives in the exchange manager's pool.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <messaging/ExchangeDelegate.h>
#include <protocols/Protocols.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>
#include <transport/Session.h>
#include <transport/raw/MessageHeader.h>

#include <cstdint>
#include <optional>

namespace chip::Messaging {

class ExchangeManager;
class ReliableMessageMgr;

enum class SendMessageFlags : uint16_t {
    kNone = 0,
    // A response is awaited: the response timer runs, the exchange stays open.
    kExpectResponse = 1 << 0,
    // Sent without asking for an acknowledgement (no retransmission).
    kNoAutoRequestAck = 1 << 1,
};

class SendFlags {
public:
    constexpr SendFlags(SendMessageFlags flag = SendMessageFlags::kNone) : mRaw(static_cast<uint16_t>(flag)) {}
    constexpr bool Has(SendMessageFlags flag) const { return mRaw & static_cast<uint16_t>(flag); }
    constexpr SendFlags& Set(SendMessageFlags flag) {
        mRaw |= static_cast<uint16_t>(flag);
        return *this;
    }
    constexpr uint16_t Raw() const { return mRaw; }

private:
    uint16_t mRaw;
};

constexpr SendFlags operator|(SendMessageFlags a, SendMessageFlags b) { return SendFlags(a).Set(b); }

class ExchangeContext {
public:
    // Encodes and sends one message; on a reliable send the exchange keeps
    // a copy for retransmission until it is acknowledged. Fails with
    // CHIP_ERROR_INCORRECT_STATE on a closed exchange or a released session,
    // CHIP_ERROR_MESSAGE_TOO_LONG beyond the session's largest payload.
    CHIP_ERROR SendMessage(Protocols::Id protocolId, uint8_t msgType, ByteSpan payload,
                           SendFlags flags = SendFlags());
    template<typename MessageType>
    CHIP_ERROR SendMessage(MessageType msgType, ByteSpan payload, SendFlags flags = SendFlags()) {
        return SendMessage(Protocols::MessageTypeTraits<MessageType>::ProtocolId(), static_cast<uint8_t>(msgType),
                           payload, flags);
    }
    // Keeps the exchange open after the current delegate call: a message
    // will be sent on it later.
    void WillSendMessage() { mSendExpected = true; }
    // Flushes a pending acknowledgement and closes; messages awaiting
    // acknowledgement are still retransmitted. No more delegate calls.
    void Close();
    // Closes at once, dropping pending acknowledgements and retransmissions.
    void Abort();

    const SessionHandle& GetSessionHandle() const { return mSession; }
    bool HasSessionHandle() const { return static_cast<bool>(mSession); }
    ExchangeDelegate* GetDelegate() const { return mDelegate; }
    void SetDelegate(ExchangeDelegate* delegate) { mDelegate = delegate; }
    // 0: no response timer.
    void SetResponseTimeout(System::Clock::Timeout timeout) { mResponseTimeout = timeout; }
    System::Clock::Timeout GetResponseTimeout() const { return mResponseTimeout; }
    bool IsInitiator() const { return mInitiator; }
    uint16_t GetExchangeId() const { return mExchangeId; }
    bool IsResponseExpected() const { return mResponseExpected; }
    bool IsSendExpected() const { return mSendExpected; }
    bool IsEncryptionRequired() const { return mSession.IsSecure(); }
    ExchangeManager* GetExchangeMgr() const { return mExchangeMgr; }

private:
    friend class ExchangeManager;
    friend class ReliableMessageMgr;

    bool Matches(const SessionHandle& session, const PayloadHeader& header) const;
    void HandleMessage(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader, ByteSpan payload);
    void SetPendingAck(uint32_t messageCounter);
    CHIP_ERROR FlushAck();
    void OnReliableFailure();
    void CloseIfIdle();
    void DoClose(bool abort);
    void MaybeRelease();
    static void HandleResponseTimeout(System::Layer* layer, void* context);
    static void HandleAckTimeout(System::Layer* layer, void* context);

    ExchangeManager* mExchangeMgr = nullptr;
    ExchangeDelegate* mDelegate = nullptr;
    SessionHandle mSession;
    System::Clock::Timeout mResponseTimeout{0};
    std::optional<uint32_t> mPendingAck;
    uint16_t mExchangeId = 0;
    uint8_t mPendingRetransmissions = 0;
    uint8_t mDispatchDepth = 0;
    bool mInUse = false;
    bool mInitiator = false;
    bool mClosed = false;
    bool mResponseExpected = false;
    bool mSendExpected = false;
    bool mSessionReleased = false; // nothing more goes out on it
};

} // namespace chip::Messaging
