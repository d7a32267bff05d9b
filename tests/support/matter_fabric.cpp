// Test fabrics: their certificate authorities and the device-side list.
#include "matter_fabric.h"

#include <credentials/CHIPCert.h>
#include <credentials/GroupKeyStore.h>
#include <crypto/CHIPCryptoPAL.h>

#include <gtest/gtest.h>

#include <cstring>

namespace matter_test {

using namespace chip;
using namespace chip::Credentials;

namespace {

// Held by shared_ptr, so copies of an OperationalIdentity share one key.
std::shared_ptr<Crypto::P256Keypair> NewKey() {
    auto key = std::make_shared<Crypto::P256Keypair>();
    EXPECT_EQ(key->Initialize(Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    return key;
}

// On success, out shrinks to the certificate's size. An empty certificate, such as the ICAC when
// the root issued the NOC, succeeds with a zero-length span. A span that is too small is left
// unchanged.
CHIP_ERROR CopyOut(const CertBytes& cert, MutableByteSpan& out) {
    if(cert.size() > out.size()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if(!cert.empty()) std::memcpy(out.data(), cert.data(), cert.size());
    out.reduce_size(cert.size());
    return CHIP_NO_ERROR;
}

} // namespace

// The root public key comes from the CA. The compressed fabric id is computed from it, and the IPK
// is derived from a random epoch key. That order matters: the derivation needs the compressed id.
TestFabric::TestFabric(uint64_t id, bool icacToo)
    : fabricId(id), withIcac(icacToo),
      mCa(std::make_shared<fabric_test::TestCa>(fabric_test::CaOptions{.fabricId = id, .withIcac = icacToo})) {
    rcac = mCa->Rcac();
    icac = mCa->Icac();
    rootPublicKey = mCa->RootKey().Pubkey();
    EXPECT_EQ(GenerateCompressedFabricId(rootPublicKey, fabricId, compressedFabricId), CHIP_NO_ERROR);
    EXPECT_EQ(Crypto::DRBG_get_bytes(epochKey.data(), epochKey.size()), CHIP_NO_ERROR);
    MutableByteSpan ipkSpan(ipk.data(), ipk.size());
    EXPECT_EQ(Credentials::DeriveGroupOperationalKey(ByteSpan(epochKey.data(), epochKey.size()), compressedFabricId, ipkSpan),
        CHIP_NO_ERROR);
}

OperationalIdentity TestFabric::Issue(NodeId nodeId, uint32_t notAfter) const {
    OperationalIdentity id;
    id.nodeId = nodeId;
    id.key = NewKey();
    id.noc = IssueNOC(nodeId, id.key->Pubkey(), notAfter);
    // The identity carries the fabric's ICAC, so the device can present the whole chain.
    id.icac = icac;
    return id;
}

CertBytes TestFabric::IssueNOC(NodeId nodeId, const Crypto::P256PublicKey& publicKey, uint32_t notAfter) const {
    // notBefore is one day (86400 s) before kTestLastKnownGood, so the NOC is already valid at the
    // device's default check time.
    return mCa->NocFor(publicKey, nodeId, {.notBefore = kTestLastKnownGood - 86400, .notAfter = notAfter});
}

FabricIndex TestFabrics::Add(const TestFabric& fabric, const OperationalIdentity& identity) {
    // Indices are size plus one: the first fabric gets 1, then 2, and so on. Nothing is removed,
    // so indices are never reused, and adding the same fabric twice gives two entries.
    const auto index = static_cast<FabricIndex>(mEntries.size() + 1);
    // Copies the fabric's data at Add time; later changes to the TestFabric do not reach the list.
    mEntries.push_back(Entry{index, fabric.fabricId, fabric.rootPublicKey, fabric.rcac, fabric.ipk, identity});
    return index;
}

const TestFabrics::Entry* TestFabrics::Find(FabricIndex index) const {
    for(const Entry& e : mEntries)
        if(e.index == index) return &e;
    return nullptr;
}

// `i` is a position in the list, not a fabric index; returning false past the end ends the
// responder's enumeration.
bool TestFabrics::GetFabric(size_t i, Fabric& out) {
    if(i >= mEntries.size()) return false;
    const Entry& e = mEntries[i];
    out.fabricIndex = e.index;
    out.fabricId = e.fabricId;
    out.nodeId = e.identity.nodeId;
    out.rootPublicKey = e.rootPublicKey;
    return true;
}

bool TestFabrics::GetIPK(FabricIndex fabricIndex, size_t i, uint8_t (&out)[CASE::kIPKLength]) {
    const Entry* e = Find(fabricIndex);
    // Each fabric has one IPK, so only i == 0 succeeds; an unknown fabric index also fails.
    if(!e || i != 0) return false;
    std::memcpy(out, e->ipk.data(), sizeof out);
    return true;
}

CHIP_ERROR TestFabrics::FetchRootCert(FabricIndex fabricIndex, MutableByteSpan& out) {
    const Entry* e = Find(fabricIndex);
    return e ? CopyOut(e->rcac, out) : CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR TestFabrics::FetchICACert(FabricIndex fabricIndex, MutableByteSpan& out) {
    const Entry* e = Find(fabricIndex);
    return e ? CopyOut(e->identity.icac, out) : CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR TestFabrics::FetchNOCCert(FabricIndex fabricIndex, MutableByteSpan& out) {
    const Entry* e = Find(fabricIndex);
    return e ? CopyOut(e->identity.noc, out) : CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR TestFabrics::SignWithOpKeypair(FabricIndex fabricIndex, ByteSpan message, Crypto::P256ECDSASignature& out) {
    const Entry* e = Find(fabricIndex);
    // Signs with the identity's own key, which must be non-null.
    if(!e) return CHIP_ERROR_INVALID_ARGUMENT;
    return e->identity.key->ECDSA_sign_msg(message.data(), message.size(), out);
}

} // namespace matter_test
