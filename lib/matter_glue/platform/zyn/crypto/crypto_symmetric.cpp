// The crypto layer's hashes, MACs, key derivation and AES-CCM on Mbed TLS.

#include "crypto_mbedtls.h"

#include <mbedtls/ccm.h>
#include <mbedtls/error.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>

#include <cstring>

namespace {

// Size of the stack buffer that mbedtls_strerror writes into; a longer message is cut to fit.
constexpr size_t kMbedTlsErrorTextMax = 128;

// Only 8-, 12- and 16-byte tags pass, so the shorter tag lengths that CCM itself allows are
// refused before Mbed TLS sees them.
bool IsValidTagLength(size_t tag_length) {
    return tag_length == 8 || tag_length == 12 || tag_length == 16;
}

} // namespace

namespace chip::Crypto {

namespace Internal {

// Mbed TLS random callback with an unused context. It fills out from the platform source in chunks
// of at most 0x10000 bytes, so 150000 bytes go as 65536, 65536 and 18928. It returns 0 on success,
// or MBEDTLS_ERR_ECP_RANDOM_FAILED when no source is set or a chunk call returns 0. Bytes written
// before the failing chunk stay in out.
int RandomBytes(void*, unsigned char* out, size_t length) {
    const RandomSource source = GetRandomSource();
    if(source == nullptr) return MBEDTLS_ERR_ECP_RANDOM_FAILED;
    while(length > 0) {
        const unsigned chunk = length > 0x10000 ? 0x10000u : static_cast<unsigned>(length);
        if(source(out, chunk) == 0) return MBEDTLS_ERR_ECP_RANDOM_FAILED;
        out += chunk;
        length -= chunk;
    }
    return 0;
}

// Returns whether result is an error and logs its text, so each caller maps true to
// CHIP_ERROR_INTERNAL in one expression. A result of 0 logs nothing.
bool LogMbedTlsError(int result) {
    if(result == 0) return false;
    char text[kMbedTlsErrorTextMax];
    mbedtls_strerror(result, text, sizeof(text));
    ChipLogError(Crypto, "mbedTLS error: %s", text);
    return true;
}

} // namespace Internal

using Internal::LogMbedTlsError;

// mbedtls_platform_zeroize is used so the compiler cannot drop the wipe of a buffer that is never
// read again.
void ClearSecretData(uint8_t* buf, size_t len) {
    mbedtls_platform_zeroize(buf, len);
}

// Run time depends only on n, not on where the bytes differ. Every byte's XOR is ORed into diff
// instead of returning at the first mismatch, and the volatile reads keep the loop from being
// shortened. An n of 0 gives true.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const volatile uint8_t*>(a);
    const auto* y = static_cast<const volatile uint8_t*>(b);
    uint8_t diff = 0;
    for(size_t i = 0; i < n; i++) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
    return diff == 0;
}

namespace {

// Shared by encrypt and decrypt. Data pointers may be null only when length is 0, and aad may be
// null only with aad_length 0. The nonce must be non-empty and the tag set with an allowed length.
// The nonce length range is left for Mbed TLS to check.
bool CcmArgumentsValid(const uint8_t* input, const uint8_t* output, size_t length, const uint8_t* aad,
    size_t aad_length, const uint8_t* nonce, size_t nonce_length, const uint8_t* tag, size_t tag_length) {
    if(length != 0 && (input == nullptr || output == nullptr)) return false;
    if(nonce == nullptr || nonce_length == 0) return false;
    if(tag == nullptr || !IsValidTagLength(tag_length)) return false;
    if(aad == nullptr && aad_length != 0) return false;
    return true;
}

// Frees the context on every return path, including a failed setkey.
struct Ccm {
    mbedtls_ccm_context v;
    Ccm() { mbedtls_ccm_init(&v); }
    ~Ccm() { mbedtls_ccm_free(&v); }
};

} // namespace

