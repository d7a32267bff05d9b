// Packet and payload headers, Matter Core Specification 4.4.1 and 4.4.3.
#include <transport/raw/MessageHeader.h>

#include "wire.h"

namespace chip {

using Encoding::Reader;
using Encoding::Writer;

size_t PacketHeader::EncodeSizeBytes() const {
    // Only the optional fields add to the fixed part: 8 bytes per node id and 2 bytes for a group
    // id. With a source and a destination node id the size is kMinPacketHeaderLength + 16.
    // Extensions are not counted because Encode never writes them.
    return kMinPacketHeaderLength + (sourceNodeId ? 8 : 0) + (destinationNodeId ? 8 : 0) +
           (destinationGroupId ? 2 : 0);
}

CHIP_ERROR PacketHeader::Decode(ByteSpan data, size_t& consumed, bool revealed) {
    Reader r(data);
    uint8_t flags = 0;
    if(!r.Read(flags) || !r.Read(sessionId) || !r.Read(securityFlags) || !r.Read(messageCounter))
        return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    // Any nonzero version bits reject the header.
    if((flags & kMsgFlag_VersionMask) != 0) return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    // An obfuscated header is read only once revealed; reserved session
    // types are not spoken here.
    if((securityFlags & kSecFlag_Privacy) && !revealed) return CHIP_ERROR_NOT_IMPLEMENTED;
    // Session type values above 1 are rejected as reserved.
    if((securityFlags & kSecFlag_SessionTypeMask) > 1) return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    // The optional ids are cleared first so that a reused header keeps nothing from a previous
    // decode.
    sourceNodeId.reset();
    destinationNodeId.reset();
    destinationGroupId.reset();
    if(flags & kMsgFlag_SourceNodeIdPresent) {
        NodeId id = 0;
        if(!r.Read(id)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        sourceNodeId = id;
    }
    // The DSIZ bits pick at most one destination, either a node id or a group id; any other value
    // is rejected.
    switch(flags & kMsgFlag_DSIZ_Mask) {
    case kMsgFlag_DSIZ_None:
        break;
    case kMsgFlag_DSIZ_NodeId: {
        NodeId id = 0;
        if(!r.Read(id)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        destinationNodeId = id;
        break;
    }
    case kMsgFlag_DSIZ_GroupId: {
        GroupId id = 0;
        if(!r.Read(id)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        destinationGroupId = id;
        break;
    }
    default:
        return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    }
    // A group destination needs a group session and the other way round.
    if(destinationGroupId.has_value() != IsGroupSession()) return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    // Message extensions are skipped by their length prefix and not kept, and consumed still
    // counts them.
    if(securityFlags & kSecFlag_MsgExtensions) {
        uint16_t length = 0;
        if(!r.Read(length) || !r.Skip(length)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    }
    consumed = r.Position();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PacketHeader::Encode(MutableByteSpan out, size_t& written) const {
    uint8_t flags = 0;
    if(sourceNodeId) flags |= kMsgFlag_SourceNodeIdPresent;
    // A header cannot carry both a node and a group destination, because DSIZ holds only one.
    if(destinationNodeId && destinationGroupId) return CHIP_ERROR_INVALID_ARGUMENT;
    if(destinationNodeId) flags |= kMsgFlag_DSIZ_NodeId;
    if(destinationGroupId) flags |= kMsgFlag_DSIZ_GroupId;
    Writer w(out);
    bool ok = w.Write(flags) && w.Write(sessionId) &&
              w.Write(static_cast<uint8_t>(securityFlags & ~kSecFlag_MsgExtensions)) && w.Write(messageCounter);
    if(ok && sourceNodeId) ok = w.Write(*sourceNodeId);
    if(ok && destinationNodeId) ok = w.Write(*destinationNodeId);
    if(ok && destinationGroupId) ok = w.Write(*destinationGroupId);
    // Any short write gives CHIP_ERROR_BUFFER_TOO_SMALL, and written is then left unchanged.
    if(!ok) return CHIP_ERROR_BUFFER_TOO_SMALL;
    written = w.Position();
    return CHIP_NO_ERROR;
}

size_t PayloadHeader::EncodeSizeBytes() const {
    // A vendor id adds 2 bytes only when the protocol is not a standard one, and a piggybacked ack
    // counter adds 4; for example, a vendor protocol with an ack is kMinPayloadHeaderLength + 6.
    return kMinPayloadHeaderLength + (protocolId.GetVendorId() != Protocols::kStandardVendorId ? 2 : 0) +
           (ackMessageCounter ? 4 : 0);
}

CHIP_ERROR PayloadHeader::Decode(ByteSpan data, size_t& consumed) {
    Reader r(data);
    uint8_t flags = 0;
    uint16_t protocol = 0;
    // With no vendor flag the protocol is taken as standard.
    uint16_t vendor = Protocols::kStandardVendorId;
    if(!r.Read(flags) || !r.Read(messageType) || !r.Read(exchangeId)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    // The vendor id comes before the protocol id on the wire, and Encode writes them in the same
    // order.
    if((flags & kExFlag_VendorIdPresent) && !r.Read(vendor)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    if(!r.Read(protocol)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    protocolId = Protocols::Id(vendor, protocol);
    initiator = flags & kExFlag_Initiator;
    needsAck = flags & kExFlag_NeedsAck;
    // The ack counter is reset so that a reused header without the AckMsg flag reports no ack.
    ackMessageCounter.reset();
    if(flags & kExFlag_AckMsg) {
        uint32_t counter = 0;
        if(!r.Read(counter)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
        ackMessageCounter = counter;
    }
    // Secured extensions are skipped by length, and Encode never writes them back.
    if(flags & kExFlag_SecuredExtension) {
        uint16_t length = 0;
        if(!r.Read(length) || !r.Skip(length)) return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    }
    consumed = r.Position();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PayloadHeader::Encode(MutableByteSpan out, size_t& written) const {
    const bool vendor = protocolId.GetVendorId() != Protocols::kStandardVendorId;
    uint8_t flags = 0;
    if(initiator) flags |= kExFlag_Initiator;
    if(ackMessageCounter) flags |= kExFlag_AckMsg;
    if(needsAck) flags |= kExFlag_NeedsAck;
    if(vendor) flags |= kExFlag_VendorIdPresent;
    Writer w(out);
    bool ok = w.Write(flags) && w.Write(messageType) && w.Write(exchangeId);
    if(ok && vendor) ok = w.Write(protocolId.GetVendorId());
    ok = ok && w.Write(protocolId.GetProtocolId());
    if(ok && ackMessageCounter) ok = w.Write(*ackMessageCounter);
    if(!ok) return CHIP_ERROR_BUFFER_TOO_SMALL;
    written = w.Position();
    return CHIP_NO_ERROR;
}

} // namespace chip
