// Mbed TLS as configured for the firmware: the hashes, key derivation and
// AES-CCM of the Matter crypto layer, P-256 arithmetic, PSA keys and the
// certificate-request writer with an opaque key, and the run-time hooks.
#include "deps_stubs.h"

#include <gtest/gtest.h>

#include <mbedtls/asn1.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/error.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
// This header lacks C++ linkage guards of its own.
extern "C" {
#include <mbedtls/psa_util.h>
}
#include <mbedtls/sha256.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The library must see our configuration, not its default one.
#if !defined(MBEDTLS_THREADING_ALT) || !defined(MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG) ||            \
    defined(MBEDTLS_SSL_TLS_C) || defined(MBEDTLS_FS_IO) || defined(MBEDTLS_HAVE_TIME)
#error "Mbed TLS is not built with targets/k37/config/mbedtls_config.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time; an odd trailing digit is dropped ("0b1" gives the single byte
// 0x0b), and a non-hex pair makes stoul throw, which fails the test.
Bytes hex(const std::string& text) {
    Bytes out;
    for(size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The terminating NUL is left out, so "abc" gives exactly three bytes.
Bytes text_bytes(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

// Byte i is first + i wrapped to 8 bits: range(0xf0, 10) runs f0 to f9, and range(0xfe, 3) gives
// fe ff 00.
Bytes range(uint8_t first, size_t count) {
    Bytes out(count);
    for(size_t i = 0; i < count; i++) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

std::string error_text(int code) {
    char text[128];
    // The buffer holds 128 characters, so a longer text for a code is cut short.
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

// ---------------------------------------------------------------------------
// Hashes and key derivation: published test vectors.

struct DigestCase {
    const char* name;
    // Each case captures its own inputs; out arrives already sized to the expected answer, and
    // that size is the output length the derivations are asked for.
    std::function<int(Bytes&)> run; // fills the output, returns Mbed TLS's result
    const char* expected;
};

class MbedtlsDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(MbedtlsDigest, MatchesKnownAnswer) {
    const Bytes expected = hex(GetParam().expected);
    // The output length comes from the expected hex: 84 digits give 42 bytes for HKDF, 128 give 64
    // for the one-round PBKDF2 case and 64 give 32 for the commissioning one.
    Bytes out(expected.size());
    // ASSERT stops here, so a failing call does not also report a mismatch against the zero-filled
    // buffer.
    ASSERT_EQ(GetParam().run(out), 0);
    EXPECT_EQ(out, expected);
}

// The HMAC, HKDF and PBKDF2 cases look up SHA-256 by type, and the lookup gives null when SHA-256
// is not in the build.
const mbedtls_md_info_t* sha256_info() {
    return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
}

// The last argument names each instance after its case, e.g.
// Vectors/MbedtlsDigest.MatchesKnownAnswer/Sha256, rather than after its index.
INSTANTIATE_TEST_SUITE_P(
    Vectors, MbedtlsDigest,
    ::testing::Values(
        DigestCase{"Sha256", [](Bytes& out) {
                       const Bytes in = text_bytes("abc");
                       // The final 0 selects SHA-256 rather than SHA-224.
                       return mbedtls_sha256(in.data(), in.size(), out.data(), 0);
                   },
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"HmacSha256", [](Bytes& out) {
                       const Bytes key = text_bytes("Jefe");
                       const Bytes msg = text_bytes("what do ya want for nothing?");
                       return mbedtls_md_hmac(sha256_info(), key.data(), key.size(), msg.data(),
                                              msg.size(), out.data());
                   },
                   "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        DigestCase{"Hkdf", [](Bytes& out) {
                       // Input key material is 22 bytes of 0x0b, the salt runs 00 to 0c (13 bytes)
                       // and the info runs f0 to f9 (10 bytes).
                       const Bytes ikm(22, 0x0b), salt = range(0x00, 13), info = range(0xf0, 10);
                       return mbedtls_hkdf(sha256_info(), salt.data(), salt.size(), ikm.data(),
                                           ikm.size(), info.data(), info.size(), out.data(),
                                           out.size());
                   },
                   "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        DigestCase{"Pbkdf2OneRound", [](Bytes& out) {
                       const Bytes pw = text_bytes("passwd"), salt = text_bytes("salt");
                       // A single iteration, with the output length taken from out as the
                       // framework sized it.
                       return mbedtls_pkcs5_pbkdf2_hmac_ext(MBEDTLS_MD_SHA256, pw.data(), pw.size(),
                                                            salt.data(), salt.size(), 1,
                                                            static_cast<uint32_t>(out.size()),
                                                            out.data());
                   },
                   "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                   "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        DigestCase{"Pbkdf2CommissioningShape", [](Bytes& out) {
                       // 16-byte salt and 1000 rounds, as the commissioning verifier uses.
                       const Bytes pw = text_bytes("password"), salt = range(0x00, 16);
                       return mbedtls_pkcs5_pbkdf2_hmac_ext(MBEDTLS_MD_SHA256, pw.data(), pw.size(),
                                                            salt.data(), salt.size(), 1000,
                                                            static_cast<uint32_t>(out.size()),
                                                            out.data());
                   },
                   "25eb86acc76e43018f18b9a8f90c2fed462d1c799e83d48ae3d7c69046a60b67"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MbedtlsSha256, ClonedContextContinuesTheStream) {
    const Bytes first = text_bytes("ab"), second = text_bytes("c");
    mbedtls_sha256_context stream, snapshot;
    mbedtls_sha256_init(&stream);
    mbedtls_sha256_init(&snapshot);
    ASSERT_EQ(mbedtls_sha256_starts(&stream, 0), 0);
    ASSERT_EQ(mbedtls_sha256_update(&stream, first.data(), first.size()), 0);
    // The snapshot gets its own copy of the state after "ab", so finishing it leaves the stream
    // free to go on to "c".
    mbedtls_sha256_clone(&snapshot, &stream);
    Bytes partial(32), whole(32), expected(32);
    ASSERT_EQ(mbedtls_sha256_finish(&snapshot, partial.data()), 0);
    ASSERT_EQ(mbedtls_sha256_update(&stream, second.data(), second.size()), 0);
    ASSERT_EQ(mbedtls_sha256_finish(&stream, whole.data()), 0);
    mbedtls_sha256_free(&stream);
    mbedtls_sha256_free(&snapshot);

    // The snapshot's digest is checked against SHA-256 of "ab" computed in one call.
    ASSERT_EQ(mbedtls_sha256(first.data(), first.size(), expected.data(), 0), 0);
    EXPECT_EQ(partial, expected);
    // The stream saw "ab" and then "c", so it must give the same digest as the one-shot "abc" case
    // above.
    EXPECT_EQ(whole, hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// ---------------------------------------------------------------------------
// AES-128-CCM

struct CcmCase {
    const char* name;
    Bytes nonce, aad, plaintext;
    // The hex must hold plaintext-size plus tag_length bytes, with the ciphertext first and the
    // tag after it.
    const char* expected; // ciphertext followed by the tag
    // Also the number of tag bytes written after the ciphertext and checked on decryption.
    size_t tag_length;
};

class MbedtlsCcm : public ::testing::TestWithParam<CcmCase> {};

TEST_P(MbedtlsCcm, EncryptsDecryptsAndRejectsAChangedTag) {
    const CcmCase& c = GetParam();
    // Every case uses the same key, bytes 40 to 4f.
    const Bytes key = range(0x40, 16);
    const Bytes expected = hex(c.expected);
    const size_t n = c.plaintext.size();

    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    ASSERT_EQ(mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);

    // The ciphertext goes into the first n bytes and the tag straight after it at sealed + n, so
    // the buffer has the same layout as the expected hex.
    Bytes sealed(n + c.tag_length);
    ASSERT_EQ(mbedtls_ccm_encrypt_and_tag(&ccm, n, c.nonce.data(), c.nonce.size(), c.aad.data(),
                                          c.aad.size(), c.plaintext.data(), sealed.data(),
                                          sealed.data() + n, c.tag_length),
              0);
    EXPECT_EQ(sealed, expected);

    Bytes opened(n);
    // Decryption reads the ciphertext and the tag from the same buffer that encryption filled.
    EXPECT_EQ(mbedtls_ccm_auth_decrypt(&ccm, n, c.nonce.data(), c.nonce.size(), c.aad.data(),
                                       c.aad.size(), sealed.data(), opened.data(), sealed.data() + n,
                                       c.tag_length),
              0);
    EXPECT_EQ(opened, c.plaintext);

    // Flips the low bit of the first tag byte and leaves the ciphertext alone, so the failure can
    // only come from the tag check.
    sealed[n] ^= 0x01;
    const int rc = mbedtls_ccm_auth_decrypt(&ccm, n, c.nonce.data(), c.nonce.size(), c.aad.data(),
                                            c.aad.size(), sealed.data(), opened.data(),
                                            sealed.data() + n, c.tag_length);
    EXPECT_EQ(rc, MBEDTLS_ERR_CCM_AUTH_FAILED);
    // Checks that the library's error text for this code names the CCM module.
    EXPECT_NE(error_text(rc).find("CCM"), std::string::npos) << error_text(rc);
    mbedtls_ccm_free(&ccm);
}

// ShortTag has a 7-byte nonce, 8 bytes of associated data and 4 of plaintext, so its expected
// output is 4 ciphertext bytes plus a 4-byte tag (16 hex digits); MessageShape expects 32 plus 16
// bytes (96 hex digits).
INSTANTIATE_TEST_SUITE_P(
    Vectors, MbedtlsCcm,
    ::testing::Values(
        // NIST SP 800-38C, example 1.
        CcmCase{"ShortTag", range(0x10, 7), range(0x00, 8), range(0x20, 4), "7162015b4dac255d", 4},
        // A 13-byte nonce and a 16-byte tag, the shape of a Matter message.
        CcmCase{"MessageShape", range(0x10, 13), range(0x00, 20), range(0x20, 32),
                "69915dad1e84c6376a68c2967e4dab615ae0fd1faec44cc484828529463ccf72"
                "9d9e752698ffeafaf6f45ec17cf91a1a",
                16}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// P-256 through the classic interface, drawing on PSA's random source.

TEST(MbedtlsEcc, EcdhAgreesAndEcdsaVerifies) {
    // A fixed seed makes both key pairs and the signature the same on every run; PSA must be
    // initialised before mbedtls_psa_get_random draws from it.
    test_rng_reset(7);
    ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);

    mbedtls_ecp_keypair alice, bob;
    mbedtls_ecp_keypair_init(&alice);
    mbedtls_ecp_keypair_init(&bob);
    // mbedtls_psa_get_random with MBEDTLS_PSA_RANDOM_STATE feeds the classic interface from PSA's
    // random source, which in this build is the external random hook.
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &alice, mbedtls_psa_get_random,
                                  MBEDTLS_PSA_RANDOM_STATE),
              0);
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &bob, mbedtls_psa_get_random,
                                  MBEDTLS_PSA_RANDOM_STATE),
              0);

    mbedtls_mpi z1, z2, r, s;
    // All four numbers are initialised together, before any call that could fail.
    for(auto* m : {&z1, &z2, &r, &s}) mbedtls_mpi_init(m);
    ASSERT_EQ(mbedtls_ecdh_compute_shared(&alice.MBEDTLS_PRIVATE(grp), &z1, &bob.MBEDTLS_PRIVATE(Q),
                                          &alice.MBEDTLS_PRIVATE(d), mbedtls_psa_get_random,
                                          MBEDTLS_PSA_RANDOM_STATE),
              0);
    ASSERT_EQ(mbedtls_ecdh_compute_shared(&bob.MBEDTLS_PRIVATE(grp), &z2, &alice.MBEDTLS_PRIVATE(Q),
                                          &bob.MBEDTLS_PRIVATE(d), mbedtls_psa_get_random,
                                          MBEDTLS_PSA_RANDOM_STATE),
              0);
    // Each side combined its own private scalar with the other's public point, so the two shared
    // secrets must be equal.
    EXPECT_EQ(mbedtls_mpi_cmp_mpi(&z1, &z2), 0);

    Bytes hash(32);
    const Bytes msg = text_bytes("sample");
    ASSERT_EQ(mbedtls_sha256(msg.data(), msg.size(), hash.data(), 0), 0);
    ASSERT_EQ(mbedtls_ecdsa_sign(&alice.MBEDTLS_PRIVATE(grp), &r, &s, &alice.MBEDTLS_PRIVATE(d),
                                 hash.data(), hash.size(), mbedtls_psa_get_random,
                                 MBEDTLS_PSA_RANDOM_STATE),
              0);
    EXPECT_EQ(mbedtls_ecdsa_verify(&alice.MBEDTLS_PRIVATE(grp), hash.data(), hash.size(),
                                   &alice.MBEDTLS_PRIVATE(Q), &r, &s),
              0);
    // Flipping the top bit of the first hash byte must produce the specific verification failure,
    // not a parameter error.
    hash[0] ^= 0x80;
    EXPECT_EQ(mbedtls_ecdsa_verify(&alice.MBEDTLS_PRIVATE(grp), hash.data(), hash.size(),
                                   &alice.MBEDTLS_PRIVATE(Q), &r, &s),
              MBEDTLS_ERR_ECP_VERIFY_FAILED);

    for(auto* m : {&z1, &z2, &r, &s}) mbedtls_mpi_free(m);
    mbedtls_ecp_keypair_free(&alice);
    mbedtls_ecp_keypair_free(&bob);
}

// ---------------------------------------------------------------------------
// PSA keys as the key store uses them.

static_assert(PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1) == 0x7112);
// The encoded key type, algorithm and usage values are fixed at compile time, so a change in the
// library's definitions stops the build.
static_assert(PSA_ALG_ECDSA(PSA_ALG_SHA_256) == 0x06000609);
static_assert((PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE) == 0x0C00);

psa_key_attributes_t ecdsa_attributes(size_t bits, psa_key_usage_t usage) {
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    // Must match the key size being imported, 256 or 224 in these tests.
    psa_set_key_bits(&attributes, bits);
    // Widens the usage by the flags the library treats as implied by those given, before they are
    // stored in the attributes.
    psa_extend_key_usage_flags(&usage);
    psa_set_key_usage_flags(&attributes, usage);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    return attributes;
}

struct PsaKeyCase {
    const char* name;
    size_t bits;
    const char* private_key;
    // A leading 04, then X and Y of bits/8 bytes each: 65 bytes for P-256 and 57 for P-224.
    const char* public_key; // uncompressed point
};

class PsaEcdsa : public ::testing::TestWithParam<PsaKeyCase> {};

TEST_P(PsaEcdsa, ImportExportSignVerify) {
    const PsaKeyCase& c = GetParam();
    test_rng_reset(11);
    ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);

    const psa_key_attributes_t attributes =
        ecdsa_attributes(c.bits, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
    const Bytes priv = hex(c.private_key);
    psa_key_id_t key = 0;
    ASSERT_EQ(psa_import_key(&attributes, priv.data(), priv.size(), &key), PSA_SUCCESS);

    const Bytes expected_public = hex(c.public_key);
    // 65 bytes fits the largest point here, and the resize below trims it to 57 for P-224.
    Bytes pub(65);
    size_t pub_length = 0;
    ASSERT_EQ(psa_export_public_key(key, pub.data(), pub.size(), &pub_length), PSA_SUCCESS);
    pub.resize(pub_length);
    EXPECT_EQ(pub, expected_public);

    const Bytes msg = range(0x30, 32);
    // PSA returns r and s side by side, so the length must be 2 × 32 = 64 for P-256 and 2 × 28 =
    // 56 for P-224, both within the 72 bytes given.
    Bytes sig(72);
    size_t sig_length = 0;
    ASSERT_EQ(psa_sign_message(key, PSA_ALG_ECDSA(PSA_ALG_SHA_256), msg.data(), msg.size(),
                               sig.data(), sig.size(), &sig_length),
              PSA_SUCCESS);
    EXPECT_EQ(sig_length, 2 * PSA_BITS_TO_BYTES(c.bits));
    EXPECT_EQ(psa_verify_message(key, PSA_ALG_ECDSA(PSA_ALG_SHA_256), msg.data(), msg.size(),
                                 sig.data(), sig_length),
              PSA_SUCCESS);

    Bytes changed = msg;
    // Changing one message byte changes the hash, so the signature that verified above must now be
    // rejected.
    changed[5] ^= 0x01;
    EXPECT_EQ(psa_verify_message(key, PSA_ALG_ECDSA(PSA_ALG_SHA_256), changed.data(),
                                 changed.size(), sig.data(), sig_length),
              PSA_ERROR_INVALID_SIGNATURE);
    EXPECT_EQ(psa_destroy_key(key), PSA_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Curves, PsaEcdsa,
    ::testing::Values(
        PsaKeyCase{"P256", 256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
                   "04"
                   "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                   "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299"},
        PsaKeyCase{"P224", 224, "f220266e1105bfe3083e03ec7a3a654651f45e37167e88600bf257c1",
                   "04"
                   "00cf08da5ad719e42707fa431292dea11244d64fc51610d94b130d6c"
                   "eeab6f3debe455e3dbf85416f7030cbd94f34f2d6f232c69f3c1385a"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Certificate request signed through PSA by an opaque key (no random source
// given to the writer).

class MbedtlsCsr : public ::testing::TestWithParam<const char*> {};

TEST_P(MbedtlsCsr, OpaqueKeySignsAVerifiableRequest) {
    test_rng_reset(13);
    ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
    // The writer is given no random source and signs through the opaque key, so the key carries
    // the hash usages as well as the message ones.
    const psa_key_attributes_t attributes =
        ecdsa_attributes(256, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE |
                                  PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH);
    const Bytes priv = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    psa_key_id_t key = 0;
    ASSERT_EQ(psa_import_key(&attributes, priv.data(), priv.size(), &key), PSA_SUCCESS);

    mbedtls_x509write_csr csr;
    mbedtls_pk_context pk;
    mbedtls_x509write_csr_init(&csr);
    mbedtls_pk_init(&pk);
    ASSERT_EQ(mbedtls_x509write_csr_set_subject_name(&csr, GetParam()), 0);
    mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
    // pk refers to the PSA key by its id; pk is freed before the key is destroyed.
    ASSERT_EQ(mbedtls_pk_setup_opaque(&pk, key), 0);
    mbedtls_x509write_csr_set_key(&csr, &pk);

    Bytes buf(2048);
    // Returns the length written, or a negative error code that the message below turns into text.
    const int length = mbedtls_x509write_csr_der(&csr, buf.data(), buf.size(), nullptr, nullptr);
    ASSERT_GT(length, 0) << error_text(length);
    // The DER sits at the end of the buffer, so the last length bytes are copied out.
    const Bytes der(buf.end() - length, buf.end()); // written at the end of the buffer

    Bytes pem(2048);
    // The PEM form must succeed, and its text must start with the request header; rfind at
    // position 0 checks only that prefix.
    ASSERT_EQ(mbedtls_x509write_csr_pem(&csr, pem.data(), pem.size(), nullptr, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pem.data())).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);

    // SEQUENCE { info, algorithm, BIT STRING signature }: the signature must
    // verify over the info with the key's public half.
    unsigned char* p = const_cast<unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    size_t len = 0;
    ASSERT_EQ(mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), 0);
    // The outer SEQUENCE must cover the whole DER, with nothing left after it.
    ASSERT_EQ(p + len, end);
    // info points at the tag of the request info, so info_length covers its tag and length bytes
    // as well as its contents, which are exactly the bytes that were signed.
    const unsigned char* info = p;
    ASSERT_EQ(mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), 0);
    p += len;
    const size_t info_length = static_cast<size_t>(p - info);
    // Skips the signature algorithm identifier.
    ASSERT_EQ(mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), 0);
    p += len;
    // Requires a bit string with no unused bits and leaves p at the signature bytes and len at
    // their count.
    ASSERT_EQ(mbedtls_asn1_get_bitstring_null(&p, end, &len), 0);

    Bytes hash(32);
    ASSERT_EQ(mbedtls_sha256(info, info_length, hash.data(), 0), 0);
    // The bit string holds the ECDSA signature, and it must verify against a fresh SHA-256 of the
    // request info.
    EXPECT_EQ(mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash.data(), hash.size(), p, len), 0);

    mbedtls_pk_free(&pk);
    mbedtls_x509write_csr_free(&csr);
    EXPECT_EQ(psa_destroy_key(key), PSA_SUCCESS);
}

// One subject is a single CN with spaces, '#' and ':' in its value; the other has three
// comma-separated attributes.
INSTANTIATE_TEST_SUITE_P(Subjects, MbedtlsCsr,
                         ::testing::Values("CN=Matter Light #1 Mvid:FFF1 Mpid:8001",
                                           "CN=Default Subject, O=Default Org, C=Default Country"));

// ---------------------------------------------------------------------------
// Run-time hooks: allocation and locking go where the firmware points them.

TEST(MbedtlsHooks, AllocationAndLockingUseInstalledHooks) {
    test_rng_reset(17);
    // Taken before psa_crypto_init, so whatever initialisation allocates and locks falls between
    // the two snapshots.
    const MbedtlsHookCounters before = mbedtls_hook_counters();
    ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
    const psa_key_attributes_t attributes = ecdsa_attributes(256, PSA_KEY_USAGE_SIGN_MESSAGE);
    const Bytes priv = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    psa_key_id_t key = 0;
    ASSERT_EQ(psa_import_key(&attributes, priv.data(), priv.size(), &key), PSA_SUCCESS);
    Bytes sig(64);
    size_t sig_length = 0;
    const Bytes msg = text_bytes("abc");
    ASSERT_EQ(psa_sign_message(key, PSA_ALG_ECDSA(PSA_ALG_SHA_256), msg.data(), msg.size(),
                               sig.data(), sig.size(), &sig_length),
              PSA_SUCCESS);
    ASSERT_EQ(psa_destroy_key(key), PSA_SUCCESS);
    // PSA is released before the second snapshot, so whatever it held has been returned to the
    // hook by the time outstanding is compared.
    mbedtls_psa_crypto_free();

    const MbedtlsHookCounters after = mbedtls_hook_counters();
    // Only growth is checked, not exact counts, because the number of allocations and locks
    // depends on the library's internals.
    EXPECT_GT(after.allocations, before.allocations);
    EXPECT_GT(after.locks, before.locks);
    EXPECT_EQ(after.outstanding, before.outstanding); // all returned
}

} // namespace
