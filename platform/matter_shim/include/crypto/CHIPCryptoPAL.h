#pragma once
// Stop-gap: the crypto operations of the platform layer.
#include <lib/core/CHIPError.h>

#include <cstddef>
#include <cstdint>

namespace chip::Crypto {

constexpr size_t kSHA256_Hash_Length = 32;

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer);
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

using RandomSource = int (*)(uint8_t* dest, unsigned size);
void SetRandomSource(RandomSource source);
RandomSource GetRandomSource();

} // namespace chip::Crypto
