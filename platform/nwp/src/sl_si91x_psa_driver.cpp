// The SDK's PSA opaque driver for NWP-wrapped keys. It runs on the caller's
// thread, inside the PSA call, and reaches the NWP through the ECDSA engine
// like any other SDK call.
#include "sl_si91x_psa_driver.h"

#include "sl_si91x_crypto.h"

#include "mivo_hal_crypto_config.h"

#include <mbedtls/asn1.h>
#include <mbedtls/ecdsa.h>

#include <cstring>

namespace {

// Only SECP R1 key pairs of 224 or 256 bits pass. The sign path later maps 224 to the engine's
// P-224 curve and every other size that passes here to P-256, so widening this check means
// widening that mapping too.
bool is_wrapped_ecc_pair(const psa_key_attributes_t* attributes) {
    const size_t bits = psa_get_key_bits(attributes);
    return psa_get_key_type(attributes) == PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1) &&
           (bits == 224 || bits == 256);
}

// Maps the hash inside a sign algorithm to the engine's SHA mode, with 0 meaning no match. For
// example, ECDSA(SHA-256) gives the SHA-256 mode, while a hash-less ECDSA gives 0, which the sign
// path refuses as not supported.
uint8_t sha_mode(psa_algorithm_t alg) {
    switch(PSA_ALG_SIGN_GET_HASH(alg)) {
    case PSA_ALG_SHA_256: return SL_SI91X_ECDSA_SHA_256;
    case PSA_ALG_SHA_384: return SL_SI91X_ECDSA_SHA_384;
    case PSA_ALG_SHA_512: return SL_SI91X_ECDSA_SHA_512;
    default: return 0;
    }
}

// Only three SDK statuses keep a specific PSA meaning. Every other status, a time-out included,
// comes back as a hardware failure.
psa_status_t from_sdk(sl_status_t status) {
    switch(status) {
    case SL_STATUS_OK: return PSA_SUCCESS;
    case SL_STATUS_NOT_INITIALIZED: return PSA_ERROR_BAD_STATE;
    case SL_STATUS_INVALID_PARAMETER: return PSA_ERROR_INVALID_ARGUMENT;
    default: return PSA_ERROR_HARDWARE_FAILURE;
    }
}

// One INTEGER of a DER signature, right-aligned into `size` bytes.
bool read_integer(unsigned char** at, const unsigned char* end, uint8_t* out, size_t size) {
    size_t length = 0;
    // The tag read advances *at past the tag and length and checks that the length fits before
    // `end`. An empty INTEGER is refused here because value[0] is read next.
    if(mbedtls_asn1_get_tag(at, end, &length, MBEDTLS_ASN1_INTEGER) != 0 || length == 0) return false;
    const unsigned char* value = *at;
    *at += length;
    // A set top bit is a negative DER integer, and r and s are never negative.
    if(value[0] & 0x80) return false; // negative
    // DER adds a zero byte ahead of a value whose top bit is set. For P-256, a 33-byte `00 80 ...`
    // becomes 32 bytes. One byte always remains, so a zero value stays one byte long.
    while(length > 1 && value[0] == 0) {
        value++;
        length--;
    }
    if(length > size) return false;
    // Right-aligns the value: a 31-byte r into a 32-byte field gets one leading zero byte.
    std::memset(out, 0, size - length);
    std::memcpy(out + size - length, value, length);
    return true;
}

// DER SEQUENCE { r INTEGER, s INTEGER } to r||s of `size` bytes each.
bool der_to_raw(const uint8_t* der, size_t der_length, uint8_t* raw, size_t size) {
    // The mbedtls parser takes a non-const cursor; it only reads through it.
    unsigned char* at = const_cast<unsigned char*>(der);
    const unsigned char* end = der + der_length;
    size_t length = 0;
    // The SEQUENCE must end exactly at der_length, so trailing bytes are refused.
    if(mbedtls_asn1_get_tag(&at, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
       at + length != end) {
        return false;
    }
    // Puts r in the first `size` bytes and s in the next, and requires nothing to follow s.
    return read_integer(&at, end, raw, size) && read_integer(&at, end, raw + size, size) && at == end;
}

} // namespace

