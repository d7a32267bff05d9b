// The attestation and NOCSR elements and their DAC signatures, checked by
// openssl with the committed DAC's public key.

#include "cert_builder.h"

#include <credentials/DeviceAttestationConstructor.h>
#include <credentials/DeviceAttestationProvider.h>
#include <lib/core/TLV.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace chip;
using namespace chip::Credentials;
using creds_test::OpensslVerifies;
using crypto_test::Bytes;
using crypto_test::in_firmware;
using crypto_test::read_file;
using crypto_test::scratch_dir;
using crypto_test::shell;
using crypto_test::write_file;

// The directory of the committed attestation material, given to the build as MATERIAL_DIR.
const std::string kMaterial = MATERIAL_DIR;

ByteSpan Span(const Bytes& b) {
    return ByteSpan(b.data(), b.size());
}

// Used to form elements || challenge, the bytes a DAC signature covers; the openssl checks below
// prove that the challenge is included.
Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The structure's fields as (tag, bytes or the integer's little-endian bytes).
std::vector<std::pair<uint32_t, Bytes>> Fields(const Bytes& tlv) {
    std::vector<std::pair<uint32_t, Bytes>> fields;
    TLV::TLVReader r;
    r.Init(Span(tlv));
    EXPECT_EQ(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()), CHIP_NO_ERROR);
    TLV::TLVType outer;
    EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    // Next stops at the end of the container or at the first error, so a malformed tail just
    // shortens the list.
    while(r.Next() == CHIP_NO_ERROR) {
        Bytes value;
        ByteSpan bytes;
        uint32_t number;
        if(r.Get(bytes) == CHIP_NO_ERROR) {
            value.assign(bytes.data(), bytes.data() + bytes.size());
        } else if(r.Get(number) == CHIP_NO_ERROR) {
            // For example, 0x2CB8F3C4 becomes C4 F3 B8 2C, the same order the expected timestamp
            // field is built in.
            for(int i = 0; i < 4; i++) value.push_back(static_cast<uint8_t>(number >> (8 * i)));
        }
        // Only the tag number is kept, so context tags 1 to 4 compare as the plain numbers 1 to 4.
        fields.emplace_back(TLV::TagNumFromTag(r.GetTag()), value);
    }
    EXPECT_EQ(r.ExitContainer(outer), CHIP_NO_ERROR);
    return fields;
}

// 32 bytes is the nonce length accepted; the bad-input test shows that 31 is refused, as is a
// challenge of 15 bytes.
const Bytes kNonce(32, 0x5A);
const Bytes kChallenge(16, 0xC7);

TEST(AttestationElements, FieldsAndSignatureVerifiedByOpenssl) {
    const Bytes cd = read_file(kMaterial + "/cd.der");
    const Bytes firmware = {0x01, 0x02, 0x03};
    struct Case {
        const char* name;
        Bytes firmwareInfo;
        uint32_t timestamp;
    };
    // The timestamp is 0 without firmware information and a real value with it, so both paths of
    // the constructor are covered.
    const Case cases[] = {{"no firmware information", {}, 0}, {"with firmware information", firmware, 0x2CB8F3C4}};
    for(const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes elements, signature;
        in_firmware([&] {
            uint8_t out[kMaxRspLen];
            MutableByteSpan span(out);
            ASSERT_EQ(ConstructAttestationElements(Span(cd), Span(kNonce), tc.timestamp, Span(tc.firmwareInfo), span),
                CHIP_NO_ERROR);
            elements.assign(span.data(), span.data() + span.size());
            // A raw signature is r || s, 32 bytes each, which OpensslVerifies rewraps as DER.
            uint8_t sig[64];
            MutableByteSpan sig_span(sig);
            ASSERT_EQ(SignElementsWithDAC(*GetSettingDACProvider(), Span(elements), Span(kChallenge), sig_span), CHIP_NO_ERROR);
            signature.assign(sig_span.data(), sig_span.data() + sig_span.size());
        });
        // Tag 3, the timestamp, is present even when it is 0. Tag 4 is expected only when firmware
        // information was given.
        std::vector<std::pair<uint32_t, Bytes>> expected = {
            {1, cd}, {2, kNonce}, {3, {static_cast<uint8_t>(tc.timestamp), static_cast<uint8_t>(tc.timestamp >> 8),
                                         static_cast<uint8_t>(tc.timestamp >> 16), static_cast<uint8_t>(tc.timestamp >> 24)}}};
        if(!tc.firmwareInfo.empty()) expected.emplace_back(4, tc.firmwareInfo);
        EXPECT_EQ(Fields(elements), expected);
        const Bytes dac = read_file(kMaterial + "/dac.der");
        EXPECT_TRUE(OpensslVerifies(dac, Concat(elements, kChallenge), signature));
        // The same signature must fail over the elements alone.
        EXPECT_FALSE(OpensslVerifies(dac, elements, signature)) << "the challenge is part of what is signed";
    }
}

