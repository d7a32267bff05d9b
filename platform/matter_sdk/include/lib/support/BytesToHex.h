#pragma once

#include <lib/core/CHIPError.h>

#include <cstddef>
#include <cstdint>

namespace chip::Encoding {

enum class HexFlags : uint8_t {
    kNone = 0,
    kUppercase = 1,
    kNullTerminate = 2,
    kUppercaseAndNullTerminate = 3,
};

// Two digits per byte; with kNullTerminate a zero follows, which must fit.
CHIP_ERROR BytesToHex(const uint8_t* src, size_t srcLen, char* dest, size_t destSize, HexFlags flags);

} // namespace chip::Encoding
