// The subcommands of `crypto_test`. Each runs in a thread of its own whose
// standard output is the tool's shell; a failed test prints its red verdict
// and the series goes on.
#include "system/crypto_test/crypto_test.h"
#include "system/crypto_test/crypto_test_vectors.h"
#include "system/crypto_test/helpers.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_crypto.h"

#include "sl_si91x_psa_driver.h"

#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include <cstdio>
#include <cstring>

namespace {

namespace v = crypto_test_vectors;

// The vectors are string literals; the HAL and PSA calls take byte pointers.
const uint8_t* bytes(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

// Converting through uint32_t prints a negative PSA code as its 32-bit word, for example -135 as
// 0xFFFFFF79.
unsigned long status_word(psa_status_t status) {
    return static_cast<unsigned long>(static_cast<uint32_t>(status));
}

// Key material on the stack, wiped when it goes out of scope.
template <size_t N> struct SecretBuffer {
    uint8_t bytes[N] = {};
    // mbedtls_platform_zeroize is used because the optimizer may drop a plain memset as a dead
    // store.
    ~SecretBuffer() { mbedtls_platform_zeroize(bytes, N); }
};

// ---------------------------------------------------------------------------
// AES

constexpr size_t kAesMessageSize = sizeof(v::aes_message) - 1;
// Both buffers are cleared to this size before each pass.
constexpr size_t kAesBufferSize = 128;
// Only this many bytes of ciphertext and plaintext are printed, whatever the message length.
constexpr size_t kAesShownSize = 64;

struct AesMode {
    MivoHalCryptoAesMode mode;
    const char* name;
    const char* wrap_name;
};

// Each mode runs once with the plain key and once with the wrapped key; wrap_name labels the
// second run.
constexpr AesMode kAesModes[] = {
    {MivoHalCryptoAesModeECB, "MivoHalCryptoAesModeECB", "MivoHalCryptoAesModeECB, Wrap key"},
    {MivoHalCryptoAesModeCTR, "MivoHalCryptoAesModeCTR", "MivoHalCryptoAesModeCTR, Wrap key"},
    {MivoHalCryptoAesModeCBC, "MivoHalCryptoAesModeCBC", "MivoHalCryptoAesModeCBC, Wrap key"},
};

// A verdict stands only on what the engine did in this run: a call that
// failed fails it, whatever its buffer holds.
void crypto_aes_check(const char* tag, bool ran, const uint8_t* encrypted, const uint8_t* decrypted) {
    const uint8_t* message = bytes(v::aes_message);
    crypto_common_print_buffer_char("msg =\t\t", message, kAesMessageSize);
    crypto_common_print_buffer_hex("msg =\t\t", message, kAesMessageSize);
    crypto_common_print_buffer_hex("msg ecrypt =\t", encrypted, kAesShownSize);
    crypto_common_print_buffer_hex("msg decrypt= \t", decrypted, kAesShownSize);
    // Only the message's own bytes are compared; the rest of the buffer is not checked.
    if(ran && std::memcmp(decrypted, message, kAesMessageSize) == 0) {
        crypto_common_print_buffer_char("msg decrypt= \t", decrypted, kAesShownSize);
        printf("\033[32m%s mode success\r\n\033[0m", tag);
    } else {
        printf("\033[31m%s mode failed\r\n\033[0m", tag);
    }
}

// ECB takes no IV. CTR and CBC share one fixed IV, and the decrypt uses the same IV as the
// encrypt.
const uint8_t* aes_iv(MivoHalCryptoAesMode mode) {
    return mode == MivoHalCryptoAesModeECB ? nullptr : bytes(v::aes_iv);
}

// Encrypts the message with `encrypt_key` and decrypts the result with
// `decrypt_key` (wrapped when `wrapped`), into buffers cleared first.
bool aes_round_trip(MivoHalCryptoAesMode mode, size_t size, const uint8_t* decrypt_key, bool wrapped,
                    uint8_t* encrypted, uint8_t* decrypted) {
    // A pass that writes nothing shows zeros, not the previous mode's output.
    std::memset(encrypted, 0, kAesBufferSize);
    std::memset(decrypted, 0, kAesBufferSize);
    const uint8_t* iv = aes_iv(mode);
    // The encrypt always uses the plain key with wrapping off; only the decrypt side changes.
    MivoHalCryptoAes* encrypt = mivo_hal_crypto_aes_init(mode, bytes(v::aes_key), size, MivoHalCryptoWrappingModeOff);
    bool ran = mivo_hal_crypto_aes_encrypt(encrypt, iv, bytes(v::aes_message), kAesMessageSize, encrypted);
    // Without wrapping, the encrypt context also decrypts and is freed once at the end.
    MivoHalCryptoAes* decrypt = encrypt;
    if(wrapped) {
        // The plain-key context is freed before the wrapped-key context is opened, so only one is
        // open at a time.
        mivo_hal_crypto_aes_deinit(encrypt);
        decrypt = mivo_hal_crypto_aes_init(mode, decrypt_key, size, MivoHalCryptoWrappingModeOn);
    }
    // The decrypt call comes before the && so that it runs even when the encrypt failed.
    ran = mivo_hal_crypto_aes_decrypt(decrypt, iv, encrypted, kAesMessageSize, decrypted) && ran;
    mivo_hal_crypto_aes_deinit(decrypt);
    return ran;
}

void crypto_aes_test_custom_size_key(size_t size) {
    uint8_t encrypted[kAesBufferSize] = {};
    uint8_t decrypted[kAesBufferSize] = {};
    // The size is the key length in bytes: 16 is 128 bits, 24 is 192 bits, and any other value is
    // labelled 256 bits.
    puts(size == 16   ? "\r\n\r\nCrypto AES 128 bit key\r"
         : size == 24 ? "\r\n\r\nCrypto AES 192 bit key\r"
                      : "\r\n\r\nCrypto AES 256 bit key\r");
    for(const AesMode& m : kAesModes) {
        printf("Crypto AES %s\r\n", m.name);
        // decrypt_key is not read when wrapping is off.
        const bool ran = aes_round_trip(m.mode, size, bytes(v::aes_key), false, encrypted, decrypted);
        crypto_aes_check(m.name, ran, encrypted, decrypted);
    }

    puts("Crypto AES Wrap key\r");
    // This buffer holds up to the largest AES key size, 32 bytes. The wrapped key is taken to be
    // as long as the plain key.
    uint8_t wrapped[32] = {};
    mivo_hal_crypto_wrap_key(size, bytes(v::aes_key), wrapped);
    crypto_common_print_buffer_hex("Wrapped key =\t", wrapped, static_cast<uint16_t>(size));
    for(const AesMode& m : kAesModes) {
        printf("Crypto AES %s\r\n", m.wrap_name);
        const bool ran = aes_round_trip(m.mode, size, wrapped, true, encrypted, decrypted);
        crypto_aes_check(m.wrap_name, ran, encrypted, decrypted);
    }
}

// ---------------------------------------------------------------------------
// ECDSA

constexpr size_t kSignatureRoom = 72;
// Subtracting 1 drops the literal's terminating zero byte.
constexpr uint16_t kEcdsaInputSize = sizeof(v::ecdsa_input) - 1;

// Pairs each half of a test key with its size; the signing passes read private_size even when they
// sign with the wrapped form.
struct EcdsaKey {
    const uint8_t* private_key;
    size_t private_size;
    const uint8_t* public_key;
    size_t public_size;
};

constexpr EcdsaKey kP256 = {v::p256_private, sizeof(v::p256_private), v::p256_public, sizeof(v::p256_public)};
constexpr EcdsaKey kP224 = {v::p224_private, sizeof(v::p224_private), v::p224_public, sizeof(v::p224_public)};

struct EcdsaMode {
    MivoHalCryptoEcdsaMode mode;
    const char* heading;
};

constexpr EcdsaMode kEcdsaModes[] = {
    {MivoHalCryptoEcdsaModeSha256, "ECDSA SHA256 mode\r"},
    {MivoHalCryptoEcdsaModeSha384, "ECDSA SHA384 mode\r"},
    {MivoHalCryptoEcdsaModeSha512, "ECDSA SHA512 mode\r"},
};

bool ecdsa_verify(MivoHalCryptoEcdsaMode mode, const EcdsaKey& key, const uint8_t* signature, size_t length) {
    MivoHalCryptoEcdsa* verify = mivo_hal_crypto_ecdsa_verify_init(mode, key.public_key, key.public_size);
    const bool ok = mivo_hal_crypto_ecdsa_verify(
        verify, bytes(v::ecdsa_input), kEcdsaInputSize, signature, static_cast<uint16_t>(length));
    mivo_hal_crypto_ecdsa_deinit(verify);
    return ok;
}

// Sign and verify in each mode, with `signing_key` (the wrapped form when
// `wrapping` is on) for `key`.
void ecdsa_passes(const EcdsaKey& key, const uint8_t* signing_key, MivoHalCryptoWrappingMode wrapping,
                  bool plain_p256) {
    for(const EcdsaMode& m : kEcdsaModes) {
        puts(m.heading);
        uint8_t signature[kSignatureRoom] = {};
        // Goes in as the buffer's room. Afterwards it is used as the signature's length for
        // printing and verifying.
        size_t length = sizeof(signature);
        MivoHalCryptoEcdsa* sign = mivo_hal_crypto_ecdsa_sign_init(m.mode, signing_key, key.private_size, wrapping);
        const bool signed_ok =
            mivo_hal_crypto_ecdsa_sign(sign, bytes(v::ecdsa_input), kEcdsaInputSize, signature, &length);
        // The sign context is freed before the verify context is opened.
        mivo_hal_crypto_ecdsa_deinit(sign);
        crypto_common_print_buffer_hex("Signature =\t", signature, static_cast<uint16_t>(length));
        // The verify comes before the && so that it runs even after a failed sign. A pass succeeds
        // only when both calls succeed.
        const bool ok = ecdsa_verify(m.mode, key, signature, length) && signed_ok;
        if(!ok) {
            puts("\033[31m ECDSA mode failed\033[0m\r");
        } else if(plain_p256) {
            printf("\033[32mECDSA mode success\r\n\033[0m");
        } else {
            puts("\033[32m ECDSA mode success\033[0m\r");
        }
    }
}

void ecdsa_wrapped_passes(const EcdsaKey& key) {
    uint8_t wrapped[32] = {};
    // The wrapped key is written into 32 bytes and taken to be as long as the private key.
    mivo_hal_crypto_wrap_key(key.private_size, key.private_key, wrapped);
    crypto_common_print_buffer_hex("Wrapped key =\t", wrapped, static_cast<uint16_t>(key.private_size));
    // The verify side still uses the plain public key, so a pass shows that the wrapped private
    // key signs as the plain one would.
    ecdsa_passes(key, wrapped, MivoHalCryptoWrappingModeOn, false);
}

// ---------------------------------------------------------------------------
// HMAC and SHA

constexpr uint16_t kHmacMessageSize = sizeof(v::hmac_message) - 1;
// 64 bytes is a SHA-512 digest, the largest of the modes, so any mode's digest fits.
constexpr size_t kDigestRoom = 64;
// The wrap call may shrink wrapped_size to what it wrote.
constexpr size_t kHmacWrapRoom = 256;

// size is both the length of the expected digest and the digest length asked of the engine.
struct HmacMode {
    MivoHalCryptoHmacShaMode mode;
    const char* name;
    const uint8_t* expected;
    size_t size;
};

constexpr HmacMode kHmacModes[] = {
    {MivoHalCryptoHmacShaModeSha1, "HMAC_SHA1", v::hmac_sha1, sizeof(v::hmac_sha1)},
    {MivoHalCryptoHmacShaModeSha256, "HMAC_SHA256", v::hmac_sha256, sizeof(v::hmac_sha256)},
    {MivoHalCryptoHmacShaModeSha384, "HMAC_SHA384", v::hmac_sha384, sizeof(v::hmac_sha384)},
    {MivoHalCryptoHmacShaModeSha512, "HMAC_SHA512", v::hmac_sha512, sizeof(v::hmac_sha512)},
};

// A mode passes only when the engine call succeeded and all size bytes match the expected digest.
void digest_verdict(const char* name, bool ran, const uint8_t* digest, const uint8_t* expected, size_t size) {
    if(ran && std::memcmp(digest, expected, size) == 0) {
        printf("\033[32m%s mode success\033[0m\r\n", name);
    } else {
        printf("\033[31m%s mode failed\033[0m\r\n", name);
    }
}

void crypto_hmac_check(const HmacMode& m, bool ran, const uint8_t* digest) {
    crypto_common_print_buffer_hex("Message =\t", bytes(v::hmac_message), kHmacMessageSize);
    crypto_common_print_buffer_hex("Digest =\t", digest, static_cast<uint16_t>(m.size));
    crypto_common_print_buffer_hex("Expected =\t", m.expected, static_cast<uint16_t>(m.size));
    digest_verdict(m.name, ran, digest, m.expected, m.size);
}

bool hmac_digest(const HmacMode& m, const uint8_t* key, size_t key_size, MivoHalCryptoWrappingMode wrapping,
                 uint8_t* digest) {
    // The HMAC context lives only for this one digest.
    MivoHalCryptoHmac* hmac = mivo_hal_crypto_hmac_init(m.mode, key, key_size, wrapping);
    const bool ran = mivo_hal_crypto_hmac_digest(hmac, bytes(v::hmac_message), kHmacMessageSize, digest, m.size);
    mivo_hal_crypto_hmac_deinit(hmac);
    return ran;
}

struct ShaMode {
    MivoHalCryptoShaMode mode;
    const char* name;
    const uint8_t* expected;
    size_t size;
};

// Each entry's size is also the digest length passed to mivo_hal_crypto_sha.
constexpr ShaMode kShaModes[] = {
    {MivoHalCryptoShaModeSha1, "SHA1", v::sha1, sizeof(v::sha1)},
    {MivoHalCryptoShaModeSha256, "SHA256", v::sha256, sizeof(v::sha256)},
    {MivoHalCryptoShaModeSha384, "SHA384", v::sha384, sizeof(v::sha384)},
    {MivoHalCryptoShaModeSha512, "SHA512", v::sha512, sizeof(v::sha512)},
    {MivoHalCryptoShaModeSha244, "SHA224", v::sha224, sizeof(v::sha224)},
};

void crypto_sha_check(const ShaMode& m, bool ran, const uint8_t* digest) {
    crypto_common_print_buffer_hex("Message =\t\t", bytes(v::sha_message), sizeof(v::sha_message));
    crypto_common_print_buffer_hex("Digest =\t\t", digest, static_cast<uint16_t>(m.size));
    crypto_common_print_buffer_hex("Expected =\t", m.expected, static_cast<uint16_t>(m.size));
    digest_verdict(m.name, ran, digest, m.expected, m.size);
}

// ---------------------------------------------------------------------------
// PSA

constexpr psa_key_lifetime_t kWrappedKeyLifetime =
    PSA_KEY_LIFETIME_FROM_PERSISTENCE_AND_LOCATION(PSA_KEY_PERSISTENCE_VOLATILE, SL_SI91X_PSA_KEY_LOCATION_WRAPPED);
// The build stops if the driver's wrapped location does not give this lifetime with volatile
// persistence.
static_assert(kWrappedKeyLifetime == 0x100);
// A secp256r1 private key is 32 bytes, and the wrap helper insists on this size.
constexpr size_t kPsaKeySize = 32;
// PSA exports a 256-bit public key as 0x04 followed by X and Y: 1 + 32 + 32 = 65 bytes.
constexpr size_t kPublicKeySize = 65;
// This is more than the 64 bytes, r then s, that PSA's ECDSA writes for a 256-bit curve.
constexpr size_t kPsaSignatureRoom = 72;

// Every PSA subcommand calls this. The callers ignore the result, and each later step reports its
// own status.
bool psa_init_step() {
    const psa_status_t status = psa_crypto_init();
    if(status == PSA_SUCCESS) {
        printf("\033[32mPSA crypto library initialization Success\r\n\033[0m");
        return true;
    }
    printf("\033[31mPSA crypto library initialization failed with error: 0x%08lX\r\n\033[0m", status_word(status));
    return false;
}

// The key may sign and verify only with ECDSA over SHA-256; any other algorithm is refused for it.
psa_key_attributes_t key_pair_attributes(psa_key_usage_t usage) {
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, 256);
    psa_set_key_usage_flags(&attributes, usage); // widened to the matching hash usages
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    return attributes;
}

// The attributes are not consumed, so the caller resets them afterwards.
psa_key_id_t import_step(const psa_key_attributes_t& attributes, const uint8_t* key, size_t size) {
    psa_key_id_t id = 0;
    const psa_status_t status = psa_import_key(&attributes, key, size, &id);
    if(status == PSA_SUCCESS) {
        printf("\033[32mImport Key success\r\n\033[0m");
        return id;
    }
    printf("\033[31mImport Key failed with error: status 0x%08lX\r\n\033[0m", status_word(status));
    // 0 is the null key id, so the steps that use it afterwards fail and print their own errors.
    return 0;
}

void destroy_step(psa_key_id_t id) {
    const psa_status_t status = psa_destroy_key(id);
    if(status == PSA_SUCCESS) {
        printf("\033[32mDestroy Key Success\r\n\033[0m");
    } else {
        printf("\033[31mDestroy Key failed with error : 0x%08lX\r\n\033[0m", status_word(status));
    }
}

// Unlike the shared hex helper, this puts a space after every byte.
void print_spaced_hex(const char* tag, const uint8_t* buffer, size_t length) {
    printf("%s", tag);
    for(size_t i = 0; i < length; i++) printf("%02X ", buffer[i]);
    puts("\r");
}

void crypto_mbedtls_edsa_wrap(const uint8_t* key, size_t size, uint8_t* wrapped) {
    // Only a 32-byte key is accepted, matching the 32-byte buffer the caller passes for the
    // wrapped form.
    mivo_check(size == kPsaKeySize);
    mivo_hal_crypto_wrap_key(size, key, wrapped);
}

} // namespace

