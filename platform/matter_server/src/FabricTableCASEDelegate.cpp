// The fabric table behind the CASE responder.
#include <app/server/FabricTableCASEDelegate.h>

#include <crypto/chip_crypto.h>

#include <cstring>

namespace chip {

// Returns false once i passes the last fabric, so a caller can enumerate by counting up from 0
// until false.
bool FabricTableCASEDelegate::GetFabric(size_t i, Fabric& out) {
    const auto fabrics = mTable.Fabrics();
    if(i >= fabrics.size()) return false;
    const FabricInfo& f = fabrics[i];
    out.fabricIndex = f.GetFabricIndex();
    out.fabricId = f.GetFabricId();
    out.nodeId = f.GetNodeId();
    out.rootPublicKey = f.GetRootPubkey();
    return true;
}

bool FabricTableCASEDelegate::GetIPK(FabricIndex fabricIndex, size_t i, uint8_t (&out)[CASE::kIPKLength]) {
    FabricTable::IpkOperationalKeys keys;
    // Key i is found only if the fabric lookup succeeds and i is below the number of keys returned
    // for it.
    const bool found = mTable.GetIpkOperationalKeys(fabricIndex, keys) == CHIP_NO_ERROR && i < keys.count;
    if(found) std::memcpy(out, keys.keys[i], sizeof out);
    // The local copy of every key is wiped whether or not one was found.
    Crypto::ClearSecretData(&keys.keys[0][0], sizeof keys.keys);
    return found;
}

} // namespace chip
