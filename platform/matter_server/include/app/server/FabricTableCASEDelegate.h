// The node's fabric table as the CASE responder reads it: every fabric,
// committed or not (a controller opens CASE before CommissioningComplete),
// with its certificates, operational key and IPK.
#pragma once

#include <credentials/FabricTable.h>
#include <protocols/secure_channel/CASESession.h>

#include <cstddef>
#include <cstdint>

namespace chip {

class FabricTableCASEDelegate final : public CASEFabricDelegate {
public:
    explicit FabricTableCASEDelegate(FabricTable& table) : mTable(table) {}

    bool GetFabric(size_t i, Fabric& out) override;
    bool GetIPK(FabricIndex fabricIndex, size_t i, uint8_t (&out)[CASE::kIPKLength]) override;
    CHIP_ERROR FetchRootCert(FabricIndex fabricIndex, MutableByteSpan& out) override {
        return mTable.FetchRootCert(fabricIndex, out);
    }
    CHIP_ERROR FetchICACert(FabricIndex fabricIndex, MutableByteSpan& out) override {
        return mTable.FetchICACert(fabricIndex, out);
    }
    CHIP_ERROR FetchNOCCert(FabricIndex fabricIndex, MutableByteSpan& out) override {
        return mTable.FetchNOCCert(fabricIndex, out);
    }
    CHIP_ERROR SignWithOpKeypair(FabricIndex fabricIndex, ByteSpan message, Crypto::P256ECDSASignature& out) override {
        return mTable.SignWithOpKeypair(fabricIndex, message, out);
    }
    Credentials::CertCheckTime GetCertCheckTime() override { return mTable.GetCertCheckTime(); }

private:
    FabricTable& mTable;
};

} // namespace chip