void crypto_aes_command(PipeSide*, MivoString*, void*) {
    // The sizes are in bytes: AES-128, AES-192 and AES-256.
    for(size_t size : {16u, 24u, 32u}) crypto_aes_test_custom_size_key(size);
    puts("Crypto AES Encryption done\r");
}

void crypto_ecdsa_command(PipeSide*, MivoString*, void*) {
    crypto_common_print_buffer_hex("message =\t\t", bytes(v::ecdsa_input), kEcdsaInputSize);
    // A known signature over the fixed input is checked with the P-256 public key before any
    // signing.
    if(ecdsa_verify(MivoHalCryptoEcdsaModeSha256, kP256, v::stored_signature, sizeof(v::stored_signature))) {
        puts("\033[32m ECDSA signature_test success\033[0m\r");
    } else {
        puts("\033[31m ECDSA signature_test failed\033[0m\r");
    }
    puts("\033[33mECDSA SECP256R1 key wrap off test\033[0m\r");
    ecdsa_passes(kP256, kP256.private_key, MivoHalCryptoWrappingModeOff, true);
    puts("\033[33mECDSA SECP256R1 key wrap on test\033[0m\r");
    ecdsa_wrapped_passes(kP256);
    puts("\033[33mECDSA SECP224R1 key wrap off test\033[0m\r");
    ecdsa_passes(kP224, kP224.private_key, MivoHalCryptoWrappingModeOff, false);
    puts("\033[33mECDSA SECP224R1 key wrap on test\033[0m\r");
    ecdsa_wrapped_passes(kP224);
    puts("Crypto ECDSA done\r");
}

