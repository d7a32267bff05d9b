/*
 * Loads the fabric table's index list from persistent storage. The stored value is a TLV structure
 * holding the next fabric index to assign and an array of the indices in use. Init validates each
 * index as it is read, and HasFabricIndex checks duplicates against the entries accepted so far.
 */
#include <credentials/FabricTable.h>

#include <lib/core/TLV.h>

namespace chip {

namespace {
constexpr TLV::Tag kNextIndexTag = TLV::ContextTag(0);
constexpr TLV::Tag kIndicesTag = TLV::ContextTag(1);
// Room for the structure with kMaxFabrics indices.
constexpr uint16_t kIndexInfoMaxSize = 32;
} // namespace

CHIP_ERROR FabricTable::Init(PersistentStorageDelegate* storage) {
    if(storage == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    mStorage = storage;
    mFabricCount = 0;
    // These defaults stand when nothing is stored. A missing key is a fresh device, not an error.
    mNextAvailableFabricIndex = kMinValidFabricIndex;

    uint8_t buf[kIndexInfoMaxSize];
    uint16_t size = sizeof buf;
    CHIP_ERROR err = mStorage->SyncGetKeyValue(kFabricIndexInfoKey, buf, size);
    if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) return CHIP_NO_ERROR;
    if(err != CHIP_NO_ERROR) return err;

    TLV::TLVReader reader;
    reader.Init(buf, size);
    TLV::TLVType outer, array;
    if((err = reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag())) != CHIP_NO_ERROR) return err;
    if((err = reader.EnterContainer(outer)) != CHIP_NO_ERROR) return err;
    if((err = reader.Next(kNextIndexTag)) != CHIP_NO_ERROR) return err;
    // The next available index is read as stored, with no range check here.
    if((err = reader.Get(mNextAvailableFabricIndex)) != CHIP_NO_ERROR) return err;
    if((err = reader.Next(TLV::kTLVType_Array, kIndicesTag)) != CHIP_NO_ERROR) return err;
    if((err = reader.EnterContainer(array)) != CHIP_NO_ERROR) return err;
    while((err = reader.Next()) == CHIP_NO_ERROR) {
        FabricIndex index = kUndefinedFabricIndex;
        if((err = reader.Get(index)) != CHIP_NO_ERROR) break;
        // An entry is rejected if it is out of range, if it would exceed kMaxFabrics, or if it
        // repeats an earlier entry; one bad entry fails the whole load.
        if(index < kMinValidFabricIndex || index > kMaxValidFabricIndex || mFabricCount == kMaxFabrics ||
           HasFabricIndex(index)) {
            err = CHIP_ERROR_INVALID_TLV_ELEMENT;
            break;
        }
        mIndices[mFabricCount++] = index;
    }
    // Only a clean end of the array counts as success. Any other error, including a bad element,
    // empties the table so that no partial list is used.
    if(err != CHIP_END_OF_TLV) {
        mFabricCount = 0;
        return err;
    }
    return CHIP_NO_ERROR;
}

bool FabricTable::HasFabricIndex(FabricIndex index) const {
    // A linear scan over the accepted entries only; slots past mFabricCount are never read.
    for(uint8_t i = 0; i < mFabricCount; i++) {
        if(mIndices[i] == index) return true;
    }
    return false;
}

} // namespace chip
