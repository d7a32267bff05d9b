// Message types of the interaction model protocol.
#pragma once

#include <protocols/Protocols.h>

#include <cstdint>

namespace chip::Protocols::InteractionModel {

// Each value is the one-byte message type carried on the wire, read together with the protocol id;
// secure channel reuses the same numbers, such as 0x01.
enum class MsgType : uint8_t {
    StatusResponse = 0x01,
    ReadRequest = 0x02,
    SubscribeRequest = 0x03,
    SubscribeResponse = 0x04,
    ReportData = 0x05,
    WriteRequest = 0x06,
    WriteResponse = 0x07,
    InvokeCommandRequest = 0x08,
    InvokeCommandResponse = 0x09,
    TimedRequest = 0x0A,
};

} // namespace chip::Protocols::InteractionModel

// Lets generic code find the protocol from this enum type alone, so these values are sent under
// the interaction model id.
template<>
struct chip::Protocols::MessageTypeTraits<chip::Protocols::InteractionModel::MsgType> {
    static constexpr Id ProtocolId() { return InteractionModel::Id; }
};
