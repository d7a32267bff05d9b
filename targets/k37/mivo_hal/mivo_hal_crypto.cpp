/*
 * Puts the sl_si91x crypto engine calls (AES, ECDSA sign and verify, HMAC, SHA and key wrapping)
 * behind heap-allocated handles. Each init function validates its arguments, allocates a zeroed
 * handle and fills the SDK config once. Each operation then writes only its message fields into
 * that stored config and runs it, so every call on a handle changes the handle. Wrapped keys use
 * the CBC wrap mode with the configured wrap IV, the same IV the wrap request uses. The AES handle
 * and the wrap request are wiped before they are freed.
 */
#include "mivo_hal_crypto.h"

#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_crypto_config.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* TAG = "Crypto";
// This is the largest input aes_run accepts in one call. Inputs must also be whole 16-byte blocks,
// so the largest usable length is 1392 bytes (87 blocks).
constexpr uint16_t kMaxAesLength = 1400;
constexpr size_t kAesBlock = 16;
// This is the largest value a uint8_t signature_length can hold. A caller buffer bigger than this
// is offered to the engine as only this much room.
constexpr size_t kMaxSignatureRoom = 255;
constexpr uint8_t kP224PrivateSize = 28;
constexpr uint8_t kP256PrivateSize = 32;
constexpr uint8_t kWrappedPrivateSize = 32;
constexpr uint8_t kP224PublicSize = 57;
constexpr uint8_t kP256PublicSize = 65;

// Copies the configured wrap IV into an SDK wrap_iv field. Every wrapped key and wrap request in
// this file uses it, so the IV a key was wrapped with matches the one given when the key is used.
void set_wrap_iv(uint8_t* iv) {
    std::memcpy(iv, mivo_hal_crypto_wrap_iv_setting, SL_SI91X_IV_SIZE);
}

// Takes the SDK HMAC mode value stored in the config, not the Mivo enum, and maps it to the digest
// length. An unknown value gives 0.
size_t hmac_digest_size(uint8_t sdk_mode) {
    switch(sdk_mode) {
    case SL_SI91X_HMAC_SHA_1: return 20;
    case SL_SI91X_HMAC_SHA_256: return 32;
    case SL_SI91X_HMAC_SHA_384: return 48;
    case SL_SI91X_HMAC_SHA_512: return 64;
    default: return 0;
    }
}

// Shared body of encrypt and decrypt. It writes direction, message and IV into the handle's stored
// config before calling the engine, so these values stay in the handle afterwards. Input must be
// whole 16-byte blocks of at most kMaxAesLength bytes: 48 bytes passes, 50 fails the assertion.
bool aes_run(MivoHalCryptoAes* handle, uint8_t direction, const uint8_t* iv, const uint8_t* input,
             uint16_t input_length, uint8_t* output) {
    mivo_assert(handle);
    mivo_assert(input);
    mivo_assert(input_length % kAesBlock == 0);
    mivo_assert(input_length <= kMaxAesLength);
    sl_si91x_aes_config_t& config = handle->config;
    // Every mode other than ECB needs an IV; only ECB may pass null.
    if(config.aes_mode != SL_SI91X_AES_ECB) mivo_check(iv);
    config.encrypt_decrypt = direction;
    config.msg = input;
    config.msg_length = input_length;
    config.iv = iv;
    const sl_status_t status = sl_si91x_aes(&config, output);
    if(status == SL_STATUS_OK) return true;
    mivo_log_print_format(MivoLogLevelError, TAG,
        direction == SL_SI91X_AES_ENCRYPT ? "AES encryption failed, Error Code : 0x%08lX"
                                          : "AES decryption failed, Error Code : 0x%08lX",
        static_cast<unsigned long>(status));
    return false;
}

// Returns a zeroed ECDSA handle. An allocation failure crashes instead of returning null.
MivoHalCryptoEcdsa* ecdsa_alloc() {
    auto* handle = static_cast<MivoHalCryptoEcdsa*>(mivo_calloc(1, sizeof(MivoHalCryptoEcdsa)));
    if(!handle) mivo_crash("Failed to allocate memory for ECDSA handle");
    return handle;
}

// The curve a key of `key_mode` bytes belongs to; any other size is misuse.
uint8_t curve_of(size_t key_mode, size_t p224_size, size_t p256_size) {
    // For example, sign init passes 28 and 32, so 28 gives SECP224R1, 32 gives SECP256R1 and 30
    // crashes. Verify passes the public sizes 57 and 65 instead.
    if(key_mode == p224_size) return SL_SI91X_ECC_SECP224R1;
    if(key_mode == p256_size) return SL_SI91X_ECC_SECP256R1;
    mivo_crash("Invalid key size");
}

} // namespace