void crypto_hmac_command(PipeSide*, MivoString*, void*) {
    // The key is one byte value repeated. Both vectors come from crypto_test_vectors, and the
    // buffer is wiped on return.
    SecretBuffer<v::hmac_key_size> key;
    std::memset(key.bytes, v::hmac_key_byte, sizeof(key.bytes));
    puts("\033[33mHMAC key wrap off test\033[0m\r");
    for(const HmacMode& m : kHmacModes) {
        uint8_t digest[kDigestRoom] = {};
        const bool ran = hmac_digest(m, key.bytes, sizeof(key.bytes), MivoHalCryptoWrappingModeOff, digest);
        crypto_hmac_check(m, ran, digest);
    }
    puts("\033[33mHMAC key wrap on test\033[0m\r");
    for(const HmacMode& m : kHmacModes) {
        uint8_t wrapped[kHmacWrapRoom] = {};
        size_t wrapped_size = sizeof(wrapped);
        // The key is wrapped again for each mode, and wrapped_size comes back as the size of that
        // mode's wrapped form.
        mivo_hal_crypto_hmac_wrap_key(sizeof(key.bytes), key.bytes, m.mode, wrapped, &wrapped_size);
        printf("Wrapped key size = %d\r\n", static_cast<int>(wrapped_size));
        crypto_common_print_buffer_hex("Wrapped key =\t", wrapped, static_cast<uint16_t>(wrapped_size));
        uint8_t digest[kDigestRoom] = {};
        // The wrapped form is passed with its returned size, not with the plain key's size.
        const bool ran = hmac_digest(m, wrapped, wrapped_size, MivoHalCryptoWrappingModeOn, digest);
        crypto_hmac_check(m, ran, digest);
    }
    puts("Crypto HMAC done\r");
}

