// The crypto operations the stack leaves to the platform (those the device
// layer uses so far) and the stack's own random helpers on them.
#pragma once

#include <lib/core/CHIPError.h>

#include <cstddef>
#include <cstdint>

namespace chip::Crypto {

constexpr size_t kSHA256_Hash_Length = 32;

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer);
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

// The random source of the elliptic-curve code: fills `dest` with `size`
// bytes, returns `size` on success and 0 on failure.
using RandomSource = int (*)(uint8_t* dest, unsigned size);
void SetRandomSource(RandomSource source);
RandomSource GetRandomSource();

// The stack's random helpers (0 when the generator fails).
uint64_t GetRandU64();
uint32_t GetRandU32();
uint16_t GetRandU16();

} // namespace chip::Crypto