MivoHalCryptoAes* mivo_hal_crypto_aes_init(
    MivoHalCryptoAesMode mode, const uint8_t* key, size_t key_size, MivoHalCryptoWrappingMode wrapping_mode) {
    // Only 128-, 192- and 256-bit key lengths are accepted.
    if(key_size != 16 && key_size != 24 && key_size != 32) mivo_crash("Invalid key size");
    mivo_check(mode <= MivoHalCryptoAesModeCTR);
    mivo_check(key);
    auto* handle = static_cast<MivoHalCryptoAes*>(mivo_calloc(1, sizeof(MivoHalCryptoAes)));
    if(!handle) mivo_crash("Failed to allocate memory for AES handle");
    sl_si91x_aes_config_t& config = handle->config;
    // The Mivo mode indexes the SDK mode table; the check above keeps it within that table.
    config.aes_mode = mivo_hal_crypto_aes_mode[mode];
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    sl_si91x_aes_key_config_t& k = config.key_config;
    const bool wrapped = wrapping_mode == MivoHalCryptoWrappingModeOn;
    k.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    k.key_size = static_cast<uint32_t>(key_size);
    k.key_slot = 0;
    k.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    set_wrap_iv(k.wrap_iv);
    // A wrapped 192-bit key is 32 bytes long.
    const size_t copy = wrapped ? (key_size == 16 ? 16 : 32) : key_size;
    // The caller's key buffer must hold the copied length. For a wrapped 24-byte key that is 32
    // bytes, not 24.
    std::memcpy(k.key_buffer, key, copy);
    return handle;
}

void mivo_hal_crypto_aes_deinit(MivoHalCryptoAes* handle) {
    mivo_check(handle);
    // The handle holds the key bytes in key_buffer, so it is wiped before the memory is released.
    mbedtls_platform_zeroize(handle, sizeof(*handle));
    mivo_free(handle);
}

bool mivo_hal_crypto_aes_encrypt(
    MivoHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, uint16_t input_length, uint8_t* output) {
    return aes_run(handle, SL_SI91X_AES_ENCRYPT, iv, input, input_length, output);
}

bool mivo_hal_crypto_aes_decrypt(
    MivoHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input, uint16_t input_length, uint8_t* output) {
    return aes_run(handle, SL_SI91X_AES_DECRYPT, iv, input, input_length, output);
}

// Stores the key pointer rather than a copy, so the caller's key must stay valid as long as the
// handle. key_mode is the private key length in bytes and selects the curve.
MivoHalCryptoEcdsa* mivo_hal_crypto_ecdsa_sign_init(
    MivoHalCryptoEcdsaMode mode, const uint8_t* key, size_t key_mode, MivoHalCryptoWrappingMode wrapping_mode) {
    const uint8_t curve = curve_of(key_mode, kP224PrivateSize, kP256PrivateSize);
    mivo_check(mode <= MivoHalCryptoEcdsaModeSha512);
    MivoHalCryptoEcdsa* handle = ecdsa_alloc();
    sl_si91x_ecdsa_config_t& config = handle->config;
    const bool wrapped = wrapping_mode == MivoHalCryptoWrappingModeOn;
    config.ecdsa_operation = SL_SI91X_ECDSA_SIGN;
    config.curve_id = curve;
    config.sha_mode = mivo_hal_crypto_ecdsa_sha_mode[mode];
    config.private_key = key;
    // A wrapped P-224 key is 32 bytes, as a P-256 one.
    config.private_key_length = wrapped ? kWrappedPrivateSize : static_cast<uint8_t>(key_mode);
    sl_si91x_ecdsa_key_config_t& k = config.key_config;
    k.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    // The wrap IV fields are set only for wrapped keys. A plain key leaves them zero from the
    // calloc.
    if(wrapped) {
        k.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        set_wrap_iv(k.wrap_iv);
    }
    return handle;
}

// Works like sign init but takes the public key. Its length (57 or 65, an uncompressed P-224 or
// P-256 point) picks the curve. The pointer is kept, so the key must outlive the handle.
MivoHalCryptoEcdsa* mivo_hal_crypto_ecdsa_verify_init(
    MivoHalCryptoEcdsaMode mode, const uint8_t* key, size_t key_mode) {
    const uint8_t curve = curve_of(key_mode, kP224PublicSize, kP256PublicSize);
    mivo_check(mode <= MivoHalCryptoEcdsaModeSha512);
    MivoHalCryptoEcdsa* handle = ecdsa_alloc();
    sl_si91x_ecdsa_config_t& config = handle->config;
    config.ecdsa_operation = SL_SI91X_ECDSA_VERIFY;
    config.curve_id = curve;
    config.sha_mode = mivo_hal_crypto_ecdsa_sha_mode[mode];
    config.public_key = key;
    config.public_key_length = static_cast<uint8_t>(key_mode);
    return handle;
}

