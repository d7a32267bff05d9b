#pragma once
// The fabric records' keys and their reads and removals in the store.
#include <access/SubjectDescriptor.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace chip::fabric_records {

struct StorageKey {
    char text[24];
    const char* c_str() const { return text; }
};

// "f/<index in hex>/<suffix>", with a number in hex after the suffix when given.
inline StorageKey FabricKey(FabricIndex index, const char* suffix) {
    StorageKey key;
    snprintf(key.text, sizeof key.text, "f/%x/%s", static_cast<unsigned>(index), suffix);
    return key;
}
inline StorageKey FabricKey(FabricIndex index, const char* suffix, unsigned number) {
    StorageKey key;
    snprintf(key.text, sizeof key.text, "f/%x/%s%x", static_cast<unsigned>(index), suffix, number);
    return key;
}

// Reads a record into `buffer`; `length` is what it holds.
inline CHIP_ERROR ReadRecord(PersistentStorageDelegate& storage, const StorageKey& key, uint8_t* buffer, size_t capacity,
    size_t& length) {
    uint16_t size = static_cast<uint16_t>(capacity > UINT16_MAX ? UINT16_MAX : capacity);
    const CHIP_ERROR err = storage.SyncGetKeyValue(key.c_str(), buffer, size);
    length = err == CHIP_NO_ERROR ? size : 0;
    return err;
}

// Removes a record; one that is not there is no error.
inline CHIP_ERROR DeleteRecord(PersistentStorageDelegate& storage, const char* key) {
    const CHIP_ERROR err = storage.SyncDeleteKeyValue(key);
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}
inline CHIP_ERROR DeleteRecord(PersistentStorageDelegate& storage, const StorageKey& key) {
    return DeleteRecord(storage, key.c_str());
}

// Keeps the first error of a sequence of steps that all run.
inline void KeepFirst(CHIP_ERROR& first, CHIP_ERROR err) {
    if(first == CHIP_NO_ERROR) first = err;
}

} // namespace chip::fabric_records