// Loads a 128-bit AES key, then encrypts and tags in one call. This writes plaintext_length bytes
// of ciphertext and tag_length bytes of tag. Any Mbed TLS error is logged and returned as
// CHIP_ERROR_INTERNAL.
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad, size_t aad_length,
    const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext, uint8_t* tag,
    size_t tag_length) {
    if(!CcmArgumentsValid(plaintext, ciphertext, plaintext_length, aad, aad_length, nonce, nonce_length, tag, tag_length))
        return CHIP_ERROR_INVALID_ARGUMENT;
    Ccm ccm;
    int result = mbedtls_ccm_setkey(&ccm.v, MBEDTLS_CIPHER_ID_AES, key.As().bytes, 128);
    if(result == 0) {
        result = mbedtls_ccm_encrypt_and_tag(&ccm.v, plaintext_length, nonce, nonce_length, aad, aad_length, plaintext,
            ciphertext, tag, tag_length);
    }
    return LogMbedTlsError(result) ? CHIP_ERROR_INTERNAL : CHIP_NO_ERROR;
}

namespace {

// When logAuthFailure is false, a tag mismatch returns CHIP_ERROR_INTERNAL without a log line.
// Every other Mbed TLS error is still logged.
CHIP_ERROR CcmDecrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad, size_t aad_length,
    const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length,
    uint8_t* plaintext, bool logAuthFailure) {
    if(!CcmArgumentsValid(ciphertext, plaintext, ciphertext_length, aad, aad_length, nonce, nonce_length, tag, tag_length))
        return CHIP_ERROR_INVALID_ARGUMENT;
    Ccm ccm;
    int result = mbedtls_ccm_setkey(&ccm.v, MBEDTLS_CIPHER_ID_AES, key.As().bytes, 128);
    if(result == 0) {
        result = mbedtls_ccm_auth_decrypt(&ccm.v, ciphertext_length, nonce, nonce_length, aad, aad_length, ciphertext,
            plaintext, tag, tag_length);
    }
    if(result == MBEDTLS_ERR_CCM_AUTH_FAILED && !logAuthFailure) return CHIP_ERROR_INTERNAL;
    return LogMbedTlsError(result) ? CHIP_ERROR_INTERNAL : CHIP_NO_ERROR;
}

} // namespace

// A tag mismatch is logged here.
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad, size_t aad_length,
    const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length,
    uint8_t* plaintext) {
    return CcmDecrypt(ciphertext, ciphertext_length, aad, aad_length, tag, tag_length, key, nonce, nonce_length, plaintext,
        true);
}

// Same result codes as AES_CCM_decrypt, but a failing tag gives no log line, so a stream of bad
// messages does not produce one line each.
CHIP_ERROR AES_CCM_decrypt_untrusted(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad,
    size_t aad_length, const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce,
    size_t nonce_length, uint8_t* plaintext) {
    return CcmDecrypt(ciphertext, ciphertext_length, aad, aad_length, tag, tag_length, key, nonce, nonce_length, plaintext,
        false);
}

// The secret, info and output must all be non-empty, and salt may be null only when empty. An
// out_length above 255 × 32 = 8160 bytes is refused by mbedtls_hkdf and returns
// CHIP_ERROR_INTERNAL.
CHIP_ERROR HKDF_sha::HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
    const uint8_t* info, size_t info_length, uint8_t* out_buffer, size_t out_length) {
    if(secret == nullptr || secret_length == 0 || info == nullptr || info_length == 0 || out_buffer == nullptr ||
        out_length == 0 || (salt == nullptr && salt_length != 0))
        return CHIP_ERROR_INVALID_ARGUMENT;
    const int result = mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), salt, salt_length, secret,
        secret_length, info, info_length, out_buffer, out_length);
    return LogMbedTlsError(result) ? CHIP_ERROR_INTERNAL : CHIP_NO_ERROR;
}

