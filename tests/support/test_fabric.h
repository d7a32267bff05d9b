#pragma once
// A controller's certificate authority for the tests: a root (and an
// intermediate) of its own, operational certificates for a key or for a
// device's certificate request, and a fabric commissioned into a table the
// way AddNOC does it. Runs on the booted core with the stack started.
#include <credentials/FabricTable.h>
#include <crypto/chip_crypto.h>

#include <cstdint>
#include <vector>

namespace fabric_test {

using Bytes = std::vector<uint8_t>;

// The epoch key of group key set 0 the tests' controller hands out.
inline constexpr uint8_t kTestIpkEpochKey[16] = {0x4a, 0x71, 0xcd, 0xd7, 0xb2, 0xa3, 0xca, 0x90,
                                                 0x24, 0xf9, 0x6f, 0x3c, 0x96, 0xa1, 0x9d, 0xee};
inline constexpr uint16_t kTestVendorId = 0xFFF1;
inline constexpr chip::NodeId kTestAdminNodeId = 0x112233;

struct CaOptions {
    uint64_t fabricId = 0xFAB000000000001Dull;
    uint64_t rcacId = 0xCACACACA00000001ull;
    bool withIcac = false;
    uint32_t notAfter = 0; // 0: no expiry
};

struct NocOptions {
    uint32_t notBefore = 0;
    uint32_t notAfter = 0;
    uint64_t fabricId = 0; // 0: the authority's
    bool corruptSignature = false;
};

class TestCa {
public:
    explicit TestCa(const CaOptions& options = {});
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const Bytes& Rcac() const { return mRcac; }
    const Bytes& Icac() const { return mIcac; } // empty without one
    uint64_t FabricId() const { return mOptions.fabricId; }
    const chip::Crypto::P256Keypair& RootKey() const { return mRootKey; }

    // A NOC for `publicKey`, signed by the intermediate when there is one.
    Bytes NocFor(const chip::Crypto::P256PublicKey& publicKey, uint64_t nodeId, const NocOptions& options = {}) const;
    // A NOC for the key of a DER PKCS#10 request.
    Bytes NocForCsr(const Bytes& csr, uint64_t nodeId, const NocOptions& options = {}) const;

private:
    CaOptions mOptions;
    chip::Crypto::P256Keypair mRootKey;
    chip::Crypto::P256Keypair mIcaKey;
    Bytes mRcac;
    Bytes mIcac;
};

// The public key in a DER PKCS#10 request (an uncompressed P-256 point).
chip::Crypto::P256PublicKey PublicKeyOfCsr(const Bytes& csr);

// Pending key, root and AddNewFabric with an Administer entry for `admin`,
// then a commit unless `commit` is false. The new index, or none (the
// failure is a test failure).
chip::FabricIndex CommissionFabric(chip::FabricTable& table, const TestCa& ca, uint64_t nodeId,
    chip::NodeId admin = kTestAdminNodeId, bool commit = true);

} // namespace fabric_test
