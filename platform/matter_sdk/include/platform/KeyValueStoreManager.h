// The stack's key-value store front: the device's implementation is reached
// statically through KeyValueStoreMgr().
#pragma once

#include <lib/core/CHIPError.h>

#include <cstddef>

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManagerImpl;

class KeyValueStoreManager {
public:
    CHIP_ERROR Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size = nullptr,
                   size_t offset = 0);
    CHIP_ERROR Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR Delete(const char* key);

protected:
    KeyValueStoreManager() = default;
};

KeyValueStoreManager& KeyValueStoreMgr();
KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

} // namespace chip::DeviceLayer::PersistedStorage
