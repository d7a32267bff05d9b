/*
 * Builds a throwaway certificate chain for tests and commissions a fabric from it. TestCa's
 * constructor makes a root key pair and a self-signed root certificate, plus, when asked, an
 * intermediate signed by the root. NocFor issues node certificates under whichever of the two ends
 * the chain. CommissionFabric drives a FabricTable in order: it has the table make a pending key
 * and request, takes the key out of the request, issues a certificate for it, then adds the root
 * and the node and intermediate certificates before an optional commit.
 */
#include "test_fabric.h"

#include "matter_certs.h"

#include <credentials/CHIPCert.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fabric_test {

namespace {

using namespace chip::Credentials;

// Both CA certificates carry certificate-signing and revocation-list-signing usage and nothing
// else.
constexpr uint16_t kCaUsage = kKeyUsage_KeyCertSign | kKeyUsage_CRLSign;

} // namespace

TestCa::TestCa(const CaOptions& options) : mOptions(options) {
    EXPECT_EQ(mRootKey.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    matter_test::CertSpec root;
    root.subject.ids = {{kDNAttr_MatterRCACId, options.rcacId}};
    // Self-signed: the issuer name equals the subject name, and below the same key is both subject
    // and signer.
    root.issuer = root.subject;
    root.notAfter = options.notAfter;
    root.isCA = true;
    // With an intermediate below it, the root must allow one more CA level (pathLen 1); alone it
    // allows none.
    root.pathLen = options.withIcac ? 1 : 0;
    root.keyUsage = kCaUsage;
    root.subjectKey = &mRootKey;
    root.issuerKey = &mRootKey;
    mRcac = matter_test::BuildCert(root);
    // Without an intermediate, mIcaKey stays uninitialized and mIcac stays empty. NocFor and
    // Icac() read that emptiness as "no intermediate".
    if(!options.withIcac) return;
    EXPECT_EQ(mIcaKey.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    matter_test::CertSpec ica;
    // The intermediate's identifier is the root's plus one, e.g. 0xCACACACA00000001 gives
    // 0xCACACACA00000002. NocFor rebuilds the issuer name by the same rule, so the two must stay
    // in step.
    ica.subject.ids = {{kDNAttr_MatterICACId, options.rcacId + 1}};
    ica.issuer = root.subject;
    ica.notAfter = options.notAfter;
    ica.isCA = true;
    ica.pathLen = 0;
    ica.keyUsage = kCaUsage;
    ica.subjectKey = &mIcaKey;
    ica.issuerKey = &mRootKey;
    mIcac = matter_test::BuildCert(ica);
}

Bytes TestCa::NocFor(const chip::Crypto::P256PublicKey& publicKey, uint64_t nodeId, const NocOptions& options) const {
    matter_test::CertSpec noc;
    // A fabric identifier of 0 in the options means the authority's own, which by default is
    // 0xFAB000000000001D.
    noc.subject.ids = {{kDNAttr_MatterNodeId, nodeId}, {kDNAttr_MatterFabricId, options.fabricId ? options.fabricId : FabricId()}};
    // The issuer name must match the signing CA's subject exactly, so it is rebuilt from the
    // identifiers the constructor used.
    if(mIcac.empty()) {
        noc.issuer.ids = {{kDNAttr_MatterRCACId, mOptions.rcacId}};
    } else {
        noc.issuer.ids = {{kDNAttr_MatterICACId, mOptions.rcacId + 1}};
    }
    noc.notBefore = options.notBefore;
    noc.notAfter = options.notAfter;
    noc.keyUsage = kKeyUsage_DigitalSignature;
    noc.purposes = {kKeyPurpose_ClientAuth, kKeyPurpose_ServerAuth};
    noc.subjectPublicKey = &publicKey;
    // The signing key follows the same choice as the issuer name: the root key without an
    // intermediate, the intermediate's key with one.
    noc.issuerKey = mIcac.empty() ? &mRootKey : &mIcaKey;
    noc.corruptSignature = options.corruptSignature;
    return matter_test::BuildCert(noc);
}

// Finds the key by byte pattern rather than by parsing the DER. The first place those four bytes
// appear is taken, so an earlier run of the same bytes would be picked instead.
chip::Crypto::P256PublicKey PublicKeyOfCsr(const Bytes& csr) {
    // SubjectPublicKeyInfo's BIT STRING: 03 42 00, then the point 04 || X || Y.
    const uint8_t marker[] = {0x03, 0x42, 0x00, 0x04};
    chip::Crypto::P256PublicKey key;
    const auto at = std::search(csr.begin(), csr.end(), std::begin(marker), std::end(marker));
    // A match needs the 3 header bytes plus the 65 point bytes after its start. If there is no
    // match or it is too short, the test fails and the key is returned untouched.
    EXPECT_TRUE(at != csr.end() && csr.end() - at >= 3 + 65) << "no P-256 key in the request";
    // at + 3 skips 03 42 00, so the copy starts with the 04 tag and takes the whole uncompressed
    // point.
    if(at != csr.end() && csr.end() - at >= 3 + 65) memcpy(key.Bytes(), &*(at + 3), 65);
    return key;
}

Bytes TestCa::NocForCsr(const Bytes& csr, uint64_t nodeId, const NocOptions& options) const {
    return NocFor(PublicKeyOfCsr(csr), nodeId, options);
}

chip::FabricIndex CommissionFabric(chip::FabricTable& table, const TestCa& ca, uint64_t nodeId, chip::NodeId admin,
    bool commit) {
    // Only csrSpan's size after the call is copied into the request passed on, not the whole
    // buffer.
    uint8_t csr[chip::Crypto::kMIN_CSR_Buffer_Size];
    chip::MutableByteSpan csrSpan(csr);
    // The certificate below is issued for this pending key's public key, so the key must exist
    // first.
    EXPECT_EQ(table.AllocatePendingOperationalKey(csrSpan), CHIP_NO_ERROR);
    const Bytes noc = ca.NocForCsr(Bytes(csrSpan.data(), csrSpan.data() + csrSpan.size()), nodeId);
    // The root is made pending before AddNewFabric, which builds the fabric on it.
    EXPECT_EQ(table.AddNewPendingTrustedRootCert(chip::ByteSpan(ca.Rcac().data(), ca.Rcac().size())), CHIP_NO_ERROR);
    // Stays kUndefinedFabricIndex if AddNewFabric fails, and that is what the caller gets back.
    chip::FabricIndex index = chip::kUndefinedFabricIndex;
    EXPECT_EQ(table.AddNewFabric(chip::ByteSpan(noc.data(), noc.size()), chip::ByteSpan(ca.Icac().data(), ca.Icac().size()),
                  kTestVendorId, chip::ByteSpan(kTestIpkEpochKey), admin, index),
        CHIP_NO_ERROR);
    // With commit false the fabric stays pending, and the caller decides what happens to it.
    if(commit) {
        EXPECT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
    }
    return index;
}

} // namespace fabric_test