void mivo_hal_crypto_ecdsa_deinit(MivoHalCryptoEcdsa* handle) {
    mivo_check(handle);
    mivo_free(handle);
}

// On entry *output_length is the room in output; on success it becomes the signature_length the
// engine leaves in the config. For example, a 300-byte buffer is offered as 255 bytes.
bool mivo_hal_crypto_ecdsa_sign(
    MivoHalCryptoEcdsa* handle, const uint8_t* input, uint16_t input_length, uint8_t* output, size_t* output_length) {
    mivo_check(handle && input && output && output_length);
    sl_si91x_ecdsa_config_t& config = handle->config;
    // A handle built by verify init has no private key, so it fails here.
    mivo_check(config.private_key && config.private_key_length != 0);
    config.msg = input;
    config.msg_length = input_length;
    // The request carries the room in one byte.
    config.signature_length = static_cast<uint8_t>(std::min(*output_length, kMaxSignatureRoom));
    const sl_status_t status = sl_si91x_ecdsa(&config, output);
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Failed to sign data");
        return false;
    }
    *output_length = config.signature_length;
    return true;
}

// Returns true only when the engine call succeeds and the first result byte is 1. An engine error
// is logged as an error; a non-matching signature is logged at debug level.
bool mivo_hal_crypto_ecdsa_verify(MivoHalCryptoEcdsa* handle, const uint8_t* input, uint16_t input_length,
    const uint8_t* signature, uint16_t signature_length) {
    mivo_check(handle && input && signature);
    sl_si91x_ecdsa_config_t& config = handle->config;
    mivo_check(config.public_key && config.public_key_length != 0);
    config.msg = input;
    config.msg_length = input_length;
    config.signature = signature;
    config.signature_length = static_cast<uint8_t>(signature_length);
    // The engine writes its verdict here. The buffer starts zeroed, so a verdict byte the engine
    // leaves unwritten reads as a mismatch.
    uint8_t result[4] = {};
    const sl_status_t status = sl_si91x_ecdsa(&config, result);
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Failed to verify data, Error Code : 0x%08lX",
            static_cast<unsigned long>(status));
        return false;
    }
    if(result[0] != 1) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "Failed to verify data");
        return false;
    }
    return true;
}

// Keeps the key pointer rather than copying it, so the key must stay valid until deinit. key_size
// is passed through without a check.
MivoHalCryptoHmac* mivo_hal_crypto_hmac_init(
    MivoHalCryptoHmacShaMode mode, const uint8_t* key, size_t key_size, MivoHalCryptoWrappingMode wrapping_mode) {
    mivo_check(mode <= MivoHalCryptoHmacShaModeSha512);
    auto* handle = static_cast<MivoHalCryptoHmac*>(mivo_calloc(1, sizeof(MivoHalCryptoHmac)));
    if(!handle) mivo_crash("Failed to allocate memory for HMAC handle");
    sl_si91x_hmac_config_t& config = handle->config;
    config.hmac_sha_mode = mivo_hal_crypto_hmac_sha_mode[mode];
    sl_si91x_hmac_key_config_t& k = config.key_config;
    const bool wrapped = wrapping_mode == MivoHalCryptoWrappingModeOn;
    k.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    k.key_size = static_cast<uint32_t>(key_size);
    k.key = key;
    if(wrapped) {
        k.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        set_wrap_iv(k.wrap_iv);
    }
    return handle;
}

void mivo_hal_crypto_hmac_deinit(MivoHalCryptoHmac* handle) {
    mivo_check(handle);
    mivo_free(handle);
}

bool mivo_hal_crypto_hmac_digest(
    MivoHalCryptoHmac* handle, const uint8_t* input, uint16_t input_length, uint8_t* output, size_t output_length) {
    mivo_check(handle && input && output);
    sl_si91x_hmac_config_t& config = handle->config;
    // The caller's buffer must be exactly the digest size for the handle's mode, for example 32
    // bytes for SHA-256; a larger buffer fails too.
    mivo_check(output_length == hmac_digest_size(config.hmac_sha_mode));
    config.msg = input;
    config.msg_length = input_length;
    if(sl_si91x_hmac(&config, output) == SL_STATUS_OK) return true;
    mivo_log_print_format(MivoLogLevelError, TAG, "Failed to compute HMAC");
    return false;
}

