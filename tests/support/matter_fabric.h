// Fabrics for the CASE tests: a fabric's certificate authority (the tests'
// TestCa: root and, when asked, an intermediate) issuing operational
// certificates, its IPK, and the device-side fabric list the CASE responder
// reads. Everything runs on the booted core (keys and signatures).
#pragma once

#include "matter_certs.h"
#include "test_fabric.h"

#include <access/SubjectDescriptor.h>
#include <protocols/secure_channel/CASESession.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace matter_test {

// The firmware's build time: the last-known-good time until one is set.
inline constexpr uint32_t kTestLastKnownGood = 750270532;
inline constexpr uint32_t kTestYear = 365 * 86400;

// One node's operational identity on a fabric.
struct OperationalIdentity {
    chip::NodeId nodeId = chip::kUndefinedNodeId;
    CertBytes noc;
    CertBytes icac; // empty when the root issued the NOC
    std::shared_ptr<chip::Crypto::P256Keypair> key;
};

class TestFabric {
public:
    TestFabric(uint64_t fabricId, bool withIcac);

    // A NOC for `nodeId` with a fresh key, valid until `notAfter` (seconds
    // since 2000-01-01; 0: no expiry).
    OperationalIdentity Issue(chip::NodeId nodeId, uint32_t notAfter = kTestLastKnownGood + 10 * kTestYear) const;
    // A NOC for a key held elsewhere (the device's, from its CSR).
    CertBytes IssueNOC(chip::NodeId nodeId, const chip::Crypto::P256PublicKey& publicKey,
                       uint32_t notAfter = kTestLastKnownGood + 10 * kTestYear) const;

    uint64_t fabricId = 0;
    bool withIcac = false;
    CertBytes rcac;
    CertBytes icac;
    chip::Crypto::P256PublicKey rootPublicKey;
    uint64_t compressedFabricId = 0;
    // Group key set 0: the epoch key AddNOC carries, and the operational key
    // derived from it (HKDF with the compressed fabric id, "GroupKey v1.0").
    std::array<uint8_t, 16> epochKey{};
    std::array<uint8_t, 16> ipk{};

private:
    std::shared_ptr<fabric_test::TestCa> mCa;
};

// The device's fabrics as the CASE responder reads them.
class TestFabrics : public chip::CASEFabricDelegate {
public:
    // Adds the device to `fabric` as `identity`; returns its fabric index
    // (1, 2, ...).
    chip::FabricIndex Add(const TestFabric& fabric, const OperationalIdentity& identity);
    // The device's UTC time from a source it trusts, which the peer's
    // certificates are checked against.
    chip::Credentials::CertCheckTime time = kTestLastKnownGood;

    bool GetFabric(size_t i, Fabric& out) override;
    bool GetIPK(chip::FabricIndex fabricIndex, size_t i, uint8_t (&out)[chip::CASE::kIPKLength]) override;
    CHIP_ERROR FetchRootCert(chip::FabricIndex fabricIndex, chip::MutableByteSpan& out) override;
    CHIP_ERROR FetchICACert(chip::FabricIndex fabricIndex, chip::MutableByteSpan& out) override;
    CHIP_ERROR FetchNOCCert(chip::FabricIndex fabricIndex, chip::MutableByteSpan& out) override;
    CHIP_ERROR SignWithOpKeypair(chip::FabricIndex fabricIndex, chip::ByteSpan message,
                                 chip::Crypto::P256ECDSASignature& out) override;
    chip::Credentials::CertCheckTime GetCertCheckTime() override { return time; }

private:
    struct Entry {
        chip::FabricIndex index;
        uint64_t fabricId;
        chip::Crypto::P256PublicKey rootPublicKey;
        CertBytes rcac;
        std::array<uint8_t, 16> ipk;
        OperationalIdentity identity;
    };
    const Entry* Find(chip::FabricIndex index) const;
    std::vector<Entry> mEntries;
};

} // namespace matter_test
