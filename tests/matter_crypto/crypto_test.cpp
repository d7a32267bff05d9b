// The crypto layer's argument checks, one table per class, and the
// published vectors.

#include "crypto_support.h"
#include "fw_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace chip::Crypto;
using crypto_test::ascii;
using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::in_firmware;
using crypto_test::to_hex;

// One argument-check case: a label for failure messages, the call to make, and the error it must
// return.
struct Check {
    const char* name;
    std::function<CHIP_ERROR()> call;
    CHIP_ERROR expected;
};

// All checks run in order within one firmware boot, so a check may rely on state left by an
// earlier one.
void expect_checks(const std::vector<Check>& checks) {
    in_firmware([&] {
        for(const Check& c : checks) EXPECT_EQ(c.call(), c.expected) << c.name;
    });
}

TEST(CryptoChecks, HashesAndMacs) {
    // These buffers are static so the checks reach them during the firmware run. Only the first
    // byte of key, msg and salt is set and the rest are zero. salt has 33 bytes so the "salt 33"
    // case stays in bounds.
    static uint8_t key[32] = {1}, msg[64] = {2}, out[64], salt[33] = {3};
    HMAC_sha hmac;
    HKDF_sha hkdf;
    PBKDF2_sha256 pbkdf2;
    Hmac128KeyHandle handle;
    // Pins down the argument rules. HMAC needs a non-null, non-empty key and message and exactly
    // 32 output bytes. HKDF accepts a null salt only with length 0 and refuses empty secret, info
    // or output. pbkdf2 takes salts of 16 to 32 bytes and refuses an empty password or a zero key
    // length.
    expect_checks({
        {"hmac ok", [&] { return hmac.HMAC_SHA256(key, 32, msg, 8, out, 32); }, CHIP_NO_ERROR},
        {"hmac no key", [&] { return hmac.HMAC_SHA256(nullptr, 32, msg, 8, out, 32); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac empty key", [&] { return hmac.HMAC_SHA256(key, 0, msg, 8, out, 32); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac no message", [&] { return hmac.HMAC_SHA256(key, 32, nullptr, 8, out, 32); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac empty message", [&] { return hmac.HMAC_SHA256(key, 32, msg, 0, out, 32); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac no output", [&] { return hmac.HMAC_SHA256(key, 32, msg, 8, nullptr, 32); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac 31-byte output", [&] { return hmac.HMAC_SHA256(key, 32, msg, 8, out, 31); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hmac handle", [&] { return hmac.HMAC_SHA256(handle, msg, 8, out, 32); }, CHIP_NO_ERROR},
        {"hkdf ok", [&] { return hkdf.HKDF_SHA256(key, 32, salt, 16, msg, 4, out, 42); }, CHIP_NO_ERROR},
        {"hkdf no salt", [&] { return hkdf.HKDF_SHA256(key, 32, nullptr, 0, msg, 4, out, 42); }, CHIP_NO_ERROR},
        {"hkdf salt missing", [&] { return hkdf.HKDF_SHA256(key, 32, nullptr, 4, msg, 4, out, 42); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hkdf empty secret", [&] { return hkdf.HKDF_SHA256(key, 0, salt, 4, msg, 4, out, 42); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hkdf empty info", [&] { return hkdf.HKDF_SHA256(key, 32, salt, 4, msg, 0, out, 42); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hkdf no info", [&] { return hkdf.HKDF_SHA256(key, 32, salt, 4, nullptr, 4, out, 42); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hkdf no output", [&] { return hkdf.HKDF_SHA256(key, 32, salt, 4, msg, 4, nullptr, 42); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"hkdf empty output", [&] { return hkdf.HKDF_SHA256(key, 32, salt, 4, msg, 4, out, 0); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 ok 16", [&] { return pbkdf2.pbkdf2_sha256(msg, 8, salt, 16, 10, 32, out); }, CHIP_NO_ERROR},
        {"pbkdf2 ok 32", [&] { return pbkdf2.pbkdf2_sha256(msg, 8, salt, 32, 10, 32, out); }, CHIP_NO_ERROR},
        {"pbkdf2 salt 15", [&] { return pbkdf2.pbkdf2_sha256(msg, 8, salt, 15, 10, 32, out); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 salt 33", [&] { return pbkdf2.pbkdf2_sha256(msg, 8, salt, 33, 10, 32, out); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 no salt", [&] { return pbkdf2.pbkdf2_sha256(msg, 8, nullptr, 16, 10, 32, out); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 no password", [&] { return pbkdf2.pbkdf2_sha256(nullptr, 8, salt, 16, 10, 32, out); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 empty password", [&] { return pbkdf2.pbkdf2_sha256(msg, 0, salt, 16, 10, 32, out); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 key length 0", [&] { return pbkdf2.pbkdf2_sha256(msg, 8, salt, 16, 10, 0, out); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pbkdf2 no output", [&] { return pbkdf2.pbkdf2_sha256(msg, 8, salt, 16, 10, 32, nullptr); }, CHIP_ERROR_INVALID_ARGUMENT},
    });
}

TEST(CryptoChecks, AesCcm) {
    // These buffers are zero-filled. The nonce is 13 bytes, the length every passing case uses.
    static uint8_t data[32], out[32], aad[8], nonce[13], tag[16];
    Aes128KeyHandle key;
    // The wrappers fix the key, so each case lists only the arguments under test, in the
    // AES_CCM_encrypt and AES_CCM_decrypt order.
    auto enc = [&](const uint8_t* p, size_t len, const uint8_t* a, size_t alen, const uint8_t* n, size_t nlen, uint8_t* c,
                   uint8_t* t, size_t tlen) { return AES_CCM_encrypt(p, len, a, alen, key, n, nlen, c, t, tlen); };
    auto dec = [&](const uint8_t* c, size_t len, const uint8_t* a, size_t alen, const uint8_t* t, size_t tlen,
                   const uint8_t* n, size_t nlen, uint8_t* p) { return AES_CCM_decrypt(c, len, a, alen, t, tlen, key, n, nlen, p); };
    std::vector<Check> checks;
    // Tag lengths 8, 12 and 16 must pass. [=] copies tlen into each lambda; a reference to the
    // loop variable would dangle once the loop ends.
    for(size_t tlen : {8u, 12u, 16u}) {
        checks.push_back({"tag ok", [=] { return enc(data, 32, aad, 8, nonce, 13, out, tag, tlen); }, CHIP_NO_ERROR});
    }
    // Null pointers pass only with a zero length (empty plaintext, no AAD). Tag lengths 10 and 4
    // are refused. A 14-byte nonce gets past the argument checks and fails as CHIP_ERROR_INTERNAL.
    // The decrypt cases reuse out and tag from the encryptions above.
    checks.insert(checks.end(), {
        {"empty plaintext", [&] { return enc(nullptr, 0, aad, 8, nonce, 13, nullptr, tag, 16); }, CHIP_NO_ERROR},
        {"no aad", [&] { return enc(data, 32, nullptr, 0, nonce, 13, out, tag, 16); }, CHIP_NO_ERROR},
        {"tag 10", [&] { return enc(data, 32, aad, 8, nonce, 13, out, tag, 10); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"tag 4", [&] { return enc(data, 32, aad, 8, nonce, 13, out, tag, 4); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"no tag", [&] { return enc(data, 32, aad, 8, nonce, 13, out, nullptr, 16); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"no plaintext", [&] { return enc(nullptr, 32, aad, 8, nonce, 13, out, tag, 16); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"no ciphertext", [&] { return enc(data, 32, aad, 8, nonce, 13, nullptr, tag, 16); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"no nonce", [&] { return enc(data, 32, aad, 8, nullptr, 13, out, tag, 16); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"empty nonce", [&] { return enc(data, 32, aad, 8, nonce, 0, out, tag, 16); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"aad missing", [&] { return enc(data, 32, nullptr, 8, nonce, 13, out, tag, 16); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"nonce 14", [&] { return enc(data, 32, aad, 8, nonce, 14, out, tag, 16); }, CHIP_ERROR_INTERNAL},
        {"decrypt tag 10", [&] { return dec(out, 32, aad, 8, tag, 10, nonce, 13, data); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"decrypt no nonce", [&] { return dec(out, 32, aad, 8, tag, 16, nullptr, 13, data); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"decrypt no plaintext", [&] { return dec(out, 32, aad, 8, tag, 16, nonce, 13, nullptr); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"decrypt aad missing", [&] { return dec(out, 32, nullptr, 8, tag, 16, nonce, 13, data); }, CHIP_ERROR_INVALID_ARGUMENT},
    });
    expect_checks(checks);
}

TEST(CryptoChecks, KeyPairAndPublicKey) {
    static uint8_t msg[8] = {1};
    // Statics let the captureless lambdas reach these objects. never is never initialised, and
    // pair is initialised in its own boot before the checks run.
    static P256Keypair never;
    static P256Keypair pair;
    static P256ECDSASignature sig;
    static P256ECDHDerivedSecret secret;
    static P256PublicKey off_curve;
    in_firmware([] { ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR); });
    // Order matters here. "sign" fills sig for the verify cases that follow, and "verify off-curve
    // key" leaves off_curve set for the ECDH case after it.
    expect_checks({
        {"sign uninitialised", [] { return never.ECDSA_sign_msg(msg, 8, sig); }, CHIP_ERROR_UNINITIALIZED},
        {"ecdh uninitialised", [] { return never.ECDH_derive_secret(pair.Pubkey(), secret); }, CHIP_ERROR_UNINITIALIZED},
        {"sign no message", [] { return pair.ECDSA_sign_msg(nullptr, 8, sig); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"sign empty message", [] { return pair.ECDSA_sign_msg(msg, 0, sig); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"sign", [] { return pair.ECDSA_sign_msg(msg, 8, sig); }, CHIP_NO_ERROR},
        {"verify", [] { return pair.Pubkey().ECDSA_validate_msg_signature(msg, 8, sig); }, CHIP_NO_ERROR},
        {"verify no message", [] { return pair.Pubkey().ECDSA_validate_msg_signature(nullptr, 8, sig); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"verify empty message", [] { return pair.Pubkey().ECDSA_validate_msg_signature(msg, 0, sig); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"verify changed message", [] { return pair.Pubkey().ECDSA_validate_msg_signature(msg, 7, sig); }, CHIP_ERROR_INVALID_SIGNATURE},
        {"hash 31", [] { return pair.Pubkey().ECDSA_validate_hash_signature(msg, 31, sig); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"no hash", [] { return pair.Pubkey().ECDSA_validate_hash_signature(nullptr, 32, sig); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"signature 63", [] {
             // A copy of the valid signature with its length cut to 63 is refused as an argument
             // error, not treated as a bad signature.
             P256ECDSASignature shorter = sig;
             shorter.SetLength(63);
             return pair.Pubkey().ECDSA_validate_msg_signature(msg, 8, shorter);
         }, CHIP_ERROR_INVALID_ARGUMENT},
        {"verify off-curve key", [] {
             // Flipping the low bit of the last coordinate byte makes the off-curve key that this
             // case and the next use. Verification reports it as an invalid signature, while ECDH
             // reports CHIP_ERROR_INTERNAL.
             off_curve = pair.Pubkey();
             off_curve.bytes[64] ^= 1;
             return off_curve.ECDSA_validate_msg_signature(msg, 8, sig);
         }, CHIP_ERROR_INVALID_SIGNATURE},
        {"ecdh off-curve key", [] { return pair.ECDH_derive_secret(off_curve, secret); }, CHIP_ERROR_INTERNAL},
        {"ecdh fresh secret", [] {
             // Derives into a fresh secret object, using the pair's own public key as the peer.
             P256ECDHDerivedSecret s;
             return pair.ECDH_derive_secret(pair.Pubkey(), s);
         }, CHIP_NO_ERROR},
        {"serialize wrong length", [] {
             // Serialize into a buffer marked as 96 bytes fails with CHIP_ERROR_INTERNAL. A full
             // serialization is 97 bytes: the 65-byte public key, then the 32-byte private key.
             P256SerializedKeypair out;
             out.SetLength(96);
             return pair.Serialize(out);
         }, CHIP_ERROR_INTERNAL},
        {"deserialize 96 bytes", [] {
             P256SerializedKeypair in;
             in.SetLength(96);
             P256Keypair other;
             const auto err = other.Deserialize(in);
             // A refused Deserialize must also leave other uninitialised. If it did not, the case
             // returns INTERNAL and fails.
             return other.IsInitialized() ? CHIP_ERROR_INTERNAL : err;
         }, CHIP_ERROR_INVALID_ARGUMENT},
        {"deserialize zero private key", [] {
             P256SerializedKeypair in;
             pair.Serialize(in);
             // Bytes 65..96 hold the private key. Zeroing them after a good Serialize leaves the
             // zero key as the only thing wrong.
             memset(in.Bytes() + 65, 0, 32);
             P256Keypair other;
             return other.Deserialize(in);
         }, CHIP_ERROR_INVALID_ARGUMENT},
        {"deserialize private key n", [] {
             P256SerializedKeypair in;
             pair.Serialize(in);
             // The same private-key slot, set to the value named n, is refused as well.
             const Bytes n = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
             memcpy(in.Bytes() + 65, n.data(), 32);
             P256Keypair other;
             return other.Deserialize(in);
         }, CHIP_ERROR_INVALID_ARGUMENT},
    });
}

TEST(CryptoChecks, HashStreamAndSpakeGroup) {
    static Hash_SHA256_stream stream;
    static Spake2p_P256_SHA256_HKDF_HMAC spake;
    static uint8_t buf[100], fe[32], point[65];
    // Runs in order: Begin comes before the stream checks and Init before the spake ones. Finish
    // and GetDigest each refuse a 31-byte span, and MacVerify refuses a 31-byte MAC. A 32-byte MAC
    // that does not match fails as CHIP_ERROR_INTERNAL.
    expect_checks({
        {"begin", [] { return stream.Begin(); }, CHIP_NO_ERROR},
        {"finish 31", [] {
             chip::MutableByteSpan s(buf, 31);
             return stream.Finish(s);
         }, CHIP_ERROR_BUFFER_TOO_SMALL},
        {"digest 31", [] {
             chip::MutableByteSpan s(buf, 31);
             return stream.GetDigest(s);
         }, CHIP_ERROR_BUFFER_TOO_SMALL},
        {"init", [] { return spake.Init(nullptr, 0); }, CHIP_NO_ERROR},
        {"mac 31", [] {
             chip::MutableByteSpan s(buf, 31);
             // A 31-byte output span cannot hold the 32-byte MAC.
             return spake.Mac(buf, 16, buf, 16, s);
         }, CHIP_ERROR_BUFFER_TOO_SMALL},
        {"mac verify 31", [] { return spake.MacVerify(buf, 16, buf, 31, buf, 16); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"mac verify wrong", [] { return spake.MacVerify(buf, 16, buf, 32, buf + 40, 16); }, CHIP_ERROR_INTERNAL},
        {"feload 65", [] { return spake.FELoad(buf, 65, fe); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"feload 64", [] { return spake.FELoad(buf, 64, fe); }, CHIP_NO_ERROR},
        {"pointload 64", [] { return spake.PointLoad(buf, 64, point); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"pointwrite 64", [] { return spake.PointWrite(point, buf, 64); }, CHIP_ERROR_INVALID_ARGUMENT},
        {"off-curve point", [] {
             // Builds a point with the 0x04 prefix, an x of zero and a y of one, which
             // PointIsValid reports as CHIP_ERROR_INTERNAL. The point stays in the static as the
             // input of the PointMul case that follows.
             memset(point, 0, sizeof(point));
             point[0] = 4;
             point[64] = 1;
             return spake.PointIsValid(point);
         }, CHIP_ERROR_INTERNAL},
        {"product with an off-curve point", [] { return spake.PointMul(buf, point, fe); }, CHIP_ERROR_INTERNAL},
        {"L buffer 64", [] {
             // L is written as 65 bytes, so a capacity of 64 is refused before any computation.
             size_t len = 64;
             return spake.ComputeL(buf, &len, fe, 32);
         }, CHIP_ERROR_INVALID_ARGUMENT},
        {"L of zero", [] {
             size_t len = 65;
             // A zero scalar fails inside the computation as CHIP_ERROR_INTERNAL, not as an
             // argument error.
             memset(fe, 0, sizeof(fe));
             return spake.ComputeL(buf, &len, fe, 32);
         }, CHIP_ERROR_INTERNAL},
    });
}

// ---------------------------------------------------------------------------
// Vectors

TEST(CryptoVectors, HmacHkdfPbkdf2) {
    in_firmware([] {
        HMAC_sha hmac;
        uint8_t out[64];
        // RFC 4231 cases 1 and 2.
        const Bytes key1(20, 0x0b);
        const Bytes msg1 = ascii("Hi There");
        ASSERT_EQ(hmac.HMAC_SHA256(key1.data(), key1.size(), msg1.data(), msg1.size(), out, 32), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(out, 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
        const Bytes key2 = ascii("Jefe");
        const Bytes msg2 = ascii("what do ya want for nothing?");
        ASSERT_EQ(hmac.HMAC_SHA256(key2.data(), key2.size(), msg2.data(), msg2.size(), out, 32), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

        // RFC 5869 case 1; case 3 has an empty info.
        HKDF_sha hkdf;
        const Bytes ikm(22, 0x0b);
        const Bytes salt = hex("000102030405060708090a0b0c");
        const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
        ASSERT_EQ(hkdf.HKDF_SHA256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), out, 42),
            CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(out, 42),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
        // This layer refuses empty info, so the test asserts the rejection instead of comparing
        // output for that case.
        EXPECT_EQ(hkdf.HKDF_SHA256(ikm.data(), ikm.size(), nullptr, 0, info.data(), 0, out, 42), CHIP_ERROR_INVALID_ARGUMENT);

        PBKDF2_sha256 pbkdf2;
        const Bytes password = ascii("password");
        Bytes salt32(32);
        for(size_t i = 0; i < 32; i++) salt32[i] = static_cast<uint8_t>(i);
        // Uses a 32-byte salt counting up from 0, 1000 iterations and a 32-byte key. Only the
        // first four and last two bytes of the result are compared.
        ASSERT_EQ(pbkdf2.pbkdf2_sha256(password.data(), password.size(), salt32.data(), 32, 1000, 32, out), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(out, 32).substr(0, 8), "cee31d9e");
        EXPECT_EQ(to_hex(out, 32).substr(60), "5664");
    });
}

TEST(CryptoVectors, AesCcm) {
    in_firmware([] {
        Aes128KeyHandle key;
        // RFC 3610 packet vector 1.
        const Bytes k1 = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
        memcpy(key.AsMutable().bytes, k1.data(), 16);
        const Bytes nonce1 = hex("00000003020100a0a1a2a3a4a5");
        const Bytes packet = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
        uint8_t ct[64], tag[16], pt[64];
        // The first 8 packet bytes are the AAD and the remaining 23 are encrypted, with an 8-byte
        // tag.
        ASSERT_EQ(AES_CCM_encrypt(packet.data() + 8, 23, packet.data(), 8, key, nonce1.data(), 13, ct, tag, 8), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(ct, 23), "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384");
        EXPECT_EQ(to_hex(tag, 8), "17e8d12cfdf926e0");

        // Shaped like a Matter message: 13-byte nonce, header as AAD, 16-byte tag.
        const Bytes k2 = hex("000102030405060708090a0b0c0d0e0f");
        memcpy(key.AsMutable().bytes, k2.data(), 16);
        const Bytes nonce2 = hex("101112131415161718191a1b1c");
        const Bytes aad = ascii("hdr");
        const Bytes msg = ascii("matter on/off");
        ASSERT_EQ(AES_CCM_encrypt(msg.data(), msg.size(), aad.data(), aad.size(), key, nonce2.data(), 13, ct, tag, 16),
            CHIP_NO_ERROR);
        // The ciphertext and tag are joined in travel order. Only the first eight and last five
        // hex digits are compared.
        const std::string sealed = to_hex(ct, msg.size()) + to_hex(tag, 16);
        EXPECT_EQ(sealed.substr(0, 8), "11800435");
        EXPECT_EQ(sealed.substr(sealed.size() - 5), "82425");
        ASSERT_EQ(AES_CCM_decrypt(ct, msg.size(), aad.data(), aad.size(), tag, 16, key, nonce2.data(), 13, pt), CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(pt, pt + msg.size()), msg);
        // One flipped tag bit makes AES_CCM_decrypt return CHIP_ERROR_INTERNAL. The check after
        // the run expects the library's CCM failure text in the log.
        tag[3] ^= 0x10;
        EXPECT_EQ(AES_CCM_decrypt(ct, msg.size(), aad.data(), aad.size(), tag, 16, key, nonce2.data(), 13, pt),
            CHIP_ERROR_INTERNAL);
    });
    EXPECT_NE(crypto_test::firmware_log().find("mbedTLS error: CCM - Authenticated decryption failed"), std::string::npos)
        << crypto_test::firmware_log();
}

// What arrives from outside is opened the same way; a wrong tag is refused
// without a log line (the messaging layer counts what it drops).
TEST(CryptoVectors, AesCcmOfUntrustedInputLogsNoFailedTag) {
    in_firmware([] {
        Aes128KeyHandle key;
        memcpy(key.AsMutable().bytes, hex("000102030405060708090a0b0c0d0e0f").data(), 16);
        const Bytes nonce = hex("101112131415161718191a1b1c");
        const Bytes aad = ascii("hdr");
        const Bytes msg = ascii("matter on/off");
        uint8_t ct[64], tag[16], pt[64];
        ASSERT_EQ(AES_CCM_encrypt(msg.data(), msg.size(), aad.data(), aad.size(), key, nonce.data(), 13, ct, tag, 16),
            CHIP_NO_ERROR);
        // Uses the same key, nonce and message as the test above, opened with the untrusted
        // variant.
        ASSERT_EQ(AES_CCM_decrypt_untrusted(ct, msg.size(), aad.data(), aad.size(), tag, 16, key, nonce.data(), 13, pt),
            CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(pt, pt + msg.size()), msg);
        tag[0] ^= 0x01;
        EXPECT_EQ(AES_CCM_decrypt_untrusted(ct, msg.size(), aad.data(), aad.size(), tag, 16, key, nonce.data(), 13, pt),
            CHIP_ERROR_INTERNAL);
        // The tag-length rule still holds on this path: 10 bytes is refused as an argument error.
        EXPECT_EQ(AES_CCM_decrypt_untrusted(ct, msg.size(), aad.data(), aad.size(), tag, 10, key, nonce.data(), 13, pt),
            CHIP_ERROR_INVALID_ARGUMENT);
    });
    // No "mbedTLS error" text may appear anywhere in this run's log, including from the failed tag
    // above.
    EXPECT_EQ(crypto_test::firmware_log().find("mbedTLS error"), std::string::npos) << crypto_test::firmware_log();
}

TEST(CryptoVectors, HashStreamDigestGoesOn) {
    in_firmware([] {
        Hash_SHA256_stream stream;
        uint8_t digest[40];
        ASSERT_EQ(stream.Begin(), CHIP_NO_ERROR);
        ASSERT_EQ(stream.AddData(chip::ByteSpan(reinterpret_cast<const uint8_t*>("ab"), 2)), CHIP_NO_ERROR);
        // The span covers all 40 bytes. GetDigest shrinks it to 32 and leaves the stream open for
        // more data.
        chip::MutableByteSpan partial(digest);
        ASSERT_EQ(stream.GetDigest(partial), CHIP_NO_ERROR);
        EXPECT_EQ(partial.size(), 32u);
        EXPECT_EQ(to_hex(digest, 32), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
        // After "c" is added, Finish gives the digest of all three bytes, showing the earlier
        // GetDigest left the running state intact. Only the first four bytes are compared.
        ASSERT_EQ(stream.AddData(chip::ByteSpan(reinterpret_cast<const uint8_t*>("c"), 1)), CHIP_NO_ERROR);
        chip::MutableByteSpan all(digest);
        ASSERT_EQ(stream.Finish(all), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(digest, 4), "ba7816bf");
    });
}

TEST(CryptoVectors, Rfc6979KeyAndSignature) {
    std::ifstream f(std::string(VECTORS_DIR) + "/rfc6979_ecdsa.txt");
    std::string line, x, ux, uy, r, s;
    bool in_key = false, in_sig = false;
    while(std::getline(f, line)) {
        // Each flag turns on at its section heading and off after that section's last wanted value
        // (Uy or s). This stops later sections' x, Ux, r or s lines from overwriting the P-256
        // values.
        if(line.find("A.2.5, curve NIST P-256, key pair") != std::string::npos) in_key = true;
        if(line.find("A.2.5, P-256, SHA-256, message \"sample\"") != std::string::npos) in_sig = true;
        // Returns the text after "name = " only when the line starts with it, else an empty
        // string. "x = 1A2B" with name "x" gives "1A2B", while a "Ux = ..." line does not match
        // "x".
        auto value = [&](const char* name) { return line.rfind(std::string(name) + " = ", 0) == 0 ? line.substr(strlen(name) + 3) : ""; };
        if(in_key && !value("x").empty()) x = value("x");
        if(in_key && !value("Ux").empty()) ux = value("Ux");
        if(in_key && !value("Uy").empty()) {
            uy = value("Uy");
            in_key = false;
        }
        if(in_sig && !value("r").empty()) r = value("r");
        if(in_sig && !value("s").empty()) {
            s = value("s");
            in_sig = false;
        }
    }
    ASSERT_FALSE(x.empty() || uy.empty() || s.empty());
    in_firmware([&] {
        // The key's public half, through a fresh pair's scalar product.
        Spake2p_P256_SHA256_HKDF_HMAC spake;
        ASSERT_EQ(spake.Init(nullptr, 0), CHIP_NO_ERROR);
        uint8_t pub[65];
        size_t len = sizeof(pub);
        const Bytes priv = hex(x);
        // ComputeL multiplies the generator by the private scalar, giving the public point in
        // 65-byte uncompressed form.
        ASSERT_EQ(spake.ComputeL(pub, &len, priv.data(), priv.size()), CHIP_NO_ERROR) << fw_test::log_text();
        // Passing the values through hex and back lowercases the file's digits, so they compare
        // with to_hex output.
        EXPECT_EQ(to_hex(pub, 65), "04" + crypto_test::to_hex(hex(ux)) + to_hex(hex(uy))) << fw_test::log_text();

        P256SerializedKeypair serialized;
        // Builds the serialized layout: the 65-byte public point, then the 32-byte private key, 97
        // bytes in all.
        memcpy(serialized.Bytes(), pub, 65);
        memcpy(serialized.Bytes() + 65, priv.data(), 32);
        serialized.SetLength(97);
        P256Keypair pair;
        ASSERT_EQ(pair.Deserialize(serialized), CHIP_NO_ERROR);
        P256ECDSASignature sig;
        const Bytes rs = hex(r + s);
        memcpy(sig.Bytes(), rs.data(), 64);
        sig.SetLength(64);
        const Bytes sample = ascii("sample");
        EXPECT_EQ(pair.Pubkey().ECDSA_validate_msg_signature(sample.data(), sample.size(), sig), CHIP_NO_ERROR);
        // Flipping one bit inside r must make the same check fail.
        sig.Bytes()[10] ^= 1;
        EXPECT_EQ(pair.Pubkey().ECDSA_validate_msg_signature(sample.data(), sample.size(), sig), CHIP_ERROR_INVALID_SIGNATURE);
    });
}

TEST(CryptoVectors, SignAcrossSerialize) {
    in_firmware([] {
        P256Keypair first;
        ASSERT_EQ(first.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        P256SerializedKeypair serialized;
        ASSERT_EQ(first.Serialize(serialized), CHIP_NO_ERROR);
        // Serialize fills 97 bytes, and they begin with the public key.
        EXPECT_EQ(serialized.Length(), 97u);
        EXPECT_EQ(0, memcmp(serialized.ConstBytes(), first.Pubkey().ConstBytes(), 65));
        P256Keypair second;
        ASSERT_EQ(second.Deserialize(serialized), CHIP_NO_ERROR);
        const Bytes msg = ascii("across serialize");
        P256ECDSASignature sig;
        // second signs and first verifies, which shows the private half survived the round trip.
        ASSERT_EQ(second.ECDSA_sign_msg(msg.data(), msg.size(), sig), CHIP_NO_ERROR);
        EXPECT_EQ(first.Pubkey().ECDSA_validate_msg_signature(msg.data(), msg.size(), sig), CHIP_NO_ERROR);
        // Both sides of ECDH agree.
        P256Keypair peer;
        ASSERT_EQ(peer.Initialize(ECPKeyTarget::ECDH), CHIP_NO_ERROR);
        P256ECDHDerivedSecret a, b;
        // first and second hold one key, so first with peer's public key and peer with second's
        // public key yield the same 32 bytes.
        ASSERT_EQ(first.ECDH_derive_secret(peer.Pubkey(), a), CHIP_NO_ERROR);
        ASSERT_EQ(peer.ECDH_derive_secret(second.Pubkey(), b), CHIP_NO_ERROR);
        EXPECT_EQ(a.Length(), 32u);
        EXPECT_EQ(0, memcmp(a.ConstBytes(), b.ConstBytes(), 32));
        // Clear zeroes the pair and it signs no more.
        first.Clear();
        // After Clear, signing reports CHIP_ERROR_UNINITIALIZED, as for a pair never initialised.
        EXPECT_EQ(first.ECDSA_sign_msg(msg.data(), msg.size(), sig), CHIP_ERROR_UNINITIALIZED);
    });
}

} // namespace
