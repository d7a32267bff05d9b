// PSA keys of location 1, held as the NWP's wrapped form and signed with by
// its ECDSA engine: the signatures PSA returns verify under the plain key's
// public half, and what the driver does not serve is refused.
#include "crypto_test_support.h"

#include "mivo_hal_crypto.h"
#include "mivo_hal_nwp.h"
#include "sl_si91x_psa_driver.h"

#include <psa/crypto.h>

#include <cstring>

namespace {

using namespace crypto_test;

// RFC 6979 A.2.5 and A.2.4 private keys.
const Bytes kP256 = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
// 28 bytes, so pair() gets 224 bits and a signature comes out as 56 bytes, within the 64-byte
// buffers used below.
const Bytes kP224 = hex("F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1");

// Volatile, so no key id is needed, and at the wrapped location, so PSA passes the key material to
// the NWP driver rather than keeping it itself.
constexpr psa_key_lifetime_t kLocation1 = PSA_KEY_LIFETIME_FROM_PERSISTENCE_AND_LOCATION(
    PSA_KEY_PERSISTENCE_VOLATILE, SL_SI91X_PSA_KEY_LOCATION_WRAPPED);

// A secp-r1 key pair allowed to sign and verify messages with `alg`; `bits` and `lifetime` decide
// the curve and which store takes it, and the tests below also pass sizes the driver must refuse.
psa_key_attributes_t pair(size_t bits, psa_key_lifetime_t lifetime, psa_algorithm_t alg) {
    psa_key_attributes_t a = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&a, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&a, bits);
    psa_set_key_usage_flags(&a, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
    psa_set_key_algorithm(&a, alg);
    psa_set_key_lifetime(&a, lifetime);
    return a;
}

// The blob is 32 bytes for both curves, so a 28-byte P-224 key also wraps to 32 and only the
// attributes carry the curve.
Bytes wrapped(const Bytes& key) {
    Bytes out(32, 0);
    mivo_hal_crypto_wrap_key(key.size(), key.data(), out.data());
    return out;
}

// The public key of `key` as a verify-only PSA key.
psa_key_id_t public_of(const Bytes& key, psa_algorithm_t alg) {
    // The plain key lives only long enough to export its public point into PSA's own store; 65
    // bytes fits the uncompressed P-256 point, and P-224's 57 fits as well.
    psa_key_attributes_t a = pair(key.size() * 8, PSA_KEY_LIFETIME_VOLATILE, alg);
    psa_key_id_t plain = 0;
    EXPECT_EQ(psa_import_key(&a, key.data(), key.size(), &plain), PSA_SUCCESS);
    uint8_t point[65];
    size_t length = 0;
    EXPECT_EQ(psa_export_public_key(plain, point, sizeof(point), &length), PSA_SUCCESS);
    psa_destroy_key(plain);
    // No bits are set, so PSA takes the size from the point's length.
    psa_key_attributes_t p = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&p, PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_usage_flags(&p, PSA_KEY_USAGE_VERIFY_MESSAGE);
    psa_set_key_algorithm(&p, alg);
    psa_key_id_t id = 0;
    EXPECT_EQ(psa_import_key(&p, point, length, &id), PSA_SUCCESS);
    return id;
}

struct SignCase {
    const char* name;
    const Bytes* key;
    psa_algorithm_t alg;
};

// Each signature from the wrapped key is checked by PSA's software path against a public copy of
// the plain key, so a match shows the NWP signed with the key that was wrapped.
TEST(PsaWrappedKey, SignaturesVerifyUnderThePlainKey) {
    const SignCase cases[] = {
        {"P256Sha256", &kP256, PSA_ALG_ECDSA(PSA_ALG_SHA_256)},
        {"P256Sha384", &kP256, PSA_ALG_ECDSA(PSA_ALG_SHA_384)},
        {"P256Sha512", &kP256, PSA_ALG_ECDSA(PSA_ALG_SHA_512)},
        {"P224Sha256", &kP224, PSA_ALG_ECDSA(PSA_ALG_SHA_256)},
    };
    ASSERT_TRUE(run_booted([&] {
        ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
        for(const SignCase& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t size = c.key->size();
            psa_key_attributes_t a = pair(size * 8, kLocation1, c.alg);
            const Bytes blob = wrapped(*c.key);
            psa_key_id_t id = 0;
            ASSERT_EQ(psa_import_key(&a, blob.data(), blob.size(), &id), PSA_SUCCESS);
            // Taken before signing, so the rise checked after the loop shows the engine did the
            // signing.
            const uint32_t before = nwp_sim_crypto::call_count(NwpSimCryptoCall::Ecdsa);
            const psa_key_id_t verify = public_of(*c.key, c.alg);
            // Inputs until r or s came out shorter than the curve, so the
            // left padding is exercised.
            bool short_seen = false;
            // A leading zero byte turns up about once in 256 values, and each signature has two
            // chances (r and s), so 2048 inputs leave a wide margin.
            for(uint32_t n = 0; n < 2048 && !short_seen; n++) {
                // Only the first word changes between attempts; each message is 8 bytes.
                const uint32_t input[2] = {n, 0x6b33375fu};
                uint8_t signature[64] = {};
                size_t length = 0;
                ASSERT_EQ(psa_sign_message(id, c.alg, reinterpret_cast<const uint8_t*>(input), sizeof(input),
                              signature, sizeof(signature), &length),
                    PSA_SUCCESS);
                // r and s are each padded to the curve's byte size: 64 in all for P-256, 56 for
                // P-224.
                ASSERT_EQ(length, 2 * size);
                ASSERT_EQ(psa_verify_message(verify, c.alg, reinterpret_cast<const uint8_t*>(input), sizeof(input),
                              signature, length),
                    PSA_SUCCESS)
                    << n;
                // signature[0] starts r and signature[size] starts s; a zero there means that
                // value was shorter and was padded on the left.
                short_seen = signature[0] == 0 || signature[size] == 0;
            }
            EXPECT_TRUE(short_seen);
            EXPECT_GT(nwp_sim_crypto::call_count(NwpSimCryptoCall::Ecdsa), before);
            EXPECT_EQ(psa_destroy_key(id), PSA_SUCCESS);
            psa_destroy_key(verify);
        }
    }));
}

TEST(PsaWrappedKey, WhatTheDriverDoesNotServe) {
    ASSERT_TRUE(run_booted([&] {
        ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
        const psa_algorithm_t alg = PSA_ALG_ECDSA(PSA_ALG_SHA_256);
        const Bytes blob = wrapped(kP256);
        psa_key_id_t id = 0;

        // A wrapped blob is 32 bytes, and only the attributes tell its curve.
        psa_key_attributes_t a = pair(256, kLocation1, alg);
        // One byte short of the blob's 32.
        EXPECT_EQ(psa_import_key(&a, blob.data(), 31, &id), PSA_ERROR_INVALID_ARGUMENT);
        // With no bits, the 32 bytes alone cannot tell the curve.
        a = pair(0, kLocation1, alg);
        EXPECT_EQ(psa_import_key(&a, blob.data(), blob.size(), &id), PSA_ERROR_NOT_SUPPORTED);
        // P-384 has the right blob size but is not a curve the driver serves.
        a = pair(384, kLocation1, alg);
        EXPECT_EQ(psa_import_key(&a, blob.data(), blob.size(), &id), PSA_ERROR_NOT_SUPPORTED);
        // The lifetime stays at location 1, so the refusal comes from the key type.
        psa_set_key_type(&a, PSA_KEY_TYPE_AES);
        psa_set_key_bits(&a, 256);
        EXPECT_EQ(psa_import_key(&a, blob.data(), blob.size(), &id), PSA_ERROR_NOT_SUPPORTED);
        // An id turns the lifetime persistent, which nothing here stores.
        a = pair(256, kLocation1, alg);
        psa_set_key_id(&a, 1);
        EXPECT_NE(psa_import_key(&a, blob.data(), blob.size(), &id), PSA_SUCCESS);

        // Any-hash ECDSA with SIGN_HASH allowed, so the refusals below come from the driver and
        // not from the key's policy.
        a = pair(256, kLocation1, PSA_ALG_ECDSA(PSA_ALG_ANY_HASH));
        psa_set_key_usage_flags(&a, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_SIGN_HASH);
        ASSERT_EQ(psa_import_key(&a, blob.data(), blob.size(), &id), PSA_SUCCESS);
        uint8_t signature[64];
        size_t length = 0;
        const uint8_t input[32] = {1};
        // The engine hashes the message itself: no signing of a ready hash,
        // and no SHA-224 or SHA-1.
        EXPECT_NE(psa_sign_hash(id, PSA_ALG_ECDSA(PSA_ALG_SHA_256), input, 32, signature, sizeof(signature), &length),
            PSA_SUCCESS);
        EXPECT_EQ(psa_sign_message(id, PSA_ALG_ECDSA(PSA_ALG_SHA_224), input, 32, signature, sizeof(signature),
                      &length),
            PSA_ERROR_NOT_SUPPORTED);
        // 63 is one byte short of a P-256 signature.
        EXPECT_EQ(psa_sign_message(id, PSA_ALG_ECDSA(PSA_ALG_SHA_256), input, 32, signature, 63, &length),
            PSA_ERROR_BUFFER_TOO_SMALL);
        // A plain key cannot be exported from the NWP's form.
        uint8_t out[65];
        EXPECT_NE(psa_export_key(id, out, sizeof(out), &length), PSA_SUCCESS);
        EXPECT_NE(psa_export_public_key(id, out, sizeof(out), &length), PSA_SUCCESS);

        // Engine failures come back as PSA errors.
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Ecdsa, SL_STATUS_FAIL);
        // Only the next engine call fails; its status comes back as a hardware failure.
        EXPECT_EQ(psa_sign_message(id, PSA_ALG_ECDSA(PSA_ALG_SHA_256), input, 32, signature, sizeof(signature),
                      &length),
            PSA_ERROR_HARDWARE_FAILURE);
        // With the NWP down, a sign is refused as a bad state, and the key can still be destroyed
        // afterwards.
        EXPECT_TRUE(mivo_hal_nwp_deinit());
        EXPECT_EQ(psa_sign_message(id, PSA_ALG_ECDSA(PSA_ALG_SHA_256), input, 32, signature, sizeof(signature),
                      &length),
            PSA_ERROR_BAD_STATE);
        EXPECT_EQ(psa_destroy_key(id), PSA_SUCCESS);
    }));
}

} // namespace
