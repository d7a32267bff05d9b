#pragma once
// The interaction model's messages and the status they can carry.
#include <cstdint>

namespace chip::Protocols::InteractionModel {

inline constexpr uint16_t kProtocolId = 0x0001;
// The revision this device speaks, sent in every message.
inline constexpr uint8_t kInteractionModelRevision = 12;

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
