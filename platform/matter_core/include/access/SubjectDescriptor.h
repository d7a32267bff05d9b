// Who is behind a session, as access control sees it.
#pragma once

#include <cstdint>

namespace chip {

using NodeId = uint64_t;
using FabricIndex = uint8_t;
inline constexpr NodeId kUndefinedNodeId = 0;
inline constexpr FabricIndex kUndefinedFabricIndex = 0;

// A PASE session's subject: the PAKE key id (the passcode id) in the low half.
constexpr NodeId NodeIdFromPAKEKeyId(uint16_t keyId) { return 0xFFFFFFFB00000000ull | keyId; }

} // namespace chip

namespace chip::Access {

enum class AuthMode : uint8_t {
    kNone = 0,
    kInternalDeviceAccess = 1 << 4,
    kPase = 1 << 5,
    kCase = 1 << 6,
    kGroup = 1 << 7,
};

struct SubjectDescriptor {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    AuthMode authMode = AuthMode::kNone;
    NodeId subject = kUndefinedNodeId;
    bool IsValid() const { return authMode != AuthMode::kNone; }
};

} // namespace chip::Access
