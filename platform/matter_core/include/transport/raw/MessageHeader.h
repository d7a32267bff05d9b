// The message's packet header (in the clear, authenticated) and payload
// header (encrypted on secure sessions), Matter Core Specification 4.4.
#pragma once

#include <access/SubjectDescriptor.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <protocols/Protocols.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip {

using GroupId = uint16_t;

// Message flags, first byte of the packet header.
enum MessageFlag : uint8_t {
    kMsgFlag_DSIZ_None = 0x00,
    kMsgFlag_DSIZ_NodeId = 0x01,
    kMsgFlag_DSIZ_GroupId = 0x02,
    kMsgFlag_DSIZ_Mask = 0x03,
    kMsgFlag_SourceNodeIdPresent = 0x04,
    kMsgFlag_VersionMask = 0xF0,
};

// Security flags.
enum SecurityFlag : uint8_t {
    kSecFlag_SessionTypeMask = 0x03, // 0 unicast, 1 group
    kSecFlag_MsgExtensions = 0x20,
    kSecFlag_Control = 0x40,
    kSecFlag_Privacy = 0x80,
};

// Exchange flags, first byte of the payload header.
enum ExchangeFlag : uint8_t {
    kExFlag_Initiator = 0x01,
    kExFlag_AckMsg = 0x02,
    kExFlag_NeedsAck = 0x04,
    kExFlag_SecuredExtension = 0x08,
    kExFlag_VendorIdPresent = 0x10,
};

inline constexpr size_t kMinPacketHeaderLength = 8;  // flags, session id, security flags, counter
inline constexpr size_t kMaxPacketHeaderLength = 24; // with source and destination node ids
inline constexpr size_t kMinPayloadHeaderLength = 6; // flags, type, exchange id, protocol id
inline constexpr size_t kMaxPayloadHeaderLength = 12;
inline constexpr size_t kMICLength = 16;
// The largest UDP payload on an IPv6 link of the minimum MTU (1280 - 40 - 8).
inline constexpr size_t kMaxUDPMessageLength = 1232;
static_assert(kMaxPacketHeaderLength == 1 + 2 + 1 + 4 + 8 + 8);
static_assert(kMaxPayloadHeaderLength == 1 + 1 + 2 + 2 + 2 + 4);

class PacketHeader {
public:
    uint32_t messageCounter = 0;
    uint16_t sessionId = 0;
    uint8_t securityFlags = 0;
    std::optional<NodeId> sourceNodeId;
    std::optional<NodeId> destinationNodeId;
    std::optional<GroupId> destinationGroupId;

    bool IsSecureSessionControlMsg() const { return securityFlags & kSecFlag_Control; }
    bool IsGroupSession() const { return (securityFlags & kSecFlag_SessionTypeMask) == 1; }
    // Session id 0 on a unicast session: no encryption.
    bool IsEncrypted() const { return !(sessionId == 0 && !IsGroupSession()); }
    size_t EncodeSizeBytes() const;
    // Decodes from the start of `data`; `consumed` is the header's length
    // (message extensions skipped). Version other than 0, privacy (unless
    // `revealed`: the header was taken out of its obfuscation) and reserved
    // session types are refused.
    CHIP_ERROR Decode(ByteSpan data, size_t& consumed, bool revealed = false);
    CHIP_ERROR Encode(MutableByteSpan out, size_t& written) const;
};

class PayloadHeader {
public:
    uint16_t exchangeId = 0;
    Protocols::Id protocolId = Protocols::NotSpecified;
    uint8_t messageType = 0;
    bool initiator = false;
    bool needsAck = false;
    std::optional<uint32_t> ackMessageCounter;

    uint16_t GetExchangeID() const { return exchangeId; }
    Protocols::Id GetProtocolID() const { return protocolId; }
    uint8_t GetMessageType() const { return messageType; }
    bool IsInitiator() const { return initiator; }
    bool NeedsAck() const { return needsAck; }
    bool IsAckMsg() const { return ackMessageCounter.has_value(); }
    const std::optional<uint32_t>& GetAckMessageCounter() const { return ackMessageCounter; }
    bool HasProtocol(Protocols::Id id) const { return protocolId == id; }
    bool HasMessageType(Protocols::Id id, uint8_t type) const { return protocolId == id && messageType == type; }
    template<typename MessageType>
    bool HasMessageType(MessageType type) const {
        return HasMessageType(Protocols::MessageTypeTraits<MessageType>::ProtocolId(), static_cast<uint8_t>(type));
    }
    void SetMessageType(Protocols::Id id, uint8_t type) {
        protocolId = id;
        messageType = type;
    }
    template<typename MessageType>
    void SetMessageType(MessageType type) {
        SetMessageType(Protocols::MessageTypeTraits<MessageType>::ProtocolId(), static_cast<uint8_t>(type));
    }
    size_t EncodeSizeBytes() const;
    // Secured extensions are skipped.
    CHIP_ERROR Decode(ByteSpan data, size_t& consumed);
    CHIP_ERROR Encode(MutableByteSpan out, size_t& written) const;
};

} // namespace chip
