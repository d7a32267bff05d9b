#pragma once
// Build-time settings of the NWP crypto accelerator and the key store.

#include <cstdint>

// The IV of every wrap request and of every request that hands the NWP a
// wrapped key. Records already stored depend on it: change it only with an
// empty key store.
#ifndef MIVO_HAL_CRYPTO_WRAP_IV
#define MIVO_HAL_CRYPTO_WRAP_IV "Kp7wQz2mRt5vXy8n"
#endif

// The random generator's 16-byte key, programmed before every draw (four
// 32-bit words). Never printed or logged.
#ifndef MIVO_HAL_CRYPTO_TRNG_KEY
#define MIVO_HAL_CRYPTO_TRNG_KEY {0x6b33375fu, 0x74726e67u, 0x5f6b6579u, 0x5f763031u}
#endif

inline constexpr char mivo_hal_crypto_wrap_iv_setting[] = MIVO_HAL_CRYPTO_WRAP_IV;
static_assert(sizeof(mivo_hal_crypto_wrap_iv_setting) == 16 + 1, "the wrap IV is 16 bytes");

inline constexpr uint32_t mivo_hal_crypto_trng_key_setting[4] = MIVO_HAL_CRYPTO_TRNG_KEY;
