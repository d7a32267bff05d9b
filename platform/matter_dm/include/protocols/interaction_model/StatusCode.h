/*
 * Lists the interaction-model status codes as one-byte values; the attribute store returns
 * UnsupportedEndpoint, UnsupportedCluster and UnsupportedAttribute in that order as its lookup
 * narrows.
 */
#pragma once
// Interaction-model status codes.
#include <cstdint>

namespace chip::Protocols::InteractionModel {

// The uint8_t base lets each status travel as a single byte.
enum class Status : uint8_t {
    Success = 0x00,
    Failure = 0x01,
    InvalidSubscription = 0x7D,
    UnsupportedAccess = 0x7E,
    UnsupportedEndpoint = 0x7F,
    InvalidAction = 0x80,
    UnsupportedCommand = 0x81,
    InvalidCommand = 0x85,
    UnsupportedAttribute = 0x86,
    ConstraintError = 0x87,
    UnsupportedWrite = 0x88,
    ResourceExhausted = 0x89,
    NotFound = 0x8B,
    InvalidDataType = 0x8D,
    UnsupportedRead = 0x8F,
    DataVersionMismatch = 0x92,
    Timeout = 0x94,
    Busy = 0x9C,
    UnsupportedCluster = 0xC3,
    NeedsTimedInteraction = 0xC6,
    UnsupportedEvent = 0xC7,
    TimedRequestMismatch = 0xC9,
    FailsafeRequired = 0xCA,
};

} // namespace chip::Protocols::InteractionModel
