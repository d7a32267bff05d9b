// Operational certificate chains: validation as a table, the X.509 form
// against openssl, and the compressed fabric id.

#include "cert_builder.h"

#include <credentials/CHIPCert.h>
#include <lib/core/TLV.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace chip;
using namespace chip::Credentials;
using creds_test::BuildCert;
using creds_test::Bytes;
using creds_test::CertSpec;
using crypto_test::in_firmware;
using crypto_test::read_file;
using crypto_test::scratch_dir;
using crypto_test::shell;
using crypto_test::write_file;

// The firmware's build time, the last-known-good time until a real time is set.
constexpr uint32_t kLastKnownGood = 750270532;
// A year of exactly 365 days in seconds (31,536,000), with no leap days, so every offset below is
// a plain second count.
constexpr uint32_t kYear = 365 * 86400;
// The hex digits of both ids reappear in the openssl text of the converted NOC checked below.
constexpr uint64_t kFabricId = 0xFAB000000000001Dull;
constexpr uint64_t kNodeId = 0xDEDEDEDE00010001ull;

// Four fresh P-256 keypairs per construction. stranger signs nothing in a good chain; it is
// swapped in only to give the NOC a signature that no certificate in the chain can check.
struct Keys {
    Crypto::P256Keypair root, ica, node, stranger;
    Keys() {
        root.Initialize(Crypto::ECPKeyTarget::ECDSA);
        ica.Initialize(Crypto::ECPKeyTarget::ECDSA);
        node.Initialize(Crypto::ECPKeyTarget::ECDSA);
        stranger.Initialize(Crypto::ECPKeyTarget::ECDSA);
    }
};

// With withIcac false, Build ignores icac and GoodChain makes the root the NOC's issuer.
struct ChainSpec {
    CertSpec rcac, icac, noc;
    bool withIcac = true;
};

// A well-formed chain: RCAC -> ICAC -> NOC, or RCAC -> NOC.
ChainSpec GoodChain(const Keys& keys, bool withIcac) {
    // Every validity window contains kLastKnownGood, so the unchanged chain validates at that
    // time.
    ChainSpec c;
    c.withIcac = withIcac;
    // The root is self-issued: issuer equals subject and both keys are the root's. Its notAfter
    // keeps the CertSpec default, which the X.509 test expects openssl to print as Dec 31 23:59:59
    // 9999.
    c.rcac.subject = {{{kDNAttr_MatterRCACId, 0xCACACACA00000001ull}}, ""};
    c.rcac.issuer = c.rcac.subject;
    c.rcac.notBefore = kLastKnownGood - kYear;
    c.rcac.isCA = true;
    // A pathLen of 1 allows one CA below the root; "root forbidding an ICAC" sets it to 0 and is
    // refused.
    c.rcac.pathLen = 1;
    c.rcac.keyUsage = kKeyUsage_KeyCertSign | kKeyUsage_CRLSign;
    c.rcac.subjectKey = c.rcac.issuerKey = &keys.root;

    // ids[1] holds the fabric id, which must equal the NOC's; the "another fabric" case changes
    // exactly this entry.
    c.icac.subject = {{{kDNAttr_MatterICACId, 0xCACACACA00000002ull}, {kDNAttr_MatterFabricId, kFabricId}}, ""};
    c.icac.issuer = c.rcac.subject;
    c.icac.notBefore = kLastKnownGood - kYear;
    c.icac.notAfter = kLastKnownGood + 10 * kYear;
    c.icac.isCA = true;
    c.icac.pathLen = 0;
    c.icac.keyUsage = kKeyUsage_KeyCertSign | kKeyUsage_CRLSign;
    c.icac.subjectKey = &keys.ica;
    c.icac.issuerKey = &keys.root;

    // ids[0] is the node id, which the out-of-range case replaces, ids[1] the fabric id and ids[2]
    // a CASE Authenticated Tag; "node" becomes the common name openssl prints as CN = node.
    c.noc.subject = {{{kDNAttr_MatterNodeId, kNodeId}, {kDNAttr_MatterFabricId, kFabricId},
                         {kDNAttr_MatterCASEAuthTag, 0xABCD0001}},
        "node"};
    // The issuer name must equal the signer's subject. Flipping one bit of it gives
    // CHIP_ERROR_CERT_NOT_TRUSTED even though the signature is still right.
    c.noc.issuer = withIcac ? c.icac.subject : c.rcac.subject;
    // The NOC runs from one day before kLastKnownGood to one kYear after it, so the two dates are
    // 366 days apart.
    c.noc.notBefore = kLastKnownGood - 86400;
    c.noc.notAfter = kLastKnownGood + kYear;
    c.noc.keyUsage = kKeyUsage_DigitalSignature;
    // Both purposes are needed; dropping ClientAuth makes the chain fail with
    // CHIP_ERROR_CERT_USAGE_NOT_ALLOWED.
    c.noc.purposes = {kKeyPurpose_ClientAuth, kKeyPurpose_ServerAuth};
    c.noc.subjectKey = &keys.node;
    c.noc.issuerKey = withIcac ? &keys.ica : &keys.root;
    return c;
}

