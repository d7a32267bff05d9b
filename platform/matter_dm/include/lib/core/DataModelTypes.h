#pragma once
// Identifiers of the data model.
#include <cstdint>

namespace chip {

using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using DeviceTypeId = uint32_t;

inline constexpr EndpointId kInvalidEndpointId = 0xFFFF;

} // namespace chip
