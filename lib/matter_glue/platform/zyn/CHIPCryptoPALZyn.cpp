// The crypto layer's hashing and random bytes, and the random source of the
// elliptic-curve code.
#include <crypto/CHIPCryptoPAL.h>

#include <mbedtls/sha256.h>

#include "mivo_hal_random.h"

namespace chip::Crypto {

namespace {
RandomSource sRandomSource = nullptr;
}

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer) {
    if(!data || !out_buffer) return CHIP_ERROR_INVALID_ARGUMENT;
    return mbedtls_sha256(data, data_length, out_buffer, 0) == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    if(!out_buffer || out_length == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    mivo_hal_random_fill_buf(out_buffer, static_cast<uint32_t>(out_length));
    return CHIP_NO_ERROR;
}

void SetRandomSource(RandomSource source) { sRandomSource = source; }

RandomSource GetRandomSource() { return sRandomSource; }

} // namespace chip::Crypto
