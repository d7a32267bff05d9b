// SPAKE2+ on the device's field and point operations: the published
// vectors, the default passcode's verifier and a full exchange.

#include "crypto_support.h"

#include <mbedtls/base64.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace chip::Crypto;
using crypto_test::ascii;
using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::in_firmware;
using crypto_test::to_hex;

// Each call parses the vector file again and picks a group by its position. A group starts at a
// "context" key; at() throws if the index is out of range.
std::map<std::string, std::string> vector_group(size_t index) {
    auto groups = crypto_test::vector_groups(std::string(VECTORS_DIR) + "/spake2plus_p256.txt", "context");
    return groups.at(index);
}

// Exposes the group state and fixes the ephemeral scalar.
class Spake : public Spake2p_P256_SHA256_HKDF_HMAC {
public:
    // When empty, FEGenerate draws a random scalar as the base class does. When set, those bytes
    // are loaded instead, so X and Y come out as in the vectors.
    Bytes fixed_scalar;
    CHIP_ERROR FEGenerate(void* fe) override {
        if(fixed_scalar.empty()) return Spake2p_P256_SHA256_HKDF_HMAC::FEGenerate(fe);
        return FELoad(fixed_scalar.data(), fixed_scalar.size(), fe);
    }
    // Gives the tests access to the protected generator G, which Clear is expected to null.
    const void* Generator() const { return G; }
};

TEST(Spake2p, Rfc9383GroupValues) {
    auto v = vector_group(1);
    in_firmware([&] {
        Spake s;
        // No context is needed here, since only the group arithmetic is used.
        ASSERT_EQ(s.Init(nullptr, 0), CHIP_NO_ERROR);
        uint8_t w0[32], w1[32], x[32], y[32], yw0[32];
        uint8_t L[65], X[65], Y[65], Z[65], V[65], M[65], N[65];
        const Bytes w0b = hex(v["w0"]), w1b = hex(v["w1"]), xb = hex(v["x"]), yb = hex(v["y"]);
        ASSERT_EQ(s.FELoad(w0b.data(), 32, w0), CHIP_NO_ERROR);
        ASSERT_EQ(s.FELoad(w1b.data(), 32, w1), CHIP_NO_ERROR);
        ASSERT_EQ(s.FELoad(xb.data(), 32, x), CHIP_NO_ERROR);
        ASSERT_EQ(s.FELoad(yb.data(), 32, y), CHIP_NO_ERROR);
        // M and N come from group 0, while w0, w1, x and y come from group 1.
        const Bytes mb = hex(crypto_test::vector_groups(std::string(VECTORS_DIR) + "/spake2plus_p256.txt", "context")[0]["M_uncompressed"]);
        const Bytes nb = hex(crypto_test::vector_groups(std::string(VECTORS_DIR) + "/spake2plus_p256.txt", "context")[0]["N_uncompressed"]);
        ASSERT_EQ(s.PointLoad(mb.data(), 65, M), CHIP_NO_ERROR);
        ASSERT_EQ(s.PointLoad(nb.data(), 65, N), CHIP_NO_ERROR);

        size_t len = sizeof(L);
        // L is computed from w1 alone as w1·G, giving a 65-byte uncompressed point.
        ASSERT_EQ(s.ComputeL(L, &len, w1b.data(), w1b.size()), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(L, 65), v["L"]);
        // X = x·G + w0·M in one combined call; Y below uses N in place of M.
        ASSERT_EQ(s.PointAddMul(X, s.Generator(), x, M, w0), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(X, 65), v["shareP"]);
        ASSERT_EQ(s.PointAddMul(Y, s.Generator(), y, N, w0), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(Y, 65), v["shareV"]);
        EXPECT_EQ(s.PointIsValid(X), CHIP_NO_ERROR);
        // Verifier: Z = y·(X − w0·M), V = y·L.
        ASSERT_EQ(s.FEMul(yw0, y, w0), CHIP_NO_ERROR);
        // M is negated in place, so the next call computes y·X + (y·w0)·(−M), which is y·(X −
        // w0·M).
        ASSERT_EQ(s.PointInvert(M), CHIP_NO_ERROR);
        ASSERT_EQ(s.PointAddMul(Z, X, y, M, yw0), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(Z, 65), v["Z"]);
        ASSERT_EQ(s.PointMul(V, L, y), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(V, 65), v["V"]);
        // The cofactor step must leave V unchanged, so the same vector value is checked again.
        ASSERT_EQ(s.PointCofactorMul(V), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(V, 65), v["V"]);
        // An off-curve point is refused.
        X[40] ^= 1;
        EXPECT_EQ(s.PointIsValid(X), CHIP_ERROR_INTERNAL);
    });
}

