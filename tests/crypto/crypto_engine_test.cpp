// The crypto accelerator's handles and one-shot functions over the NWP's
// engines: public vectors, wrapped keys, openssl as an outside verifier,
// engine failures and argument misuse.
#include "crypto_test_support.h"

#include "mivo_hal_crypto.h"

#include <cstring>

namespace {

using namespace crypto_test;

const Bytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCounter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const std::map<size_t, Bytes> kAesKeys = {
    {16, hex("2b7e151628aed2a6abf7158809cf4f3c")},
    {24, hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b")},
    {32, hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")},
};

struct AesCase {
    MivoHalCryptoAesMode mode;
    size_t key_size;
    const char* cipher;
};

// NIST SP 800-38A, F.1 (ECB), F.2 (CBC), F.5 (CTR).
const AesCase kAesCases[] = {
    {MivoHalCryptoAesModeECB, 16, "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                                  "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {MivoHalCryptoAesModeECB, 24, "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
                                  "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {MivoHalCryptoAesModeECB, 32, "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
                                  "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {MivoHalCryptoAesModeCBC, 16, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                  "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {MivoHalCryptoAesModeCBC, 24, "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                                  "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {MivoHalCryptoAesModeCBC, 32, "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {MivoHalCryptoAesModeCTR, 16, "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                                  "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {MivoHalCryptoAesModeCTR, 24, "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
                                  "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {MivoHalCryptoAesModeCTR, 32, "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                  "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

const uint8_t* iv_for(MivoHalCryptoAesMode mode) {
    if(mode == MivoHalCryptoAesModeECB) return nullptr;
    return mode == MivoHalCryptoAesModeCBC ? kIv.data() : kCounter.data();
}

size_t wrapped_size(size_t size) {
    return (size + 15) / 16 * 16;
}

Bytes wrap(const Bytes& key) {
    Bytes out(wrapped_size(key.size()));
    mivo_hal_crypto_wrap_key(key.size(), key.data(), out.data());
    return out;
}

struct AesResult {
    Bytes cipher;
    Bytes back;
};

AesResult aes_round_trip(MivoHalCryptoAesMode mode, const Bytes& key, size_t key_size, MivoHalCryptoWrappingMode w) {
    AesResult result{Bytes(kPlain.size()), Bytes(kPlain.size())};
    MivoHalCryptoAes* aes = mivo_hal_crypto_aes_init(mode, key.data(), key_size, w);
    EXPECT_TRUE(mivo_hal_crypto_aes_encrypt(
        aes, iv_for(mode), kPlain.data(), static_cast<uint16_t>(kPlain.size()), result.cipher.data()));
    EXPECT_TRUE(mivo_hal_crypto_aes_decrypt(
        aes, iv_for(mode), result.cipher.data(), static_cast<uint16_t>(kPlain.size()), result.back.data()));
    mivo_hal_crypto_aes_deinit(aes);
    return result;
}

TEST(CryptoAes, MatchesTheNistVectorsPlainAndWrapped) {
    std::vector<AesResult> plain, wrapped;
    ASSERT_TRUE(run_booted([&] {
        for(const AesCase& c : kAesCases) {
            const Bytes& key = kAesKeys.at(c.key_size);
            plain.push_back(aes_round_trip(c.mode, key, c.key_size, MivoHalCryptoWrappingModeOff));
            wrapped.push_back(aes_round_trip(c.mode, wrap(key), c.key_size, MivoHalCryptoWrappingModeOn));
        }
    }));
    for(size_t i = 0; i < std::size(kAesCases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(to_hex(plain[i].cipher), kAesCases[i].cipher);
        EXPECT_EQ(plain[i].back, kPlain);
        EXPECT_EQ(to_hex(wrapped[i].cipher), kAesCases[i].cipher);
        EXPECT_EQ(wrapped[i].back, kPlain);
    }
}

TEST(CryptoAes, LargestMessageAndNullIvForEcb) {
    bool big = false, ecb = false;
    ASSERT_TRUE(run_booted([&] {
        static uint8_t in[1400], out[1400];
        const Bytes& key = kAesKeys.at(16);
        MivoHalCryptoAes* cbc = mivo_hal_crypto_aes_init(MivoHalCryptoAesModeCBC, key.data(), 16, MivoHalCryptoWrappingModeOff);
        // The largest whole number of blocks within 1400 bytes.
        big = mivo_hal_crypto_aes_encrypt(cbc, kIv.data(), in, 1392, out);
        mivo_hal_crypto_aes_deinit(cbc);
        MivoHalCryptoAes* e = mivo_hal_crypto_aes_init(MivoHalCryptoAesModeECB, key.data(), 16, MivoHalCryptoWrappingModeOff);
        ecb = mivo_hal_crypto_aes_encrypt(e, nullptr, in, 16, out);
        mivo_hal_crypto_aes_deinit(e);
    }));
    EXPECT_TRUE(big);
    EXPECT_TRUE(ecb);
}

TEST(CryptoAes, MisuseStops) {
    struct Case {
        MivoHalCryptoAesMode mode;
        size_t key_size;
        uint16_t length;
        bool iv;
        const char* crash;
    };
    const Case cases[] = {
        {MivoHalCryptoAesModeECB, 16, 1400, true, "mivo_assert failed"}, // not whole blocks
        {MivoHalCryptoAesModeECB, 16, 1401, true, "mivo_assert failed"},
        {MivoHalCryptoAesModeECB, 16, 1416, true, "mivo_assert failed"},
        {MivoHalCryptoAesModeECB, 16, 17, true, "mivo_assert failed"},
        {MivoHalCryptoAesModeCBC, 16, 16, false, "mivo_check failed"},
        {MivoHalCryptoAesModeCTR, 16, 16, false, "mivo_check failed"},
        {MivoHalCryptoAesModeECB, 20, 16, true, "Invalid key size"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(run_crashing([c] {
            static uint8_t in[1416], out[1416];
            MivoHalCryptoAes* aes = mivo_hal_crypto_aes_init(
                c.mode, kAesKeys.at(32).data(), c.key_size, MivoHalCryptoWrappingModeOff);
            mivo_hal_crypto_aes_encrypt(aes, c.iv ? kIv.data() : nullptr, in, c.length, out);
        }),
            c.crash);
    }
}

TEST(CryptoAes, EngineFailureIsLoggedAndTheHandleStillWorks) {
    bool first = true, second = false, third = true;
    ASSERT_TRUE(run_booted([&] {
        uint8_t out[64];
        const Bytes& key = kAesKeys.at(16);
        MivoHalCryptoAes* aes = mivo_hal_crypto_aes_init(MivoHalCryptoAesModeCBC, key.data(), 16, MivoHalCryptoWrappingModeOff);
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Aes, 0x1234);
        first = mivo_hal_crypto_aes_encrypt(aes, kIv.data(), kPlain.data(), 64, out);
        second = mivo_hal_crypto_aes_encrypt(aes, kIv.data(), kPlain.data(), 64, out);
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Aes, 0x21);
        third = mivo_hal_crypto_aes_decrypt(aes, kIv.data(), out, 64, out);
        mivo_hal_crypto_aes_deinit(aes);
    }));
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
    EXPECT_NE(fw_test::log_text().find("AES encryption failed, Error Code : 0x00001234"), std::string::npos);
    EXPECT_NE(fw_test::log_text().find("AES decryption failed, Error Code : 0x00000021"), std::string::npos);
}

TEST(CryptoAes, NwpDownIsAnEngineFailure) {
    bool ok = true;
    ASSERT_TRUE(run_booted(
        [&] {
            uint8_t out[16];
            MivoHalCryptoAes* aes =
                mivo_hal_crypto_aes_init(MivoHalCryptoAesModeECB, kAesKeys.at(16).data(), 16, MivoHalCryptoWrappingModeOff);
            ok = mivo_hal_crypto_aes_encrypt(aes, nullptr, kPlain.data(), 16, out);
            mivo_hal_crypto_aes_deinit(aes);
        },
        false));
    EXPECT_FALSE(ok);
    EXPECT_NE(fw_test::log_text().find("AES encryption failed, Error Code : 0x00000011"), std::string::npos);
}

// FIPS 180-2 messages.
const std::string kAbc = "abc";
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kLong =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST(CryptoSha, MatchesTheFipsVectors) {
    struct Case {
        MivoHalCryptoShaMode mode;
        const std::string* msg;
        const char* digest;
    };
    const Case cases[] = {
        {MivoHalCryptoShaModeSha1, &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {MivoHalCryptoShaModeSha1, &kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {MivoHalCryptoShaModeSha244, &kAbc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {MivoHalCryptoShaModeSha244, &kTwoBlocks, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {MivoHalCryptoShaModeSha256, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {MivoHalCryptoShaModeSha256, &kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {MivoHalCryptoShaModeSha384, &kAbc,
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {MivoHalCryptoShaModeSha384, &kLong,
            "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {MivoHalCryptoShaModeSha512, &kAbc,
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f"},
        {MivoHalCryptoShaModeSha512, &kLong,
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
            "c7d329eeb6dd26545e96e55b874be909"},
    };
    std::vector<std::string> got;
    ASSERT_TRUE(run_booted([&] {
        for(const Case& c : cases) {
            uint8_t digest[64];
            const size_t size = mivo_hal_crypto_sha_digest_size(c.mode);
            EXPECT_TRUE(mivo_hal_crypto_sha(c.mode, reinterpret_cast<const uint8_t*>(c.msg->data()),
                static_cast<uint16_t>(c.msg->size()), digest, size));
            got.push_back(to_hex(digest, size));
        }
    }));
    for(size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], cases[i].digest) << i;
}

TEST(CryptoSha, MisuseStops) {
    struct Case {
        int mode;
        size_t room;
        uint16_t length;
        const char* crash;
    };
    const Case cases[] = {
        {MivoHalCryptoShaModeSha244, 32, 3, "mivo_assert failed"}, // SHA-224 needs 28
        {MivoHalCryptoShaModeSha256, 32, 0, "mivo_assert failed"},
        {MivoHalCryptoShaModeMAX, 64, 3, "Invalid SHA mode"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(run_crashing([c] {
            uint8_t digest[64];
            mivo_hal_crypto_sha(static_cast<MivoHalCryptoShaMode>(c.mode), reinterpret_cast<const uint8_t*>("abc"),
                c.length, digest, c.room);
        }),
            c.crash);
    }
}

// RFC 2202 (SHA-1) and RFC 4231 (SHA-2) cases 1, 2 and 6.
struct HmacKeyCase {
    Bytes key;
    std::string msg;
};
const HmacKeyCase kHmacKeys[] = {
    {Bytes(20, 0x0b), "Hi There"},
    {text_bytes("Jefe"), "what do ya want for nothing?"},
    {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First"},
};
struct HmacCase {
    MivoHalCryptoHmacShaMode mode;
    size_t key;
    const char* mac;
};
const HmacCase kHmacCases[] = {
    {MivoHalCryptoHmacShaModeSha1, 0, "b617318655057264e28bc0b6fb378c8ef146be00"},
    {MivoHalCryptoHmacShaModeSha1, 1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {MivoHalCryptoHmacShaModeSha1, 2, "90d0dace1c1bdc957339307803160335bde6df2b"},
    {MivoHalCryptoHmacShaModeSha256, 0, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {MivoHalCryptoHmacShaModeSha256, 1, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {MivoHalCryptoHmacShaModeSha256, 2, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {MivoHalCryptoHmacShaModeSha384, 0,
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {MivoHalCryptoHmacShaModeSha384, 1,
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {MivoHalCryptoHmacShaModeSha384, 2,
        "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {MivoHalCryptoHmacShaModeSha512, 0,
        "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
        "be9d914eeb61f1702e696c203a126854"},
    {MivoHalCryptoHmacShaModeSha512, 1,
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
        "caeab1a34d4a6b4b636e070a38bce737"},
    {MivoHalCryptoHmacShaModeSha512, 2,
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
        "95e64f73f63f0aec8b915a985d786598"},
};

constexpr size_t kHmacSizes[] = {20, 32, 48, 64};

std::string hmac_of(MivoHalCryptoHmacShaMode mode, const Bytes& key, const std::string& msg, MivoHalCryptoWrappingMode w) {
    uint8_t mac[64];
    const size_t size = kHmacSizes[mode];
    MivoHalCryptoHmac* h = mivo_hal_crypto_hmac_init(mode, key.data(), key.size(), w);
    const bool ok = mivo_hal_crypto_hmac_digest(
        h, reinterpret_cast<const uint8_t*>(msg.data()), static_cast<uint16_t>(msg.size()), mac, size);
    mivo_hal_crypto_hmac_deinit(h);
    return ok ? to_hex(mac, size) : "failed";
}

TEST(CryptoHmac, MatchesTheRfcVectorsPlainAndWrapped) {
    std::vector<std::string> plain, wrapped;
    std::vector<size_t> wrapped_sizes;
    ASSERT_TRUE(run_booted([&] {
        for(const HmacCase& c : kHmacCases) {
            const HmacKeyCase& k = kHmacKeys[c.key];
            plain.push_back(hmac_of(c.mode, k.key, k.msg, MivoHalCryptoWrappingModeOff));
            if(c.key == 2) continue; // longer than a block: its padded form is another key
            Bytes out(wrapped_size(k.key.size()));
            size_t size = 0;
            mivo_hal_crypto_hmac_wrap_key(k.key.size(), k.key.data(), c.mode, out.data(), &size);
            wrapped_sizes.push_back(size);
            out.resize(size);
            wrapped.push_back(hmac_of(c.mode, out, k.msg, MivoHalCryptoWrappingModeOn));
        }
    }));
    size_t w = 0;
    for(size_t i = 0; i < std::size(kHmacCases); i++) {
        EXPECT_EQ(plain[i], kHmacCases[i].mac) << i;
        if(kHmacCases[i].key == 2) continue;
        EXPECT_EQ(wrapped[w], kHmacCases[i].mac) << i;
        EXPECT_EQ(wrapped_sizes[w], wrapped_size(kHmacKeys[kHmacCases[i].key].key.size()));
        w++;
    }
}

TEST(CryptoHmac, DigestRoomMustMatchTheMode) {
    EXPECT_EQ(run_crashing([] {
        uint8_t mac[32];
        MivoHalCryptoHmac* h = mivo_hal_crypto_hmac_init(MivoHalCryptoHmacShaModeSha1, kAesKeys.at(16).data(), 16,
            MivoHalCryptoWrappingModeOff);
        mivo_hal_crypto_hmac_digest(h, reinterpret_cast<const uint8_t*>("abc"), 3, mac, 32);
    }),
        "mivo_check failed");
    bool failed = true;
    ASSERT_TRUE(run_booted([&] {
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Hmac, 0x99);
        failed = hmac_of(MivoHalCryptoHmacShaModeSha1, Bytes(20, 0x0b), "Hi There", MivoHalCryptoWrappingModeOff) == "failed";
    }));
    EXPECT_TRUE(failed);
    EXPECT_NE(fw_test::log_text().find("Failed to compute HMAC"), std::string::npos);
}

TEST(CryptoWrap, FailuresStop) {
    EXPECT_EQ(run_crashing([] {
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Wrap, 0x55);
        uint8_t out[16];
        mivo_hal_crypto_wrap_key(16, kAesKeys.at(16).data(), out);
    }),
        "Failed to wrap key");
    EXPECT_NE(fw_test::log_text().find("Failed to wrap key: 0x00000055"), std::string::npos);
    EXPECT_EQ(run_crashing([] {
        static uint8_t key[1401], out[1424];
        mivo_hal_crypto_wrap_key(sizeof(key), key, out);
    }),
        "mivo_check failed");
    EXPECT_EQ(run_crashing([] {
        uint8_t out[16];
        mivo_hal_crypto_wrap_key(16, nullptr, out);
    }),
        "mivo_assert failed");
}

MivoHalCryptoEcdsaMode ecdsa_mode(const std::string& hash) {
    if(hash == "SHA-384") return MivoHalCryptoEcdsaModeSha384;
    if(hash == "SHA-512") return MivoHalCryptoEcdsaModeSha512;
    return MivoHalCryptoEcdsaModeSha256;
}

Bytes point_of(const EcdsaVector& v) {
    Bytes p{0x04};
    p.insert(p.end(), v.ux.begin(), v.ux.end());
    p.insert(p.end(), v.uy.begin(), v.uy.end());
    return p;
}

struct Signed {
    Bytes der;
    bool verified = false;
    bool spoiled_verified = true;
};

Signed sign_and_verify(MivoHalCryptoEcdsaMode mode, const Bytes& key, size_t key_mode, MivoHalCryptoWrappingMode w,
                       const Bytes& point, const Bytes& msg) {
    Signed out;
    uint8_t sig[255];
    size_t length = 300; // the engine is given at most 255
    MivoHalCryptoEcdsa* signer = mivo_hal_crypto_ecdsa_sign_init(mode, key.data(), key_mode, w);
    EXPECT_TRUE(mivo_hal_crypto_ecdsa_sign(signer, msg.data(), static_cast<uint16_t>(msg.size()), sig, &length));
    mivo_hal_crypto_ecdsa_deinit(signer);
    out.der.assign(sig, sig + std::min<size_t>(length, sizeof(sig)));
    MivoHalCryptoEcdsa* verifier = mivo_hal_crypto_ecdsa_verify_init(mode, point.data(), point.size());
    out.verified = mivo_hal_crypto_ecdsa_verify(
        verifier, msg.data(), static_cast<uint16_t>(msg.size()), out.der.data(), static_cast<uint16_t>(out.der.size()));
    Bytes spoiled = out.der;
    spoiled[spoiled.size() - 1] ^= 0x01;
    out.spoiled_verified = mivo_hal_crypto_ecdsa_verify(
        verifier, msg.data(), static_cast<uint16_t>(msg.size()), spoiled.data(), static_cast<uint16_t>(spoiled.size()));
    mivo_hal_crypto_ecdsa_deinit(verifier);
    return out;
}

TEST(CryptoEcdsa, DeterministicSignaturesMatchRfc6979PlainAndWrapped) {
    std::vector<EcdsaVector> vectors;
    for(const EcdsaVector& v : rfc6979_vectors()) {
        if(v.hash != "SHA-224") vectors.push_back(v);
    }
    ASSERT_EQ(vectors.size(), 12u);
    std::vector<Signed> plain, wrapped;
    ASSERT_TRUE(run_booted([&] {
        for(const EcdsaVector& v : vectors) {
            const size_t key_mode = v.curve_bits == 224 ? 28 : 32;
            plain.push_back(sign_and_verify(ecdsa_mode(v.hash), v.x, key_mode, MivoHalCryptoWrappingModeOff, point_of(v), v.msg));
            wrapped.push_back(sign_and_verify(ecdsa_mode(v.hash), wrap(v.x), key_mode, MivoHalCryptoWrappingModeOn, point_of(v), v.msg));
        }
    }));
    for(size_t i = 0; i < vectors.size(); i++) {
        SCOPED_TRACE(std::to_string(vectors[i].curve_bits) + " " + vectors[i].hash);
        const size_t size = vectors[i].curve_bits / 8;
        for(const Signed* s : {&plain[i], &wrapped[i]}) {
            Bytes r, sv;
            ASSERT_TRUE(der_signature_rs(s->der, size, &r, &sv));
            EXPECT_EQ(r, vectors[i].r);
            EXPECT_EQ(sv, vectors[i].s);
            EXPECT_TRUE(s->verified);
            EXPECT_FALSE(s->spoiled_verified);
        }
    }
    // A signature that does not match is a Debug line, not an error.
    EXPECT_NE(fw_test::log_text().find("Failed to verify data"), std::string::npos);
    EXPECT_EQ(fw_test::log_text().find("Failed to verify data, Error Code"), std::string::npos);
}

TEST(CryptoEcdsa, OpensslAcceptsEngineSignatures) {
    std::vector<EcdsaVector> keys;
    for(const EcdsaVector& v : rfc6979_vectors()) {
        if(v.hash == "SHA-224" && v.msg == text_bytes("sample")) keys.push_back(v);
    }
    ASSERT_EQ(keys.size(), 2u);
    const Bytes msg = text_bytes("a message signed by the NWP's engine");
    const MivoHalCryptoEcdsaMode modes[] = {
        MivoHalCryptoEcdsaModeSha256, MivoHalCryptoEcdsaModeSha384, MivoHalCryptoEcdsaModeSha512};
    struct Made {
        int bits;
        int mode;
        bool wrapped;
        Bytes der;
    };
    std::vector<Made> made;
    ASSERT_TRUE(run_booted([&] {
        for(const EcdsaVector& k : keys) {
            for(MivoHalCryptoEcdsaMode mode : modes) {
                for(bool w : {false, true}) {
                    const size_t key_mode = k.curve_bits == 224 ? 28 : 32;
                    const Signed s = sign_and_verify(mode, w ? wrap(k.x) : k.x, key_mode,
                        w ? MivoHalCryptoWrappingModeOn : MivoHalCryptoWrappingModeOff, point_of(k), msg);
                    made.push_back({k.curve_bits, mode, w, s.der});
                }
            }
        }
    }));
    ASSERT_EQ(made.size(), 12u);
    TempDir dir;
    write_file(dir.file("msg"), msg);
    const char* digests[] = {"-sha256", "-sha384", "-sha512"};
    for(const Made& m : made) {
        SCOPED_TRACE(std::to_string(m.bits) + " " + digests[m.mode] + (m.wrapped ? " wrapped" : " plain"));
        const EcdsaVector& k = keys[m.bits == 224 ? 0 : 1];
        write_file(dir.file("pub.der"), public_key_der(point_of(k)));
        write_file(dir.file("sig"), m.der);
        std::string output;
        EXPECT_EQ(run("openssl dgst " + std::string(digests[m.mode]) + " -verify " + dir.file("pub.der") +
                          " -keyform DER -signature " + dir.file("sig") + " " + dir.file("msg"),
                      &output),
            0)
            << output;
    }
}

TEST(CryptoEcdsa, SmallRoomAndEngineFailuresFailTheCall) {
    bool small = true, failed = true, again = false;
    ASSERT_TRUE(run_booted([&] {
        const EcdsaVector v = rfc6979_vectors()[9]; // P-256, "sample"
        uint8_t sig[255];
        size_t length = 10;
        MivoHalCryptoEcdsa* signer = mivo_hal_crypto_ecdsa_sign_init(MivoHalCryptoEcdsaModeSha256, v.x.data(), 32,
            MivoHalCryptoWrappingModeOff);
        small = mivo_hal_crypto_ecdsa_sign(signer, v.msg.data(), static_cast<uint16_t>(v.msg.size()), sig, &length);
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Ecdsa, 0x77);
        length = sizeof(sig);
        failed = mivo_hal_crypto_ecdsa_sign(signer, v.msg.data(), static_cast<uint16_t>(v.msg.size()), sig, &length);
        again = mivo_hal_crypto_ecdsa_sign(signer, v.msg.data(), static_cast<uint16_t>(v.msg.size()), sig, &length);
        mivo_hal_crypto_ecdsa_deinit(signer);
        const Bytes point = point_of(v);
        MivoHalCryptoEcdsa* verifier = mivo_hal_crypto_ecdsa_verify_init(MivoHalCryptoEcdsaModeSha256, point.data(), 65);
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Ecdsa, 0x78);
        EXPECT_FALSE(mivo_hal_crypto_ecdsa_verify(verifier, v.msg.data(), 6, sig, static_cast<uint16_t>(length)));
        mivo_hal_crypto_ecdsa_deinit(verifier);
    }));
    EXPECT_FALSE(small);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(again);
    EXPECT_EQ(count_of(fw_test::log_text(), "Failed to sign data"), 2u);
    EXPECT_NE(fw_test::log_text().find("Failed to verify data, Error Code : 0x00000078"), std::string::npos);
}

TEST(CryptoEcdsa, KeyLengthsSelectTheCurve) {
    for(size_t bad : {size_t{31}, size_t{64}}) {
        EXPECT_EQ(run_crashing([bad] {
            static uint8_t key[65];
            mivo_hal_crypto_ecdsa_sign_init(MivoHalCryptoEcdsaModeSha256, key, bad, MivoHalCryptoWrappingModeOff);
        }),
            "Invalid key size");
    }
    EXPECT_EQ(run_crashing([] {
        static uint8_t key[65];
        mivo_hal_crypto_ecdsa_verify_init(MivoHalCryptoEcdsaModeSha256, key, 64);
    }),
        "Invalid key size");
    uint8_t length224 = 0, curve224 = 0;
    ASSERT_TRUE(run_booted([&] {
        static uint8_t key[32];
        MivoHalCryptoEcdsa* h = mivo_hal_crypto_ecdsa_sign_init(MivoHalCryptoEcdsaModeSha256, key, 28, MivoHalCryptoWrappingModeOn);
        length224 = h->config.private_key_length;
        curve224 = h->config.curve_id;
        mivo_hal_crypto_ecdsa_deinit(h);
    }));
    EXPECT_EQ(length224, 32);
    EXPECT_EQ(curve224, SL_SI91X_ECC_SECP224R1);
}

} // namespace