extern "C" {

psa_status_t sl_si91x_psa_wrapped_key_buffer_size(const psa_key_attributes_t* attributes, size_t* key_buffer_size) {
    *key_buffer_size = 0;
    if(!is_wrapped_ecc_pair(attributes)) return PSA_ERROR_NOT_SUPPORTED;
    *key_buffer_size = SL_SI91X_PSA_WRAPPED_KEY_SIZE;
    return PSA_SUCCESS;
}

psa_status_t sl_si91x_psa_wrapped_import_key(const psa_key_attributes_t* attributes, const uint8_t* data,
    size_t data_length, uint8_t* key_buffer, size_t key_buffer_size, size_t* key_buffer_length, size_t* bits) {
    // The blob does not tell its curve: the attributes must.
    if(!is_wrapped_ecc_pair(attributes)) return PSA_ERROR_NOT_SUPPORTED;
    // The blob is stored verbatim; only its length is checked, and its bits come from the
    // attributes.
    if(data_length != SL_SI91X_PSA_WRAPPED_KEY_SIZE) return PSA_ERROR_INVALID_ARGUMENT;
    if(key_buffer_size < data_length) return PSA_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(key_buffer, data, data_length);
    *key_buffer_length = data_length;
    *bits = psa_get_key_bits(attributes);
    return PSA_SUCCESS;
}

psa_status_t sl_si91x_psa_wrapped_sign_message(const psa_key_attributes_t* attributes, const uint8_t* key_buffer,
    size_t key_buffer_size, psa_algorithm_t alg, const uint8_t* input, size_t input_length, uint8_t* signature,
    size_t signature_size, size_t* signature_length) {
    *signature_length = 0;
    // Only randomized ECDSA with SHA-256, -384 or -512 is signed; deterministic ECDSA is refused.
    if(!is_wrapped_ecc_pair(attributes) || !PSA_ALG_IS_RANDOMIZED_ECDSA(alg) || sha_mode(alg) == 0) {
        return PSA_ERROR_NOT_SUPPORTED;
    }
    // A stored key of any other length is not what import wrote.
    if(key_buffer_size != SL_SI91X_PSA_WRAPPED_KEY_SIZE) return PSA_ERROR_CORRUPTION_DETECTED;
    // The engine takes a 32-bit message length.
    if(input_length > UINT32_MAX) return PSA_ERROR_INVALID_ARGUMENT;
    const size_t bits = psa_get_key_bits(attributes);
    // 224 bits give 28 bytes per coordinate and 256 give 32, so the output is r||s of 56 or 64
    // bytes.
    const size_t size = PSA_BITS_TO_BYTES(bits);
    if(signature_size < 2 * size) return PSA_ERROR_BUFFER_TOO_SMALL;

    uint8_t der[MBEDTLS_ECDSA_MAX_LEN] = {};
    sl_si91x_ecdsa_config_t config = {};
    config.ecdsa_operation = SL_SI91X_ECDSA_SIGN;
    config.curve_id = bits == 224 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1;
    config.sha_mode = sha_mode(alg);
    config.private_key = key_buffer;
    config.private_key_length = SL_SI91X_PSA_WRAPPED_KEY_SIZE;
    // The length goes in as the room in `der` and comes back as the DER length written, which is
    // checked again on the return path.
    config.signature_length = sizeof(der);
    config.msg = input;
    config.msg_length = static_cast<uint32_t>(input_length);
    // The engine unwraps the key itself, using CBC and the configured IV.
    config.key_config.key_type = SL_SI91X_WRAPPED_KEY;
    config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    std::memcpy(config.key_config.wrap_iv, mivo_hal_crypto_wrap_iv_setting, SL_SI91X_IV_SIZE);
    static_assert(sizeof(der) <= UINT8_MAX, "the engine takes its room in one byte");

    if(const psa_status_t status = from_sdk(sl_si91x_ecdsa(&config, der)); status != PSA_SUCCESS) return status;
    // A reported length beyond the buffer, or DER that does not parse into two integers that fit,
    // counts as a hardware failure.
    if(config.signature_length > sizeof(der) || !der_to_raw(der, config.signature_length, signature, size)) {
        return PSA_ERROR_HARDWARE_FAILURE;
    }
    *signature_length = 2 * size;
    return PSA_SUCCESS;
}

} // extern "C"