// The MAC is always exactly 32 bytes, so out_length must be at least that, and any tail of a
// larger buffer is left untouched. An empty key or message is refused.
CHIP_ERROR HMAC_sha::HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
    uint8_t* out_buffer, size_t out_length) {
    if(key == nullptr || key_length == 0 || message == nullptr || message_length == 0 || out_buffer == nullptr ||
        out_length < kSHA256_Hash_Length)
        return CHIP_ERROR_INVALID_ARGUMENT;
    const int result =
        mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_length, message, message_length, out_buffer);
    return LogMbedTlsError(result) ? CHIP_ERROR_INTERNAL : CHIP_NO_ERROR;
}

// The handle's full raw key bytes serve as the HMAC key.
CHIP_ERROR HMAC_sha::HMAC_SHA256(const Hmac128KeyHandle& key, const uint8_t* message, size_t message_length,
    uint8_t* out_buffer, size_t out_length) {
    return HMAC_SHA256(key.As().bytes, sizeof(key.As().bytes), message, message_length, out_buffer, out_length);
}

// The salt length must lie within the SPAKE2+ PBKDF salt bounds. iteration_count is passed through
// unchecked, and key_length bytes are written to output.
CHIP_ERROR PBKDF2_sha256::pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
    unsigned int iteration_count, uint32_t key_length, uint8_t* output) {
    if(password == nullptr || plen == 0 || salt == nullptr || slen < kSpake2p_Min_PBKDF_Salt_Length ||
        slen > kSpake2p_Max_PBKDF_Salt_Length || key_length == 0 || output == nullptr)
        return CHIP_ERROR_INVALID_ARGUMENT;
    const int result = mbedtls_pkcs5_pbkdf2_hmac_ext(
        MBEDTLS_MD_SHA256, password, plen, salt, slen, iteration_count, key_length, output);
    return LogMbedTlsError(result) ? CHIP_ERROR_INTERNAL : CHIP_NO_ERROR;
}

Hash_SHA256_stream::Hash_SHA256_stream() {
    mbedtls_sha256_init(&mContext);
}

// The context is zeroized after it is freed, so no hash state stays in memory.
Hash_SHA256_stream::~Hash_SHA256_stream() {
    mbedtls_sha256_free(&mContext);
    Clear();
}

// The 0 selects SHA-256 rather than SHA-224. Begin must come before AddData, and calling it again
// restarts the stream.
CHIP_ERROR Hash_SHA256_stream::Begin() {
    return LogMbedTlsError(mbedtls_sha256_starts(&mContext, 0)) ? CHIP_ERROR_INTERNAL : CHIP_NO_ERROR;
}

// A null pointer is allowed only with size 0.
CHIP_ERROR Hash_SHA256_stream::AddData(const ByteSpan data) {
    if(data.data() == nullptr && data.size() != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    return LogMbedTlsError(mbedtls_sha256_update(&mContext, data.data(), data.size())) ? CHIP_ERROR_INTERNAL
                                                                                       : CHIP_NO_ERROR;
}

// On return mContext again holds the pre-digest state. So after adding "ab", taking a digest, then
// adding "c", Finish gives the digest of "abc".
CHIP_ERROR Hash_SHA256_stream::GetDigest(MutableByteSpan& out_buffer) {
    if(out_buffer.size() < kSHA256_Hash_Length) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // Finish a copy so that the stream goes on.
    mbedtls_sha256_context saved;
    mbedtls_sha256_init(&saved);
    mbedtls_sha256_clone(&saved, &mContext);
    const CHIP_ERROR err = Finish(out_buffer);
    mbedtls_sha256_clone(&mContext, &saved);
    mbedtls_sha256_free(&saved);
    return err;
}

// Ends the stream, so more data needs Begin first. The span is shrunk to the 32 digest bytes.
CHIP_ERROR Hash_SHA256_stream::Finish(MutableByteSpan& out_buffer) {
    if(out_buffer.size() < kSHA256_Hash_Length) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if(LogMbedTlsError(mbedtls_sha256_finish(&mContext, out_buffer.data()))) return CHIP_ERROR_INTERNAL;
    out_buffer.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

// Wipes the raw context bytes, so Begin is needed before the next use.
void Hash_SHA256_stream::Clear() {
    mbedtls_platform_zeroize(&mContext, sizeof(mContext));
}

} // namespace chip::Crypto
