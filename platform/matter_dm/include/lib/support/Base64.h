#pragma once
// Base64 (RFC 4648, with padding).
#include <cstdint>

namespace chip {

// Decodes `inLen` characters into `out` (room for inLen * 3 / 4 bytes);
// returns the byte count, or UINT32_MAX for text that is not base64.
uint32_t Base64Decode32(const char* in, uint32_t inLen, uint8_t* out);
// Encodes; returns the character count (no terminator written).
uint32_t Base64Encode32(const uint8_t* in, uint32_t inLen, char* out);

} // namespace chip
