// Reliable messaging parameters (Matter Core Specification 4.12.8) and the
// session parameters a peer announces (4.12.8, 4.13.1.1).
#pragma once

#include <lib/core/CHIPError.h>
#include <system/SystemClock.h>

#include <cstdint>
#include <optional>

namespace chip {

inline constexpr uint8_t kMRPMaxTransmissions = 5; // the first try and 4 retries
inline constexpr System::Clock::Milliseconds32 kMRPStandaloneAckTimeout{200};
inline constexpr System::Clock::Milliseconds32 kMRPDefaultIdleRetransTimeout{500};
inline constexpr System::Clock::Milliseconds32 kMRPDefaultActiveRetransTimeout{300};
inline constexpr System::Clock::Milliseconds32 kMRPDefaultActiveThreshold{4000};
inline constexpr System::Clock::Milliseconds32 kMRPMaxRetransInterval{3600000};

struct ReliableMessageProtocolConfig {
    System::Clock::Milliseconds32 mIdleRetransTimeout = kMRPDefaultIdleRetransTimeout;
    System::Clock::Milliseconds32 mActiveRetransTimeout = kMRPDefaultActiveRetransTimeout;
    System::Clock::Milliseconds32 mActiveThresholdTime = kMRPDefaultActiveThreshold;
    bool operator==(const ReliableMessageProtocolConfig&) const = default;
};

// Versions this node announces in its session parameters (and Basic
// Information reads).
inline constexpr uint16_t kDataModelRevision = 18;
inline constexpr uint16_t kInteractionModelRevision = 11;
inline constexpr uint32_t kSpecificationVersion = 0x01040000;
inline constexpr uint16_t kMaxPathsPerInvoke = 1;

// The session parameters of PASE and CASE messages (TLV, tags 1..7).
struct SessionParameters {
    ReliableMessageProtocolConfig mrp;
    std::optional<uint16_t> dataModelRevision;
    std::optional<uint16_t> interactionModelRevision;
    std::optional<uint32_t> specificationVersion;
    std::optional<uint16_t> maxPathsPerInvoke;
};

// This node's parameters.
const ReliableMessageProtocolConfig& GetLocalMRPConfig();
// What this node announces in PASE and CASE: its reliable messaging
// parameters and versions.
SessionParameters GetLocalSessionParameters();

} // namespace chip