void crypto_sha_command(PipeSide*, MivoString*, void*) {
    for(const ShaMode& m : kShaModes) {
        uint8_t digest[kDigestRoom] = {};
        // The terminating zero byte of the message is not hashed.
        const bool ran = mivo_hal_crypto_sha(m.mode, bytes(v::sha_message), sizeof(v::sha_message) - 1, digest, m.size);
        crypto_sha_check(m, ran, digest);
    }
    puts("Crypto SHA done\r");
}

void crypto_mbedtls_edsa_command(PipeSide*, MivoString*, void*) {
    SecretBuffer<kPsaKeySize> key;
    // A copy in a SecretBuffer is wiped on return. Later it is overwritten with the wrapped form.
    std::memcpy(key.bytes, v::psa_private, sizeof(key.bytes));
    psa_init_step();

    // The plain key: its public half.
    psa_key_attributes_t attributes = key_pair_attributes(PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
    psa_key_id_t id = import_step(attributes, key.bytes, sizeof(key.bytes));
    // The same variable is set again for the wrapped import, so it is reset here.
    psa_reset_key_attributes(&attributes);
    uint8_t public_key[kPublicKeySize] = {};
    size_t public_length = 0;
    const psa_status_t exported = psa_export_public_key(id, public_key, sizeof(public_key), &public_length);
    if(exported == PSA_SUCCESS) {
        printf("\033[32mExport Public Key from Private Key Success\r\n\033[0m");
    } else {
        printf("\033[31mExporting a Public Key from Private key Failed with error: 0x%08lX\r\n\033[0m",
            status_word(exported));
    }
    // The exported copy in public_key stays in use after the key is destroyed; it is printed,
    // compared and imported for verifying below.
    destroy_step(id);
    // All 65 bytes are printed, whatever public_length came back.
    print_spaced_hex("Public Key: ", public_key, sizeof(public_key));
    // The check needs a successful export, the expected length and matching bytes; the buffer
    // alone is not trusted.
    if(exported == PSA_SUCCESS && public_length == sizeof(v::psa_public) &&
        std::memcmp(public_key, v::psa_public, sizeof(v::psa_public)) == 0) {
        printf("\033[32mPublic Key generated and Public Key Check match\r\n\033[0m");
    } else {
        printf("\033[31mPublic Key and Public Key Check do not match\r\n\033[0m");
    }

    // The same key wrapped by the NWP, signing through the wrapped-key driver.
    attributes = key_pair_attributes(PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
    SecretBuffer<kPsaKeySize> wrapped;
    crypto_mbedtls_edsa_wrap(key.bytes, sizeof(key.bytes), wrapped.bytes);
    // From here on, key holds the wrapped form, and both buffers are wiped at return.
    std::memcpy(key.bytes, wrapped.bytes, sizeof(key.bytes));
    print_spaced_hex("Wrapped Key: ", key.bytes, sizeof(key.bytes));
    // The id first: setting one on a volatile lifetime makes it persistent.
    psa_set_key_id(&attributes, PSA_KEY_ID_NULL);
    // This lifetime sends the key to the driver that takes the NWP-wrapped form.
    psa_set_key_lifetime(&attributes, kWrappedKeyLifetime);
    id = import_step(attributes, key.bytes, sizeof(key.bytes));
    psa_reset_key_attributes(&attributes);
    uint8_t signature[kPsaSignatureRoom] = {};
    size_t signature_length = 0;
    // The algorithm must match the one key_pair_attributes allows, and the input's terminating
    // zero byte is not signed.
    const psa_status_t signed_status = psa_sign_message(id, PSA_ALG_ECDSA(PSA_ALG_SHA_256), bytes(v::psa_input),
        sizeof(v::psa_input) - 1, signature, sizeof(signature), &signature_length);
    if(signed_status == PSA_SUCCESS) {
        printf("\033[32mSign Message with Private Key Success\r\n\033[0m");
    } else {
        printf("\033[31mSign Message with Private key Failed with error: 0x%08lX\r\n\033[0m",
            status_word(signed_status));
    }
    // The signature and its length stay in their buffers for the verify below.
    destroy_step(id);

    // The exported public key checks the signature.
    attributes = PSA_KEY_ATTRIBUTES_INIT;
    // No bit size is set; PSA takes it from the 65 bytes imported.
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_VERIFY_MESSAGE);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    id = 0;
    // The whole 65-byte buffer is imported, not public_length bytes.
    const psa_status_t imported = psa_import_key(&attributes, public_key, sizeof(public_key), &id);
    psa_reset_key_attributes(&attributes);
    if(imported == PSA_SUCCESS) {
        printf("\033[32mImport Public Key Success\r\n\033[0m");
    } else {
        printf("\033[31mImport Public Key failed with error : 0x%08lX\r\n\033[0m", status_word(imported));
    }
    // After a failed sign, signature_length is still 0, so this verify fails too.
    const psa_status_t verified = psa_verify_message(id, PSA_ALG_ECDSA(PSA_ALG_SHA_256), bytes(v::psa_input),
        sizeof(v::psa_input) - 1, signature, signature_length);
    if(verified == PSA_SUCCESS) {
        printf("\033[32mSignature Verification with Public Key Success\r\n\033[0m");
    } else {
        printf("\033[31mSignature Verification with Public Key failed with error: 0x%08lX\r\n\033[0m",
            status_word(verified));
    }
    destroy_step(id);
    puts("Crypto MbedTLS ECDSA done\r");
}

void crypto_csr_command(PipeSide*, MivoString*, void*) {
    constexpr size_t kBufferSize = 2048;
    constexpr size_t kSubjectSize = 512;
    constexpr const char* kName = "Matter Light #1";
    // The PEM text and then the DER bytes are written into this one buffer in turn.
    auto* buffer = static_cast<unsigned char*>(mivo_calloc(1, kBufferSize));
    mivo_check(buffer);
    psa_init_step();

    // The hash usages are added because the certificate-request writer signs a computed hash
    // through the opaque key.
    psa_key_attributes_t attributes = key_pair_attributes(PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE |
                                                          PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH);
    const psa_key_id_t id = import_step(attributes, v::csr_private, sizeof(v::csr_private));
    psa_reset_key_attributes(&attributes);

    puts("Generating CSR...\r");
    mbedtls_x509write_csr request;
    mbedtls_x509write_csr_init(&request);
    char subject[kSubjectSize];
    // The ids print as four uppercase hex digits; vendor id 0x1234, for example, gives Mvid:1234.
    snprintf(subject, sizeof(subject), "CN=%s Mvid:%04X Mpid:%04X", kName, static_cast<unsigned>(v::csr_vendor_id),
        static_cast<unsigned>(v::csr_product_id));
    printf("Subject name: %s\r\n", subject);
    int rc = mbedtls_x509write_csr_set_subject_name(&request, subject);
    if(rc == 0) {
        printf("\033[32mSubject name set to: %s\r\n\033[0m", subject);
    } else {
        printf("\033[31mFailed to set subject name: %d\r\n\033[0m", rc);
    }
    mbedtls_x509write_csr_set_md_alg(&request, MBEDTLS_MD_SHA256);

    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // The mbedTLS context refers to the PSA key by id, so signing goes through PSA and the private
    // key is not copied into mbedTLS.
    rc = mbedtls_pk_setup_opaque(&pk, id);
    if(rc == 0) {
        printf("\033[32mKey context setup successful\r\n\033[0m");
    } else {
        printf("\033[31mFailed to setup key context: %d\r\n\033[0m", rc);
    }
    mbedtls_x509write_csr_set_key(&request, &pk);

    // The PEM text starts at the start of the buffer and ends with a zero byte, so it prints as a
    // string.
    rc = mbedtls_x509write_csr_pem(&request, buffer, kBufferSize, nullptr, nullptr);
    if(rc == 0) {
        printf("\033[32mCSR in PEM format generated successfully\r\n\033[0m");
        printf("CSR in PEM format:\r\n\r\n%s\r\n", reinterpret_cast<const char*>(buffer));
    } else {
        printf("\033[31mFailed to write CSR in PEM format: %d\r\n\033[0m", rc);
    }

    // mbedTLS writes DER at the end of the buffer and returns its length, overwriting the PEM text
    // printed above.
    const int length = mbedtls_x509write_csr_der(&request, buffer, kBufferSize, nullptr, nullptr);
    if(length < 0) {
        printf("\033[31mFailed to write CSR in DER format: %d\r\n\033[0m", length);
    } else {
        printf("\033[32mCSR in DER format generated successfully\r\n\033[0m");
        printf("CSR in DER format, size: %d bytes\r\n\r\n", length);
        // For example, a 300-byte request starts at offset 2048 - 300 = 1748.
        const unsigned char* der = buffer + kBufferSize - static_cast<size_t>(length);
        for(int i = 0; i < length; i++) {
            // A line ends after every 16th byte, at i = 15, 31 and so on.
            printf((i + 1) % 16 == 0 ? "%02X\r\n" : "%02X ", der[i]);
        }
        printf("\r\n");
    }

    mbedtls_x509write_csr_free(&request);
    mbedtls_pk_free(&pk);
    // The key is destroyed only after the mbedTLS contexts that refer to it are freed.
    psa_destroy_key(id);
    mivo_free(buffer);
}
