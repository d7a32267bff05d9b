// The crypto layer against independent implementations: python3's hashlib
// and hmac for the hashes and derivations, openssl for ECDSA, ECDH and the
// certificate request.

#include "crypto_support.h"

#include "mivo/core/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace chip::Crypto;
using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::in_firmware;
using crypto_test::read_file;
using crypto_test::scratch_dir;
using crypto_test::shell;
using crypto_test::to_hex;
using crypto_test::write_file;

// Makes a vector whose length is drawn uniformly from min to max inclusive. Each byte is the low
// eight bits of one generator output, so the same generator state gives the same bytes.
Bytes random_bytes(std::mt19937& rng, size_t min, size_t max) {
    Bytes b(std::uniform_int_distribution<size_t>(min, max)(rng));
    for(auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Handles one request per stdin line: an operation word, then hex fields with '-' for an empty
// field. It prints each result as lowercase hex, one line per request, in input order. The hkdf
// and pbkdf2 counts arrive as big-endian byte strings, and an empty HKDF salt becomes 32 zero
// bytes.
constexpr char kOracle[] = R"PY(
import hashlib, hmac, sys
def hkdf(salt, ikm, info, n):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest(); out += t; i += 1
    return out[:n]
for line in sys.stdin:
    f = line.split()
    a = [bytes.fromhex(x) if x != '-' else b'' for x in f[1:]]
    if f[0] == 'sha': r = hashlib.sha256(a[0]).digest()
    elif f[0] == 'hmac': r = hmac.new(a[0], a[1], hashlib.sha256).digest()
    elif f[0] == 'hkdf': r = hkdf(a[0], a[1], a[2], int.from_bytes(a[3], 'big'))
    else: r = hashlib.pbkdf2_hmac('sha256', a[0], a[1], int.from_bytes(a[2], 'big'), int.from_bytes(a[3], 'big'))
    print(r.hex())
)PY";

// An empty input becomes "-" because a blank field would vanish when the script splits the line on
// whitespace, and every later argument would shift.
std::string arg(const Bytes& b) {
    return b.empty() ? "-" : to_hex(b);
}

// Gives two big-endian bytes, which is enough for the counts here (at most 200); 56 gives {0x00,
// 0x38}. Values above 65535 would lose their high bits.
Bytes be16(size_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

TEST(CryptoOracle, RandomInputsAgreeWithPython) {
    // The fixed seed makes the 24 input sets the same on every run, so a mismatch reported with
    // its request line can be reproduced.
    std::mt19937 rng(1937);
    struct Case {
        std::string line;
        std::string ours;
    };
    std::vector<Case> cases;
    std::vector<std::array<Bytes, 4>> inputs;
    // Each set is a message (1..300 bytes), a key or password (1..80), a salt (16..32, the range
    // pbkdf2 accepts) and info (1..40). Info is never empty because HKDF refuses empty info and
    // its first byte seeds the counts below.
    for(int i = 0; i < 24; i++) {
        inputs.push_back({random_bytes(rng, 1, 300), random_bytes(rng, 1, 80), random_bytes(rng, 16, 32),
            random_bytes(rng, 1, 40)});
    }
    // All firmware results are gathered in one boot first. The Python process then runs once over
    // every request, and its answers are matched to cases by position.
    in_firmware([&] {
        HMAC_sha hmac;
        HKDF_sha hkdf;
        PBKDF2_sha256 pbkdf2;
        int n = 0;
        for(const auto& in : inputs) {
            // One 255-byte buffer serves each primitive in turn, and it covers the largest output
            // drawn (200 bytes). Each result is turned into hex before the next call overwrites
            // it.
            uint8_t out[255];
            Hash_SHA256_stream stream;
            stream.Begin();
            // Feeding the message in two pieces checks streaming against the one-shot hash. A
            // 7-byte message goes in as 3 then 4 bytes; a 1-byte message goes in as an empty piece
            // then 1 byte.
            stream.AddData(chip::ByteSpan(in[0].data(), in[0].size() / 2));
            stream.AddData(chip::ByteSpan(in[0].data() + in[0].size() / 2, in[0].size() - in[0].size() / 2));
            chip::MutableByteSpan digest(out, 32);
            EXPECT_EQ(stream.Finish(digest), CHIP_NO_ERROR);
            cases.push_back({"sha " + arg(in[0]), to_hex(out, 32)});
            EXPECT_EQ(hmac.HMAC_SHA256(in[1].data(), in[1].size(), in[0].data(), in[0].size(), out, 32), CHIP_NO_ERROR);
            cases.push_back({"hmac " + arg(in[1]) + " " + arg(in[0]), to_hex(out, 32)});
            // The output length is 1..200, taken from the info's first byte. For example, 0xFF
            // gives 1 + 255 % 200 = 56, so lengths both under and over one 32-byte block get
            // tried.
            const size_t okm = 1 + in[3][0] % 200;
            // Even-numbered sets pass the salt; odd ones pass null with length 0. The request then
            // carries "-", so the script applies its zero-byte default salt.
            const bool with_salt = n++ % 2 == 0;
            EXPECT_EQ(hkdf.HKDF_SHA256(in[1].data(), in[1].size(), with_salt ? in[2].data() : nullptr,
                          with_salt ? in[2].size() : 0, in[3].data(), in[3].size(), out, okm),
                CHIP_NO_ERROR);
            cases.push_back({"hkdf " + arg(with_salt ? in[2] : Bytes{}) + " " + arg(in[1]) + " " + arg(in[3]) + " " +
                                 arg(be16(okm)),
                to_hex(out, okm)});
            // Both pbkdf2 counts come from first bytes already drawn: iterations (1..50) from the
            // info, key length (1..100) from the password. First bytes 0x31 and 0x64 give 49 % 50
            // + 1 = 50 iterations and 100 % 100 + 1 = 1 byte.
            const size_t iterations = 1 + in[3][0] % 50;
            const size_t key_length = 1 + in[1][0] % 100;
            EXPECT_EQ(pbkdf2.pbkdf2_sha256(in[1].data(), in[1].size(), in[2].data(), in[2].size(),
                          static_cast<unsigned>(iterations), static_cast<uint32_t>(key_length), out),
                CHIP_NO_ERROR);
            cases.push_back({"pbkdf2 " + arg(in[1]) + " " + arg(in[2]) + " " + arg(be16(iterations)) + " " +
                                 arg(be16(key_length)),
                to_hex(out, key_length)});
        }
    });
    // The script and the request lines go to scratch files. The shell redirect feeds the requests
    // to python3, and its stdout is captured in full.
    const std::string dir = scratch_dir();
    std::string script = dir + "/oracle.py", input;
    write_file(script, Bytes(kOracle, kOracle + strlen(kOracle)));
    for(const Case& c : cases) input += c.line + "\n";
    write_file(dir + "/oracle.in", Bytes(input.begin(), input.end()));
    std::istringstream answers(shell("python3 " + script + " < " + dir + "/oracle.in"));
    std::string answer;
    for(const Case& c : cases) {
        // The ASSERT stops at the first missing answer, so a script that fails partway gives one
        // failure rather than a run of mismatches against empty text. Each mismatch reports its
        // request line.
        ASSERT_TRUE(std::getline(answers, answer));
        EXPECT_EQ(c.ours, answer) << c.line;
    }
}

// SubjectPublicKeyInfo of a P-256 point, DER.
Bytes spki(const uint8_t* point) {
    // A fixed 26-byte header plus the 65-byte uncompressed point gives 91 bytes. That is the size
    // the openssl test asserts for its exported key, which is why it reads the point at offset 26.
    Bytes der = hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    der.insert(der.end(), point, point + 65);
    return der;
}

// r || s as an ECDSA-Sig-Value, DER.
Bytes der_signature(const uint8_t* rs) {
    // Encodes one 32-byte big-endian value as a DER INTEGER. Leading zero bytes are skipped, but
    // the last byte is always kept, and 0x00 is prepended when the first kept byte has its top bit
    // set, so the value stays positive. A value starting 00 9A gives i = 1, a pad, and length 32 -
    // 1 + 1 = 32.
    auto integer = [](const uint8_t* v) {
        size_t i = 0;
        while(i < 31 && v[i] == 0) i++;
        Bytes out{0x02};
        const bool pad = (v[i] & 0x80) != 0;
        out.push_back(static_cast<uint8_t>(32 - i + (pad ? 1 : 0)));
        if(pad) out.push_back(0);
        out.insert(out.end(), v + i, v + 32);
        return out;
    };
    Bytes r = integer(rs), s = integer(rs + 32);
    // Each INTEGER is at most 2 + 33 bytes, so the body never exceeds 70 bytes and a one-byte
    // short-form length is enough.
    Bytes out{0x30, static_cast<uint8_t>(r.size() + s.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Reverses der_signature for openssl's output, assuming short-form lengths. It skips the two-byte
// SEQUENCE header, then reads each INTEGER's length and right-aligns its last 32 or fewer bytes in
// a zeroed 32-byte slot.
Bytes raw_signature(const Bytes& der) {
    Bytes rs(64, 0);
    size_t at = 2;
    for(int part = 0; part < 2; part++) {
        const size_t len = der.at(at + 1);
        const uint8_t* v = der.data() + at + 2;
        const size_t take = len > 32 ? 32 : len;
        // A 33-byte integer (with its sign pad) drops its leading byte. A 31-byte s is copied to
        // rs[33..63], leaving rs[32] zero.
        memcpy(rs.data() + part * 32 + (32 - take), v + (len - take), take);
        at += 2 + len;
    }
    return rs;
}

TEST(CryptoOracle, EcdsaAndEcdhWithOpenssl) {
    const std::string dir = scratch_dir();
    int status = 0;
    // openssl makes the peer key, exports its public half as DER, and signs the message with
    // SHA-256. Each step's exit status is checked before its output is used.
    shell("openssl ecparam -name prime256v1 -genkey -noout -out " + dir + "/peer.pem 2>&1", &status);
    ASSERT_EQ(status, 0);
    shell("openssl ec -in " + dir + "/peer.pem -pubout -outform DER -out " + dir + "/peer_pub.der 2>&1", &status);
    ASSERT_EQ(status, 0);
    const Bytes peer_pub_der = read_file(dir + "/peer_pub.der");
    ASSERT_EQ(peer_pub_der.size(), 91u);
    const Bytes message = crypto_test::ascii("a message signed on both sides");
    write_file(dir + "/msg.bin", message);
    shell("openssl dgst -sha256 -sign " + dir + "/peer.pem -out " + dir + "/peer_sig.der " + dir + "/msg.bin", &status);
    ASSERT_EQ(status, 0);
    const Bytes peer_sig = raw_signature(read_file(dir + "/peer_sig.der"));

    Bytes our_pub, our_sig, our_secret;
    in_firmware([&] {
        P256Keypair pair;
        ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        our_pub.assign(pair.Pubkey().ConstBytes(), pair.Pubkey().ConstBytes() + 65);
        P256ECDSASignature sig;
        ASSERT_EQ(pair.ECDSA_sign_msg(message.data(), message.size(), sig), CHIP_NO_ERROR);
        our_sig.assign(sig.ConstBytes(), sig.ConstBytes() + 64);

        P256PublicKey peer;
        // The peer's point follows the 26-byte header, which is confirmed by the 91-byte size
        // check above.
        memcpy(peer.bytes, peer_pub_der.data() + 26, 65);
        P256ECDSASignature theirs;
        memcpy(theirs.Bytes(), peer_sig.data(), 64);
        theirs.SetLength(64);
        EXPECT_EQ(peer.ECDSA_validate_msg_signature(message.data(), message.size(), theirs), CHIP_NO_ERROR);
        P256ECDHDerivedSecret secret;
        ASSERT_EQ(pair.ECDH_derive_secret(peer, secret), CHIP_NO_ERROR);
        our_secret.assign(secret.ConstBytes(), secret.ConstBytes() + secret.Length());
    });
    // The firmware outputs are wrapped in the DER forms openssl reads: SubjectPublicKeyInfo for
    // the key and ECDSA-Sig-Value for the raw r||s signature.
    write_file(dir + "/our_pub.der", spki(our_pub.data()));
    write_file(dir + "/our_sig.der", der_signature(our_sig.data()));
    const std::string verified = shell("openssl dgst -sha256 -keyform DER -verify " + dir + "/our_pub.der -signature " +
                                           dir + "/our_sig.der " + dir + "/msg.bin 2>&1",
        &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_NE(verified.find("Verified OK"), std::string::npos);
    shell("openssl pkey -pubin -inform DER -in " + dir + "/our_pub.der -out " + dir + "/our_pub.pem 2>&1", &status);
    ASSERT_EQ(status, 0);
    // This is the other side of ECDH: openssl combines its private key with the firmware's public
    // key, after the PEM conversion just before. Equal raw secrets show that both sides derived
    // the same value.
    shell("openssl pkeyutl -derive -inkey " + dir + "/peer.pem -peerkey " + dir + "/our_pub.pem -out " + dir +
              "/secret.bin 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(to_hex(read_file(dir + "/secret.bin")), to_hex(our_secret));
}

TEST(CryptoOracle, CertificateRequestVerifiesWithOpenssl) {
    Bytes csr, pub;
    in_firmware([&] {
        // Debug level is set before the request is made. The last check of this test expects a
        // "CSR: 30" line in the captured log, where 0x30 is the DER SEQUENCE tag that opens the
        // request.
        mivo_log_set_level(MivoLogLevelDebug);
        P256Keypair pair;
        ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        uint8_t out[400];
        size_t length = sizeof(out);
        // length goes in as the buffer capacity (400) and comes back as the number of bytes
        // written.
        ASSERT_EQ(pair.NewCertificateSigningRequest(out, length), CHIP_NO_ERROR);
        csr.assign(out, out + length);
        pub.assign(pair.Pubkey().ConstBytes(), pair.Pubkey().ConstBytes() + 65);
        size_t too_small = 100;
        // A 100-byte buffer is refused, and the length comes back as 0 rather than as the size
        // needed.
        EXPECT_EQ(pair.NewCertificateSigningRequest(out, too_small), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(too_small, 0u);
    });
    const std::string dir = scratch_dir();
    write_file(dir + "/csr.der", csr);
    int status = 0;
    const std::string out = shell("openssl req -inform DER -in " + dir + "/csr.der -verify -noout 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    // The public key inside the request is extracted and re-encoded as DER. It must match the
    // firmware's key wrapped by spki byte for byte.
    shell("openssl req -inform DER -in " + dir + "/csr.der -pubkey -noout | openssl pkey -pubin -outform DER -out " + dir +
              "/csr_pub.der",
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(to_hex(read_file(dir + "/csr_pub.der")), to_hex(spki(pub.data())));
    EXPECT_NE(crypto_test::firmware_log().find("CSR: 30"), std::string::npos);
}

} // namespace
