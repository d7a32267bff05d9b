// The fabrics this node belongs to, as stored: the table reads the stored
// list of fabric indices when the server starts.
#pragma once

#include <access/SubjectDescriptor.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>

#include <cstddef>
#include <cstdint>

namespace chip {

inline constexpr FabricIndex kMinValidFabricIndex = 1;
inline constexpr FabricIndex kMaxValidFabricIndex = 254;

class FabricTable {
public:
    static constexpr size_t kMaxFabrics = 5;
    // Key of the stored index list: a TLV structure {0: next index (u8),
    // 1: array of the fabric indices in use (u8)}.
    static constexpr const char* kFabricIndexInfoKey = "g/fidx";

    // A missing list is an empty table; a malformed one is an error.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    uint8_t FabricCount() const { return mFabricCount; }
    bool HasFabricIndex(FabricIndex index) const;

private:
    PersistentStorageDelegate* mStorage = nullptr;
    FabricIndex mIndices[kMaxFabrics] = {};
    uint8_t mFabricCount = 0;
    FabricIndex mNextAvailableFabricIndex = kMinValidFabricIndex;
};

} // namespace chip
