// The stack's persistent storage: text keys, byte values.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>

#include <cstdint>

namespace chip {

class PersistentStorageDelegate : public Platform::HeapObject {
public:
    virtual ~PersistentStorageDelegate() = default;
    // `size` is the buffer's size on entry and the bytes read on success.
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
    virtual bool SyncDoesKeyExist(const char* key);
};

// The delegate over the device's key-value store.
class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
public:
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override;
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override;
};

} // namespace chip
