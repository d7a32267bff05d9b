#pragma once
// The network processor's crypto engines: AES, ECDSA on P-224 and P-256,
// HMAC, SHA digests and key wrapping. Handles hold one SDK request each,
// filled at init and reused by every call. Every call needs the NWP up
// (mivo_hal_nwp_init); the caller makes sure of it.

#include "sl_si91x_crypto.h"

#include <cstddef>
#include <cstdint>

enum MivoHalCryptoAesMode : uint8_t {
    MivoHalCryptoAesModeCBC = 0,
    MivoHalCryptoAesModeECB = 1,
    MivoHalCryptoAesModeCTR = 2,
};

enum MivoHalCryptoEcdsaMode : uint8_t {
    MivoHalCryptoEcdsaModeSha256 = 0,
    MivoHalCryptoEcdsaModeSha384 = 1,
    MivoHalCryptoEcdsaModeSha512 = 2,
};

enum MivoHalCryptoHmacShaMode : uint8_t {
    MivoHalCryptoHmacShaModeSha1 = 0,
    MivoHalCryptoHmacShaModeSha256 = 1,
    MivoHalCryptoHmacShaModeSha384 = 2,
    MivoHalCryptoHmacShaModeSha512 = 3,
};

enum MivoHalCryptoShaMode : uint8_t {
    MivoHalCryptoShaModeSha1 = 0,
    MivoHalCryptoShaModeSha256 = 1,
    MivoHalCryptoShaModeSha384 = 2,
    MivoHalCryptoShaModeSha512 = 3,
    MivoHalCryptoShaModeSha244 = 4, // SHA-224
    MivoHalCryptoShaModeMAX = 5,
};

enum MivoHalCryptoWrappingMode : uint8_t {
    MivoHalCryptoWrappingModeOff = 0,
    MivoHalCryptoWrappingModeOn = 1,
};

// SDK values by enumerator.
inline constexpr uint8_t mivo_hal_crypto_aes_mode[] = {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB, SL_SI91X_AES_CTR};
inline constexpr uint8_t mivo_hal_crypto_ecdsa_sha_mode[] = {
    SL_SI91X_ECDSA_SHA_256, SL_SI91X_ECDSA_SHA_384, SL_SI91X_ECDSA_SHA_512};
inline constexpr uint8_t mivo_hal_crypto_hmac_sha_mode[] = {
    SL_SI91X_HMAC_SHA_1, SL_SI91X_HMAC_SHA_256, SL_SI91X_HMAC_SHA_384, SL_SI91X_HMAC_SHA_512};
inline constexpr uint8_t mivo_hal_crypto_sha_mode[] = {
    SL_SI91X_SHA_1, SL_SI91X_SHA_256, SL_SI91X_SHA_384, SL_SI91X_SHA_512, SL_SI91X_SHA_224};

struct MivoHalCryptoAes {
    sl_si91x_aes_config_t config;
};

struct MivoHalCryptoEcdsa {
    sl_si91x_ecdsa_config_t config;
};

struct MivoHalCryptoHmac {
    sl_si91x_hmac_config_t config;
};

// AES: the key is copied; 16, 24 or 32 bytes.
MivoHalCryptoAes* mivo_hal_crypto_aes_init(
    MivoHalCryptoAesMode mode, const uint8_t* key, size_t key_size, MivoHalCryptoWrappingMode wrapping_mode);
void mivo_hal_crypto_aes_deinit(MivoHalCryptoAes* handle);
// `input_length` a multiple of 16, at most 1400; the IV (16 bytes) for CBC and CTR.
bool mivo_hal_crypto_aes_encrypt(
    MivoHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, uint16_t input_length, uint8_t* output);
bool mivo_hal_crypto_aes_decrypt(
    MivoHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, uint16_t input_length, uint8_t* output);

// ECDSA: keys are referenced and must outlive the handle. `key_mode` is the
// key length: 28 or 32 for a private key, 57 or 65 for a public one.
MivoHalCryptoEcdsa* mivo_hal_crypto_ecdsa_sign_init(
    MivoHalCryptoEcdsaMode mode, const uint8_t* key, size_t key_mode, MivoHalCryptoWrappingMode wrapping_mode);
MivoHalCryptoEcdsa* mivo_hal_crypto_ecdsa_verify_init(
    MivoHalCryptoEcdsaMode mode, const uint8_t* key, size_t key_mode);
void mivo_hal_crypto_ecdsa_deinit(MivoHalCryptoEcdsa* handle);
// `*output_length`: room in `output` on entry, the DER signature's length on success.
bool mivo_hal_crypto_ecdsa_sign(
    MivoHalCryptoEcdsa* handle, const uint8_t* input, uint16_t input_length, uint8_t* output, size_t* output_length);
bool mivo_hal_crypto_ecdsa_verify(MivoHalCryptoEcdsa* handle, const uint8_t* input, uint16_t input_length,
    const uint8_t* signature, uint16_t signature_length);

// HMAC: the key is referenced.
MivoHalCryptoHmac* mivo_hal_crypto_hmac_init(
    MivoHalCryptoHmacShaMode mode, const uint8_t* key, size_t key_size, MivoHalCryptoWrappingMode wrapping_mode);
void mivo_hal_crypto_hmac_deinit(MivoHalCryptoHmac* handle);
// `output_length` must be the mode's digest size.
bool mivo_hal_crypto_hmac_digest(
    MivoHalCryptoHmac* handle, const uint8_t* input, uint16_t input_length, uint8_t* output, size_t output_length);

// Key wrapping by the NWP; a failure stops the system. Room in `wrapped_key`:
// `key_size` rounded up to a multiple of 16.
void mivo_hal_crypto_wrap_key(size_t key_size, const uint8_t* key, uint8_t* wrapped_key);
void mivo_hal_crypto_hmac_wrap_key(size_t key_size, const uint8_t* key, MivoHalCryptoHmacShaMode hmac_sha_mode,
    uint8_t* wrapped_key, size_t* wrapped_key_size);
// The wrap request behind both, without their stops: the SDK status (a
// failure is logged); `*wrapped_key_size` receives the size the NWP reports.
// For callers that refuse a key rather than stop (the key store).
sl_status_t mivo_hal_crypto_wrap_key_request(size_t key_size, const uint8_t* key, bool hmac,
    MivoHalCryptoHmacShaMode hmac_sha_mode, uint8_t* wrapped_key, size_t* wrapped_key_size);

bool mivo_hal_crypto_sha(
    MivoHalCryptoShaMode sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest, size_t digest_length);

// Digest size in bytes of a SHA mode (0 for none).
size_t mivo_hal_crypto_sha_digest_size(MivoHalCryptoShaMode sha_mode);