struct Chain {
    Bytes rcac, icac, noc;
};

// A chain without an ICAC gets an empty Bytes, which Span turns into the empty span that the
// validator takes as having no ICAC.
Chain Build(const ChainSpec& spec) {
    return {BuildCert(spec.rcac), spec.withIcac ? BuildCert(spec.icac) : Bytes{}, BuildCert(spec.noc)};
}

// A view of the vector's storage, good only while that Bytes lives and is not resized.
ByteSpan Span(const Bytes& b) {
    return ByteSpan(b.data(), b.size());
}

// Each case starts from GoodChain and applies one change before the certificates are built, so one
// deviation is tested at a time. The boundary cases show that notBefore and notAfter equal to the
// time are both accepted.
TEST(CertChain, ValidationTable) {
    struct Case {
        const char* name;
        bool withIcac;
        std::function<void(ChainSpec&, const Keys&)> change;
        CHIP_ERROR expected;
        // The node's time from a source; without one no validity period is checked.
        CertCheckTime now = kLastKnownGood;
    };
    const Case cases[] = {
        {"with ICAC", true, [](ChainSpec&, const Keys&) {}, CHIP_NO_ERROR},
        {"without ICAC", false, [](ChainSpec&, const Keys&) {}, CHIP_NO_ERROR},
        {"wrong NOC signature", true, [](ChainSpec& c, const Keys&) { c.noc.corruptSignature = true; },
            CHIP_ERROR_INVALID_SIGNATURE},
        {"wrong ICAC signature", true, [](ChainSpec& c, const Keys&) { c.icac.corruptSignature = true; },
            CHIP_ERROR_INVALID_SIGNATURE},
        {"wrong RCAC signature", false, [](ChainSpec& c, const Keys&) { c.rcac.corruptSignature = true; },
            CHIP_ERROR_INVALID_SIGNATURE},
        {"NOC signed by a stranger's key", false,
            [](ChainSpec& c, const Keys& k) { c.noc.issuerKey = &k.stranger; }, CHIP_ERROR_CERT_NOT_TRUSTED},
        {"NOC's notAfter before the time", true,
            [](ChainSpec& c, const Keys&) { c.noc.notAfter = kLastKnownGood - 1; }, CHIP_ERROR_CERT_EXPIRED},
        {"ICAC's notAfter before the time", true,
            [](ChainSpec& c, const Keys&) { c.icac.notAfter = kLastKnownGood - 1; }, CHIP_ERROR_CERT_EXPIRED},
        {"RCAC's notAfter before the time", false,
            [](ChainSpec& c, const Keys&) { c.rcac.notAfter = kLastKnownGood - 1; }, CHIP_ERROR_CERT_EXPIRED},
        {"notAfter at the time", false, [](ChainSpec& c, const Keys&) { c.noc.notAfter = kLastKnownGood; }, CHIP_NO_ERROR},
        {"every notAfter long past, without a time", true,
            [](ChainSpec& c, const Keys&) { c.noc.notAfter = c.icac.notAfter = c.rcac.notAfter = 1; }, CHIP_NO_ERROR,
            std::nullopt},
        {"notBefore ahead of the time", true,
            [](ChainSpec& c, const Keys&) { c.noc.notBefore = kLastKnownGood + 1; }, CHIP_ERROR_CERT_NOT_VALID_YET},
        {"ICAC's notBefore ahead of the time", true,
            [](ChainSpec& c, const Keys&) { c.icac.notBefore = kLastKnownGood + 1; }, CHIP_ERROR_CERT_NOT_VALID_YET},
        {"notBefore at the time", true, [](ChainSpec& c, const Keys&) { c.noc.notBefore = kLastKnownGood; }, CHIP_NO_ERROR},
        {"notBefore ahead, without a time", true,
            [](ChainSpec& c, const Keys&) {
                // All three certificates start five years ahead, and with no time none of them is
                // refused.
                c.noc.notBefore = c.icac.notBefore = c.rcac.notBefore = kLastKnownGood + 5 * kYear;
            },
            CHIP_NO_ERROR, std::nullopt},
        {"NOC claiming to be a CA", false, [](ChainSpec& c, const Keys&) { c.noc.isCA = true; },
            CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
        {"NOC without client authentication", false,
            [](ChainSpec& c, const Keys&) { c.noc.purposes = {kKeyPurpose_ServerAuth}; }, CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
        {"ICAC unable to sign certificates", true,
            [](ChainSpec& c, const Keys&) { c.icac.keyUsage = kKeyUsage_DigitalSignature; },
            CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
        {"root forbidding an ICAC", true, [](ChainSpec& c, const Keys&) { c.rcac.pathLen = 0; },
            CHIP_ERROR_CERT_USAGE_NOT_ALLOWED},
        {"ICAC of another fabric", true,
            [](ChainSpec& c, const Keys&) { c.icac.subject.ids[1].second = kFabricId + 1; }, CHIP_ERROR_FABRIC_MISMATCH},
        {"NOC naming another issuer", true,
            [](ChainSpec& c, const Keys&) { c.noc.issuer.ids[0].second ^= 1; }, CHIP_ERROR_CERT_NOT_TRUSTED},
        {"ICAC in the root's place", true, [](ChainSpec& c, const Keys&) { c.rcac.subject = c.icac.subject; },
            CHIP_ERROR_WRONG_CERT_TYPE},
        {"node id out of the operational range", false,
            [](ChainSpec& c, const Keys&) { c.noc.subject.ids[0].second = 0xFFFFFFFD00000001ull; },
            CHIP_ERROR_WRONG_NODE_ID},
    };
    // The keys are generated once and shared by every case; each case rebuilds and re-signs its
    // own certificates.
    in_firmware([&] {
        const Keys keys;
        for(const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            ChainSpec spec = GoodChain(keys, tc.withIcac);
            tc.change(spec, keys);
            const Chain chain = Build(spec);
            ChainInfo info;
            // The order is NOC, ICAC, RCAC. info is filled in only when the chain is accepted, so
            // it is checked only then.
            EXPECT_EQ(ValidateChipCertChain(Span(chain.noc), Span(chain.icac), Span(chain.rcac), tc.now, info),
                tc.expected);
            if(tc.expected != CHIP_NO_ERROR) continue;
            EXPECT_EQ(info.nodeId, kNodeId);
            EXPECT_EQ(info.fabricId, kFabricId);
            // 65 bytes is an uncompressed P-256 point (0x04, X, Y); the chain must report the
            // root's key and the node's key exactly.
            EXPECT_EQ(memcmp(info.rootPublicKey.ConstBytes(), keys.root.Pubkey().ConstBytes(), 65), 0);
            EXPECT_EQ(memcmp(info.nodePublicKey.ConstBytes(), keys.node.Pubkey().ConstBytes(), 65), 0);
        }
    });
}

// The conversion runs in the firmware and openssl runs outside it, so only the DER bytes cross
// between them, through der.
TEST(CertChain, X509FormVerifiedByOpenssl) {
    Bytes der[3];
    in_firmware([&] {
        const Keys keys;
        const Chain chain = Build(GoodChain(keys, true));
        const Bytes* tlv[3] = {&chain.rcac, &chain.icac, &chain.noc};
        for(int i = 0; i < 3; i++) {
            // span starts at the full kMaxDERCertLength buffer and is cut down to the bytes the
            // conversion wrote.
            uint8_t out[kMaxDERCertLength];
            MutableByteSpan span(out);
            ASSERT_EQ(ConvertChipCertToX509Cert(Span(*tlv[i]), span), CHIP_NO_ERROR);
            der[i].assign(span.data(), span.data() + span.size());
        }
    });
    const std::string dir = scratch_dir();
    const char* names[3] = {"rcac", "icac", "noc"};
    for(int i = 0; i < 3; i++) {
        write_file(dir + "/" + names[i] + ".der", der[i]);
        int status = -1;
        // Each DER certificate is turned into PEM, and a certificate that openssl cannot parse
        // fails here under its own name.
        shell("openssl x509 -inform DER -in " + dir + "/" + names[i] + ".der -out " + dir + "/" + names[i] + ".pem", &status);
        ASSERT_EQ(status, 0) << names[i];
    }
    int status = -1;
    // The root is the sole trust anchor and the ICAC an untrusted intermediate. -attime fixes the
    // check time, so the verdict does not depend on the host clock and the time has to fall inside
    // all three windows.
    const std::string verdict = shell("openssl verify -attime 1697000000 -CAfile " + dir + "/rcac.pem -untrusted " + dir +
                                      "/icac.pem " + dir + "/noc.pem 2>&1", &status);
    EXPECT_EQ(status, 0) << verdict;
    const std::string text = shell("openssl x509 -noout -text -in " + dir + "/noc.pem");
    // The node id, fabric id and CAT must appear under their Matter OIDs as the hex of kNodeId,
    // kFabricId and 0xABCD0001. The two dates are 366 days apart, as GoodChain sets them.
    for(const char* expected : {"CN = node", "1.3.6.1.4.1.37244.1.1 = DEDEDEDE00010001", "1.3.6.1.4.1.37244.1.5 = FAB000000000001D",
            "1.3.6.1.4.1.37244.1.6 = ABCD0001", "CA:FALSE", "Digital Signature", "TLS Web Client Authentication, TLS Web Server Authentication",
            "Not Before: Oct  9 16:28:52 2023 GMT", "Not After : Oct  9 16:28:52 2024 GMT"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    const std::string root = shell("openssl x509 -noout -text -in " + dir + "/rcac.pem");
    // The root's pathLen 1, its signing usages and its default notAfter must all survive the
    // conversion.
    for(const char* expected : {"CA:TRUE, pathlen:1", "Certificate Sign, CRL Sign", "Not After : Dec 31 23:59:59 9999 GMT"}) {
        EXPECT_NE(root.find(expected), std::string::npos) << expected << "\n" << root;
    }
}

// The NOC is decoded unchanged first, so every refusal below comes from its one change alone.
TEST(CertDecode, MalformedCertificatesRefused) {
    in_firmware([&] {
        const Keys keys;
        const Bytes good = BuildCert(GoodChain(keys, false).noc);
        ChipCertificateData data;
        ASSERT_EQ(DecodeChipCert(Span(good), data), CHIP_NO_ERROR);
        struct Case {
            const char* name;
            std::function<Bytes(Bytes)> change;
            CHIP_ERROR err;
        };
        // The "signature algorithm 2" case writes index 9: 1 byte for the structure, 3 for the
        // serial's control, tag and length, 3 for the serial itself, and then the control and tag
        // of the algorithm field. 0x16 is the TLV control byte of an anonymous array, and 0x18 is
        // an end-of-container byte left over after the certificate's structure.
        const Case cases[] = {
            {"truncated", [](Bytes b) { b.resize(b.size() - 5); return b; }, CHIP_ERROR_TLV_UNDERRUN},
            {"trailing byte", [](Bytes b) { b.push_back(0x18); return b; }, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
            {"empty", [](Bytes) { return Bytes{}; }, CHIP_END_OF_TLV},
            {"signature algorithm 2", [](Bytes b) {
                 // Serial (0x30 0x01 0x03 + 3 bytes) then the algorithm's value.
                 b[1 + 3 + 3 + 2] = 2;
                 return b;
             }, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT},
            {"not a structure", [](Bytes b) { b[0] = 0x16; return b; }, CHIP_ERROR_WRONG_TLV_TYPE},
        };
        for(const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            const Bytes bad = tc.change(good);
            EXPECT_EQ(DecodeChipCert(Span(bad), data), tc.err);
        }
    });
}

TEST(CompressedFabricId, PublishedExampleAndChain) {
    // The worked example of the Matter Core Specification (4.3.2.2).
    const Bytes root = crypto_test::hex(
        "044a9f42b1ca4840d37292bbc7f6a7e11e22200c976fc900dbc98a7a383a641cb8254a2e56d4e295a847943b4e3897c4a773e930277b4d9fbede8a052686bfacfa");
    in_firmware([&] {
        Crypto::P256PublicKey key;
        // The key is the 65-byte uncompressed point, copied straight into the key's storage.
        memcpy(key.Bytes(), root.data(), root.size());
        uint64_t id = 0;
        EXPECT_EQ(GenerateCompressedFabricId(key, 0x2906C908D115D362ull, id), CHIP_NO_ERROR);
        EXPECT_EQ(id, 0x87E1B004E235A130ull);
        // The same root with a fabric id one higher must give a different id, so the fabric id is
        // an input to the derivation.
        EXPECT_EQ(GenerateCompressedFabricId(key, 0x2906C908D115D363ull, id), CHIP_NO_ERROR);
        EXPECT_NE(id, 0x87E1B004E235A130ull);
    });
}

} // namespace