TEST(NOCSRElements, CsrOfAFreshKeySignedByTheDac) {
    Bytes csr, elements, signature;
    in_firmware([&] {
        Crypto::P256Keypair operational;
        ASSERT_EQ(operational.Initialize(Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        uint8_t csr_buf[Crypto::kMIN_CSR_Buffer_Size];
        size_t csr_len = sizeof(csr_buf);
        // csr_len goes in as the buffer size and comes back as the CSR's length.
        ASSERT_EQ(operational.NewCertificateSigningRequest(csr_buf, csr_len), CHIP_NO_ERROR);
        csr.assign(csr_buf, csr_buf + csr_len);
        uint8_t out[kMaxRspLen];
        MutableByteSpan span(out);
        ASSERT_EQ(ConstructNOCSRElements(Span(csr), Span(kNonce), span), CHIP_NO_ERROR);
        elements.assign(span.data(), span.data() + span.size());
        uint8_t sig[64];
        MutableByteSpan sig_span(sig);
        ASSERT_EQ(SignElementsWithDAC(*GetSettingDACProvider(), Span(elements), Span(kChallenge), sig_span), CHIP_NO_ERROR);
        signature.assign(sig_span.data(), sig_span.data() + sig_span.size());
    });
    // The NOCSR elements hold only the CSR and the nonce, and nothing else.
    EXPECT_EQ(Fields(elements), (std::vector<std::pair<uint32_t, Bytes>>{{1, csr}, {2, kNonce}}));
    EXPECT_TRUE(OpensslVerifies(read_file(kMaterial + "/dac.der"), Concat(elements, kChallenge), signature));
    const std::string path = scratch_dir() + "/csr.der";
    write_file(path, csr);
    int status = -1;
    // openssl req -verify checks the CSR's signature with the key inside it, so exit status 0
    // means the CSR was signed by its own fresh key.
    shell("openssl req -inform DER -in " + path + " -verify -noout 2>&1", &status);
    EXPECT_EQ(status, 0);
}

TEST(AttestationElements, BadInputsRefused) {
    const Bytes cd = read_file(kMaterial + "/cd.der");
    in_firmware([&] {
        uint8_t out[kMaxRspLen];
        uint8_t sig[64];
        const Bytes shortNonce(31, 1);
        struct Case {
            const char* name;
            std::function<CHIP_ERROR()> call;
            CHIP_ERROR expected;
        };
        // Each case makes its own span over the shared buffer, so a failed call does not shrink
        // the next case's output space.
        const Case cases[] = {
            {"attestation nonce of 31 bytes",
                [&] {
                    MutableByteSpan s(out);
                    return ConstructAttestationElements(Span(cd), Span(shortNonce), 0, {}, s);
                },
                CHIP_ERROR_INVALID_ARGUMENT},
            {"no declaration",
                [&] {
                    MutableByteSpan s(out);
                    // An empty declaration is refused even with a good nonce.
                    return ConstructAttestationElements({}, Span(kNonce), 0, {}, s);
                },
                CHIP_ERROR_INVALID_ARGUMENT},
            {"CSR nonce of 31 bytes",
                [&] {
                    MutableByteSpan s(out);
                    return ConstructNOCSRElements(Span(cd), Span(shortNonce), s);
                },
                CHIP_ERROR_INVALID_ARGUMENT},
            {"elements larger than the buffer",
                [&] {
                    // 100 bytes cannot hold the declaration plus the nonce, so the constructor has
                    // to report the size problem instead of truncating.
                    MutableByteSpan s(out, 100);
                    return ConstructAttestationElements(Span(cd), Span(kNonce), 0, {}, s);
                },
                CHIP_ERROR_BUFFER_TOO_SMALL},
            {"challenge of 15 bytes",
                [&] {
                    MutableByteSpan s(sig);
                    const Bytes challenge(15, 1);
                    // The declaration bytes stand in for the elements here; only the 15-byte
                    // challenge decides the outcome.
                    return SignElementsWithDAC(*GetSettingDACProvider(), Span(cd), Span(challenge), s);
                },
                CHIP_ERROR_INVALID_ARGUMENT},
        };
        for(const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            EXPECT_EQ(tc.call(), tc.expected);
        }
    });
}

} // namespace
