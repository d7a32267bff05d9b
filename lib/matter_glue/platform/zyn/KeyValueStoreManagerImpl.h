// The stack's key-value store on the object store: 255 entry objects, a RAM
// map of 16-bit key hashes, and the entry's own key text to settle
// collisions.
#pragma once

#include <lib/core/CHIPError.h>
#include <platform/KeyValueStoreManager.h>
#include <system/SystemLayer.h>

#include <cstddef>
#include <cstdint>

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
    friend KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

public:
    static constexpr size_t kMaxEntries = 255;
    static constexpr uint32_t kMapSaveDelayMs = 2000;

    CHIP_ERROR Init();
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size = nullptr,
                    size_t offset_bytes = 0) const;
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size);
    CHIP_ERROR _Delete(const char* key);
    CHIP_ERROR ErasePartition();

    static void ScheduleKeyMapSave();
    static void OnScheduledKeyMapSave(System::Layer* systemLayer, void* appState);
    static CHIP_ERROR ForceKeyMapSave();
    static CHIP_ERROR MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvm3Key, bool isSlotNeeded = false);
    static bool IsValidKvsNvm3Key(uint32_t nvm3Key);
    static uint16_t hashKvsKeyString(const char* key);
    static int32_t KvsKeyMapCleanup(void* argument);
    static CHIP_ERROR KvsMapMigration();

    static KeyValueStoreManagerImpl sInstance;

private:
    constexpr KeyValueStoreManagerImpl() = default;
};

} // namespace chip::DeviceLayer::PersistedStorage