TEST(Spake2p, FieldLoadReducesItsWholeInput) {
    // 40 bytes (w0s-sized) and the same value's low 32 bytes differ once
    // reduced; python3 gives the expected residue.
    Bytes in(40);
    // The loop yields bytes 0xF0…0xFF and then wraps through the uint8_t cast to 0x00…0x17.
    for(size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(0xF0 + i);
    int status = 0;
    // The shell output ends in a newline, which is why one is appended to the firmware's hex
    // before comparing.
    const std::string expected = crypto_test::shell(
        "python3 -c \"n=0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551;"
        "print('%064x' % (int('" + to_hex(in) + "',16) % n))\"", &status);
    ASSERT_EQ(status, 0);
    in_firmware([&] {
        Spake s;
        ASSERT_EQ(s.Init(nullptr, 0), CHIP_NO_ERROR);
        uint8_t fe[32], fe32[32], out[32];
        ASSERT_EQ(s.FELoad(in.data(), in.size(), fe), CHIP_NO_ERROR);
        ASSERT_EQ(s.FEWrite(fe, out, sizeof(out)), CHIP_NO_ERROR);
        EXPECT_EQ(to_hex(out, 32) + "\n", expected);
        // 32-byte inputs reduce as before.
        const Bytes n_plus_one = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552");
        ASSERT_EQ(s.FELoad(n_plus_one.data(), 32, fe32), CHIP_NO_ERROR);
        // The modulus plus one must reduce to 1: 62 zeros followed by "01".
        EXPECT_EQ(to_hex(fe32, 32), std::string(62, '0') + "01");
    });
}

TEST(Spake2p, DefaultPasscodeVerifier) {
    in_firmware([] {
        const Bytes salt = ascii("Orvelan SPAKE2+ ");
        // The 80 bytes are w0s followed by w1s, 40 bytes each, as the exchange test splits them.
        uint8_t ws[80];
        ASSERT_EQ(Spake2pVerifier::ComputeWS(1000, chip::ByteSpan(salt.data(), salt.size()), 24681357, ws, sizeof(ws)),
            CHIP_NO_ERROR);
        Spake2pVerifier verifier;
        ASSERT_EQ(verifier.Generate(1000, chip::ByteSpan(salt.data(), salt.size()), 24681357), CHIP_NO_ERROR);
        // Only the ends of w0 are compared, and they match the start of kDefaultVerifier's decoded
        // form.
        EXPECT_EQ(to_hex(verifier.mW0, 32).substr(0, 8), "33b65295");
        EXPECT_EQ(to_hex(verifier.mW0, 32).substr(60), "74e2");
        uint8_t serialized[97];
        chip::MutableByteSpan span(serialized);
        ASSERT_EQ(verifier.Serialize(span), CHIP_NO_ERROR);
        unsigned char text[200];
        size_t olen = 0;
        ASSERT_EQ(mbedtls_base64_encode(text, sizeof(text), &olen, serialized, sizeof(serialized)), 0);
        const std::string b64(reinterpret_cast<char*>(text), olen);
        // 97 bytes encode to 132 characters. The checked head and tail are the same as
        // kDefaultVerifier's.
        EXPECT_EQ(b64.size(), 132u);
        EXPECT_EQ(b64.substr(0, 12), "M7ZSleDAryQM");
        EXPECT_EQ(b64.substr(b64.size() - 7), "bj0yA==");
    });
}

struct Exchange {
    // Both start as failures, so an exchange cut short never counts as confirmed.
    CHIP_ERROR prover_confirm = CHIP_ERROR_INTERNAL;
    CHIP_ERROR verifier_confirm = CHIP_ERROR_INTERNAL;
    // Hex strings of each message and key; a key stays empty if GetKeys fails.
    std::string X, Y, cA, cB, prover_key, verifier_key;
};

// One exchange; the prover's w0 || w1 and the verifier's w0 || L given.
Exchange run_exchange(const Bytes& context, const Bytes& a, const Bytes& b, const Bytes& pw0, const Bytes& pw1,
    const Bytes& vw0, const Bytes& vL, const Bytes& x = {}, const Bytes& y = {}) {
    Exchange e;
    Spake prover, verifier;
    // Empty scalars mean random ones; the vector test passes fixed scalars to reproduce its
    // values.
    prover.fixed_scalar = x;
    verifier.fixed_scalar = y;
    EXPECT_EQ(prover.Init(context.data(), context.size()), CHIP_NO_ERROR);
    EXPECT_EQ(verifier.Init(context.data(), context.size()), CHIP_NO_ERROR);
    EXPECT_EQ(prover.BeginProver(a.data(), a.size(), b.data(), b.size(), pw0.data(), pw0.size(), pw1.data(), pw1.size()),
        CHIP_NO_ERROR);
    EXPECT_EQ(verifier.BeginVerifier(b.data(), b.size(), a.data(), a.size(), vw0.data(), vw0.size(), vL.data(), vL.size()),
        CHIP_NO_ERROR);
    // X and Y are 65-byte points; the confirmation MACs cA and cB are 32 bytes each.
    uint8_t X[65], Y[65], cA[32], cB[32];
    size_t xl = 65, yl = 65, cal = 32, cbl = 32;
    // The calls must run in protocol order. The prover sends X, and the verifier answers with Y
    // and with cB, computed over X. The prover then computes cA over Y.
    EXPECT_EQ(prover.ComputeRoundOne(nullptr, 0, X, &xl), CHIP_NO_ERROR);
    EXPECT_EQ(verifier.ComputeRoundOne(X, xl, Y, &yl), CHIP_NO_ERROR);
    EXPECT_EQ(verifier.ComputeRoundTwo(X, xl, cB, &cbl), CHIP_NO_ERROR);
    EXPECT_EQ(prover.ComputeRoundTwo(Y, yl, cA, &cal), CHIP_NO_ERROR);
    e.X = to_hex(X, 65);
    e.Y = to_hex(Y, 65);
    e.cA = to_hex(cA, 32);
    e.cB = to_hex(cB, 32);
    // Each side checks the MAC received from the other; only then is GetKeys expected to succeed.
    e.verifier_confirm = verifier.KeyConfirm(cA, cal);
    e.prover_confirm = prover.KeyConfirm(cB, cbl);
    // 16 bytes of key, i.e. 32 hex characters, which is what the passcode test expects.
    uint8_t key[16];
    size_t kl = sizeof(key);
    if(prover.GetKeys(key, &kl) == CHIP_NO_ERROR) e.prover_key = to_hex(key, kl);
    kl = sizeof(key);
    if(verifier.GetKeys(key, &kl) == CHIP_NO_ERROR) e.verifier_key = to_hex(key, kl);
    return e;
}

TEST(Spake2p, ExchangeMatchesTheDraftVector) {
    auto v = vector_group(2);
    in_firmware([&] {
        // The verifier here receives the vector's w0 and L directly instead of deriving them.
        const Exchange e = run_exchange(hex(v["context"]), hex(v["A"]), hex(v["B"]), hex(v["w0"]), hex(v["w1"]),
            hex(v["w0"]), hex(v["L"]), hex(v["x"]), hex(v["y"]));
        EXPECT_EQ(e.X, v["X"]);
        EXPECT_EQ(e.Y, v["Y"]);
        EXPECT_EQ(e.cA, v["HMAC_KcA_Y"]);
        EXPECT_EQ(e.cB, v["HMAC_KcB_X"]);
        EXPECT_EQ(e.prover_confirm, CHIP_NO_ERROR);
        EXPECT_EQ(e.verifier_confirm, CHIP_NO_ERROR);
        EXPECT_EQ(e.prover_key, v["Ke"]);
        EXPECT_EQ(e.verifier_key, v["Ke"]);
    });
}

TEST(Spake2p, PasscodeExchangeAgreesAndAWrongPasscodeFails) {
    in_firmware([] {
        const Bytes salt = ascii("Orvelan SPAKE2+ ");
        const chip::ByteSpan salt_span(salt.data(), salt.size());
        Spake2pVerifier verifier;
        ASSERT_EQ(verifier.Generate(1000, salt_span, 24681357), CHIP_NO_ERROR);
        // The device side keeps only w0 and L; the passcode is not needed by the verifier.
        const Bytes vw0(verifier.mW0, verifier.mW0 + 32), vL(verifier.mL, verifier.mL + 65);
        const Bytes context = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        for(uint32_t passcode : {24681357u, 24681358u}) {
            uint8_t ws[80];
            ASSERT_EQ(Spake2pVerifier::ComputeWS(1000, salt_span, passcode, ws, sizeof(ws)), CHIP_NO_ERROR);
            const Exchange e =
                run_exchange(context, {}, {}, Bytes(ws, ws + 40), Bytes(ws + 40, ws + 80), vw0, vL);
            const bool right = passcode == 24681357u;
            // With the wrong passcode, both confirmations fail rather than only one.
            EXPECT_EQ(e.verifier_confirm == CHIP_NO_ERROR, right) << passcode;
            EXPECT_EQ(e.prover_confirm == CHIP_NO_ERROR, right) << passcode;
            if(right) {
                EXPECT_EQ(e.prover_key.size(), 32u);
                EXPECT_EQ(e.prover_key, e.verifier_key);
            } else {
                // The verifier never releases a key after a failed confirmation.
                EXPECT_TRUE(e.verifier_key.empty());
            }
        }
    });
}

TEST(Spake2p, ClearZeroesTheContext) {
    in_firmware([] {
        Spake s;
        ASSERT_EQ(s.Init(nullptr, 0), CHIP_NO_ERROR);
        EXPECT_NE(s.Generator(), nullptr);
        s.Clear();
        // Clear nulls the generator and returns the object to Preinit, as after construction.
        EXPECT_EQ(s.Generator(), nullptr);
        EXPECT_EQ(s.GetState(), Spake2p::State::Preinit);
    });
}

} // namespace
