#pragma once
// Interaction-model status codes.
#include <cstdint>

namespace chip::Protocols::InteractionModel {

enum class Status : uint8_t {
    Success = 0x00,
    Failure = 0x01,
    UnsupportedEndpoint = 0x7F,
    UnsupportedCommand = 0x81,
    InvalidCommand = 0x85,
    UnsupportedAttribute = 0x86,
    ConstraintError = 0x87,
    UnsupportedWrite = 0x88,
    ResourceExhausted = 0x89,
    InvalidDataType = 0x8D,
    UnsupportedCluster = 0xC3,
};

} // namespace chip::Protocols::InteractionModel