// Sends one wrap request for a plain key and writes the wrapped form to wrapped_key.
// *wrapped_key_size gets the key_size the engine leaves in the request. With hmac set, padding is
// on and the HMAC mode is recorded; otherwise the mode argument is ignored. The heap request holds
// a copy of the plain key.
sl_status_t mivo_hal_crypto_wrap_key_request(size_t key_size, const uint8_t* key, bool hmac,
    MivoHalCryptoHmacShaMode hmac_sha_mode, uint8_t* wrapped_key, size_t* wrapped_key_size) {
    mivo_assert(key);
    mivo_assert(wrapped_key);
    mivo_check(key_size <= SL_SI91X_WRAP_KEY_BUFFER_SIZE);
    mivo_check(wrapped_key_size);
    if(hmac) mivo_check(hmac_sha_mode <= MivoHalCryptoHmacShaModeSha512);
    auto* request = static_cast<sl_si91x_wrap_config_t*>(mivo_calloc(1, sizeof(sl_si91x_wrap_config_t)));
    mivo_check(request);
    request->key_type = SL_SI91X_TRANSPARENT_KEY;
    request->padding = hmac ? 1 : 0;
    request->hmac_sha_mode = hmac ? mivo_hal_crypto_hmac_sha_mode[hmac_sha_mode] : 0;
    request->key_size = static_cast<uint32_t>(key_size);
    request->wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    set_wrap_iv(request->wrap_iv);
    std::memcpy(request->key_buffer, key, key_size);
    const sl_status_t status = sl_si91x_wrap(request, wrapped_key);
    *wrapped_key_size = request->key_size;
    // The wipe comes after key_size has been read back, because it clears the whole request,
    // including the plain key copy, on success and failure alike.
    mbedtls_platform_zeroize(request, sizeof(*request));
    mivo_free(request);
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to wrap key: 0x%08lX", static_cast<unsigned long>(status));
    }
    return status;
}

// Non-HMAC wrap in which any failure is fatal. The reported size must equal key_size, so
// wrapped_key needs key_size bytes.
void mivo_hal_crypto_wrap_key(size_t key_size, const uint8_t* key, uint8_t* wrapped_key) {
    size_t reported = 0;
    const sl_status_t status = mivo_hal_crypto_wrap_key_request(
        key_size, key, false, MivoHalCryptoHmacShaModeSha1, wrapped_key, &reported);
    if(status != SL_STATUS_OK) mivo_crash("Failed to wrap key");
    if(reported != key_size) mivo_crash("Invalid key size");
}

// HMAC wrap with padding. The wrapped size may differ from key_size and is handed back to the
// caller; only an engine error crashes.
void mivo_hal_crypto_hmac_wrap_key(size_t key_size, const uint8_t* key, MivoHalCryptoHmacShaMode hmac_sha_mode,
    uint8_t* wrapped_key, size_t* wrapped_key_size) {
    const sl_status_t status =
        mivo_hal_crypto_wrap_key_request(key_size, key, true, hmac_sha_mode, wrapped_key, wrapped_key_size);
    if(status != SL_STATUS_OK) mivo_crash("Failed to wrap key");
}

// Takes the Mivo SHA enum, unlike hmac_digest_size, which takes SDK values. A value outside the
// enum gives 0.
size_t mivo_hal_crypto_sha_digest_size(MivoHalCryptoShaMode sha_mode) {
    switch(sha_mode) {
    case MivoHalCryptoShaModeSha1: return 20;
    case MivoHalCryptoShaModeSha256: return 32;
    case MivoHalCryptoShaModeSha384: return 48;
    case MivoHalCryptoShaModeSha512: return 64;
    case MivoHalCryptoShaModeSha244: return 28;
    default: return 0;
    }
}

bool mivo_hal_crypto_sha(
    MivoHalCryptoShaMode sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest, size_t digest_length) {
    // Sha244 is the highest mode, so this bounds the index into the SDK SHA mode table.
    if(sha_mode > MivoHalCryptoShaModeSha244) mivo_crash("Invalid SHA mode");
    mivo_assert(msg);
    // An empty message is refused.
    mivo_assert(msg_length != 0);
    mivo_assert(digest);
    mivo_assert(digest_length == mivo_hal_crypto_sha_digest_size(sha_mode));
    const sl_status_t status = sl_si91x_sha(mivo_hal_crypto_sha_mode[sha_mode], msg, msg_length, digest);
    if(status == SL_STATUS_OK) return true;
    mivo_log_print_format(MivoLogLevelError, TAG, "Failed, Error Code : 0x%08lX", static_cast<unsigned long>(status));
    return false;
}
