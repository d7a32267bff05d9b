// The key-value store: entries key||value in 255 objects, a RAM map of key
// hashes saved to its own object, and one length byte per slot so that a key
// never matches the entry of a longer key with the same hash.
#include <platform/zyn/KeyValueStoreManagerImpl.h>
#include <platform/zyn/SilabsConfig.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/PlatformManager.h>

#include "mivo/core/check.h"
#include "mivo/core/thread.h"

#include <cstdlib>
#include <cstring>

namespace chip::DeviceLayer::PersistedStorage {

using Internal::SilabsConfig;

// This is the single store object; its tables live in the file-scope arrays below, not in the
// object.
KeyValueStoreManagerImpl KeyValueStoreManagerImpl::sInstance;

namespace {

// 255 slots of 16-bit hashes give 510 bytes, the size the map is written and read at.
constexpr size_t kMapBytes = KeyValueStoreManagerImpl::kMaxEntries * sizeof(uint16_t);
static_assert(kMapBytes == 510, "the stored map is 255 little-endian hashes");
constexpr size_t kOldMapEntries = 120;
constexpr size_t kOldMapEntrySize = 33;
// The old map held 120 names of 33 bytes each (3960 bytes), and KvsMapMigration recognises it only
// by that exact size.
constexpr size_t kOldMapBytes = kOldMapEntries * kOldMapEntrySize;
static_assert(kOldMapBytes == 3960);

// The hash of each slot's key; 0 marks a free slot, which is why hashKvsKeyString skips zero
// digest pairs.
uint16_t mKvsKeyMap[KeyValueStoreManagerImpl::kMaxEntries];
// Key length of each slot's entry; 0 where it is not known (older data).
uint8_t mKvsKeyLengths[KeyValueStoreManagerImpl::kMaxEntries];

// Slot 3, for example, is stored under kConfigKey_KvsFirstKeySlot + 3.
constexpr uint32_t slot_key(size_t slot) {
    return SilabsConfig::kConfigKey_KvsFirstKeySlot + static_cast<uint32_t>(slot);
}

// A key longer than 255 bytes, say 300, records 0 ("unknown"), so lookups for it fall back to
// comparing the stored text.
constexpr uint8_t length_byte(size_t key_len) { return key_len <= 0xFF ? static_cast<uint8_t>(key_len) : 0; }

// The whole RAM map is rewritten on every save; there are no partial updates.
CHIP_ERROR save_map() {
    return SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                             reinterpret_cast<const uint8_t*>(mKvsKeyMap), kMapBytes);
}

CHIP_ERROR save_lengths() {
    return SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsKeyLengths, mKvsKeyLengths,
                                             sizeof mKvsKeyLengths);
}

// Reads a stored table into `table`; a missing object leaves it zero.
CHIP_ERROR load_table(uint32_t key, uint8_t* table, size_t size) {
    // Zeroing first means a missing or shorter stored table leaves the remaining slots free or of
    // unknown length.
    std::memset(table, 0, size);
    size_t len = 0;
    const CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(key, table, size, len);
    // Only a missing object counts as empty; any other read error is passed back and stops Init.
    return err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND ? CHIP_NO_ERROR : err;
}

// The cleanup task runs once, so its own thread object is freed when it stops to avoid keeping it.
void free_thread_when_stopped(MivoThread* thread, MivoThreadState state, void*) {
    if(state == MivoThreadStateStopped) mivo_thread_free(thread);
}

} // namespace

// Takes the SHA-256 digest and returns its first nonzero 16-bit little-endian pair. For example,
// with bytes 00 00 12 it skips pair (0,1) and returns 0x1200 from pair (1,2).
uint16_t KeyValueStoreManagerImpl::hashKvsKeyString(const char* key) {
    uint8_t d[Crypto::kSHA256_Hash_Length] = {};
    (void)Crypto::Hash_SHA256(reinterpret_cast<const uint8_t*>(key), std::strlen(key), d);
    for(size_t i = 0; i + 1 < sizeof d; ++i) {
        const uint16_t h = static_cast<uint16_t>(d[i] | d[i + 1] << 8);
        if(h != 0) return h;
    }
    return 0;
}

bool KeyValueStoreManagerImpl::IsValidKvsNvm3Key(uint32_t nvm3Key) {
    return nvm3Key >= SilabsConfig::kConfigKey_KvsFirstKeySlot && nvm3Key <= SilabsConfig::kConfigKey_KvsLastKeySlot;
}

// Order matters here: the config store is opened, migrations are applied, and the two tables are
// loaded before the cleanup thread starts, because that thread scans mKvsKeyMap.
CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    CHIP_ERROR err = SilabsConfig::Init();
    if(err != CHIP_NO_ERROR) return err;
    Silabs::MigrationManager::applyMigrations();

    err = load_table(SilabsConfig::kConfigKey_KvsStringKeyMap, reinterpret_cast<uint8_t*>(mKvsKeyMap), kMapBytes);
    if(err != CHIP_NO_ERROR) return err;
    err = load_table(SilabsConfig::kConfigKey_KvsKeyLengths, mKvsKeyLengths, sizeof mKvsKeyLengths);
    if(err != CHIP_NO_ERROR) return err;

    // Uses a 512-byte stack at the lowest priority, so the scan runs only when nothing else needs
    // the CPU.
    MivoThread* thread = mivo_thread_alloc_ex("KvsKeyMapCleanupTask", 512, KvsKeyMapCleanup, nullptr);
    mivo_thread_set_priority(thread, MivoThreadPriorityLowest);
    mivo_thread_set_state_callback(thread, free_thread_when_stopped);
    mivo_thread_start(thread);
    return CHIP_NO_ERROR;
}

// Scans all 255 slots. A hash match is confirmed by comparing the key text stored at the start of
// the entry. If there is no match, Put gets the first free slot, Get and Delete get not found, and
// a full map gives CHIP_ERROR_PERSISTED_STORAGE_FAILED.
CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvm3Key,
                                                     bool isSlotNeeded) {
    const size_t key_len = std::strlen(key);
    size_t free_slot = kMaxEntries;
    for(size_t slot = 0; slot < kMaxEntries; ++slot) {
        if(mKvsKeyMap[slot] == 0) {
            if(isSlotNeeded && free_slot == kMaxEntries) free_slot = slot;
            continue;
        }
        if(mKvsKeyMap[slot] != hash) continue;
        // A known length must be this key's; unknown (0) falls back to the
        // stored text alone.
        if(mKvsKeyLengths[slot] != 0 && mKvsKeyLengths[slot] != length_byte(key_len)) continue;
        // Allocating one extra zeroed byte keeps the key_len bytes that are read NUL-terminated
        // for strcmp.
        auto* stored = static_cast<char*>(Platform::MemoryCalloc(key_len + 1, 1));
        if(!stored) abort();
        size_t read = 0;
        // Only key_len bytes are read, so BUFFER_TOO_SMALL is expected because the entry also
        // holds the value; the prefix that was read is still compared.
        const CHIP_ERROR err =
            SilabsConfig::ReadConfigValueBin(slot_key(slot), reinterpret_cast<uint8_t*>(stored), key_len, read);
        bool match = false;
        // A hash with no stored object is logged and skipped, and the scan goes on to later slots.
        if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
            ChipLogError(DeviceLayer, "Key Hash with no associated NVM3 entry - potential Shadow key detected");
        } else if(err == CHIP_NO_ERROR || err == CHIP_ERROR_BUFFER_TOO_SMALL) {
            // When the length is unknown, only the first key_len bytes of the entry take part in
            // the comparison.
            match = std::strcmp(stored, key) == 0;
        }
        Platform::MemoryFree(stored);
        if(match) {
            nvm3Key = slot_key(slot);
            return CHIP_NO_ERROR;
        }
    }
    if(!isSlotNeeded) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    if(free_slot == kMaxEntries) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    nvm3Key = slot_key(free_slot);
    return CHIP_NO_ERROR;
}

// The value begins just after the key text, so the read starts at strlen(key) + offset_bytes; for
// key "abc" with offset 2 it starts at byte 5.
CHIP_ERROR KeyValueStoreManagerImpl::_Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                                          size_t offset_bytes) const {
    if(!key) return CHIP_ERROR_INVALID_ARGUMENT;
    uint32_t nvm3Key = 0;
    CHIP_ERROR err = MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvm3Key);
    if(err != CHIP_NO_ERROR) return err;
    size_t read = 0;
    err = SilabsConfig::ReadConfigValueBin(nvm3Key, static_cast<uint8_t*>(value), value_size, read,
                                           std::strlen(key) + offset_bytes);
    if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) err = CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    // read_bytes_size is optional, and it is written even when the read fails.
    if(read_bytes_size) *read_bytes_size = read;
    return err;
}

// An existing key reuses its slot; a new key takes the first free one. The key and value are
// written together as one object, and only a newly taken slot changes the length and hash tables.
CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
    if(!key) return CHIP_ERROR_INVALID_ARGUMENT;
    const uint16_t hash = hashKvsKeyString(key);
    uint32_t nvm3Key = 0;
    CHIP_ERROR err = MapKvsKeyToNvm3(key, hash, nvm3Key, true);
    if(err != CHIP_NO_ERROR) return err;
    const size_t slot = nvm3Key - SilabsConfig::kConfigKey_KvsFirstKeySlot;
    const bool takes_slot = mKvsKeyMap[slot] == 0;

    const size_t key_len = std::strlen(key);
    // With value_size 0 the object holds only the key text, which is why the value memcpy is
    // guarded.
    auto* entry = static_cast<uint8_t*>(Platform::MemoryAlloc(key_len + value_size));
    if(!entry) abort();
    std::memcpy(entry, key, key_len);
    if(value_size) std::memcpy(entry + key_len, value, value_size);
    err = SilabsConfig::WriteConfigValueBin(nvm3Key, entry, key_len + value_size);
    Platform::MemoryFree(entry);
    // If the object write fails, both tables are left as they were.
    if(err != CHIP_NO_ERROR) return err;

    if(takes_slot) {
        // Length first, then the map: a map naming the slot always has its length.
        const uint8_t previous = mKvsKeyLengths[slot];
        mKvsKeyLengths[slot] = length_byte(key_len);
        err = save_lengths();
        if(err != CHIP_NO_ERROR) {
            mKvsKeyLengths[slot] = previous;
            return err;
        }
        // A new entry is only acknowledged once the stored map names it.
        mKvsKeyMap[slot] = hash;
        err = save_map();
        if(err != CHIP_NO_ERROR) {
            // The slot is freed again in RAM, although its object and length byte are already
            // stored; the delayed save is queued anyway.
            mKvsKeyMap[slot] = 0;
            ScheduleKeyMapSave();
            return err;
        }
    }
    // Every successful Put, including an overwrite, queues the delayed map save.
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
    if(!key) return CHIP_ERROR_INVALID_ARGUMENT;
    uint32_t nvm3Key = 0;
    CHIP_ERROR err = MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvm3Key);
    if(err != CHIP_NO_ERROR) return err;
    // The object is removed before the slot is freed, so a failure here leaves the key fully in
    // place.
    err = SilabsConfig::ClearConfigValue(nvm3Key);
    if(err != CHIP_NO_ERROR) return err;
    const size_t slot = nvm3Key - SilabsConfig::kConfigKey_KvsFirstKeySlot;
    mKvsKeyMap[slot] = 0;
    ScheduleKeyMapSave();
    // The freed slot is stored before returning; the timed save retries.
    err = save_map();
    if(err != CHIP_NO_ERROR) return err;
    // The length byte is cleared only after the map has been saved, so a stored map that names a
    // slot always has its length; a failed length save is ignored.
    mKvsKeyLengths[slot] = 0;
    (void)save_lengths();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::ErasePartition() {
    // Clears every config key from the map object through the last slot, which relies on the map
    // key numbering below the slot keys. Errors are ignored, and the call always reports success.
    for(uint32_t key = SilabsConfig::kConfigKey_KvsStringKeyMap; key <= SilabsConfig::kConfigKey_KvsLastKeySlot; ++key) {
        (void)SilabsConfig::ClearConfigValue(key);
    }
    (void)SilabsConfig::ClearConfigValue(SilabsConfig::kConfigKey_KvsKeyLengths);
    std::memset(mKvsKeyMap, 0, sizeof mKvsKeyMap);
    std::memset(mKvsKeyLengths, 0, sizeof mKvsKeyLengths);
    return CHIP_NO_ERROR;
}

void KeyValueStoreManagerImpl::ScheduleKeyMapSave() {
    (void)SystemLayer().StartTimer(System::Clock::Timeout(kMapSaveDelayMs), OnScheduledKeyMapSave, nullptr);
}

// The timer callback drops the save result, so a failed save is retried only by a later save.
void KeyValueStoreManagerImpl::OnScheduledKeyMapSave(System::Layer*, void*) { (void)ForceKeyMapSave(); }

// Writes the hash map only; the length table is saved separately.
CHIP_ERROR KeyValueStoreManagerImpl::ForceKeyMapSave() { return save_map(); }

// Holds the stack lock over the scan and save so it does not interleave with other users of the
// map. It frees slots whose object is gone but leaves their length bytes, then returns so the
// thread stops and frees itself.
int32_t KeyValueStoreManagerImpl::KvsKeyMapCleanup(void*) {
    PlatformMgr().LockChipStack();
    bool changed = false;
    for(size_t slot = 0; slot < kMaxEntries; ++slot) {
        if(mKvsKeyMap[slot] != 0 && !SilabsConfig::ConfigValueExists(slot_key(slot))) {
            mKvsKeyMap[slot] = 0;
            changed = true;
        }
    }
    if(changed) (void)ForceKeyMapSave();
    PlatformMgr().UnlockChipStack();
    return 0;
}

// Runs only when a stored map exists at exactly 3960 bytes, the old layout. A read failure erases
// the whole partition. Each old name i belongs to slot i, whose object is rewritten as key text
// plus value.
CHIP_ERROR KeyValueStoreManagerImpl::KvsMapMigration() {
    size_t stored_len = 0;
    if(!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_KvsStringKeyMap, stored_len)) return CHIP_NO_ERROR;
    // Only the old layout is converted; a map of any other size is not one.
    if(stored_len != kOldMapBytes) return CHIP_NO_ERROR;

    auto* old_map = static_cast<uint8_t*>(Platform::MemoryCalloc(kOldMapBytes, 1));
    if(!old_map) abort();
    size_t len = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap, old_map, kOldMapBytes, len);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Migration failed ! Kvs Key map could not be recovered %lx",
                     static_cast<unsigned long>(err));
        Platform::MemoryFree(old_map);
        return sInstance.ErasePartition();
    }
    for(size_t i = 0; i < kOldMapEntries; ++i) {
        // One extra zero byte ends a 33-character name that fills its entry completely.
        char key[kOldMapEntrySize + 1] = {};
        std::memcpy(key, old_map + i * kOldMapEntrySize, kOldMapEntrySize);
        if(key[0] == '\0') continue;
        size_t value_len = 0;
        // A name whose slot object is missing is skipped, leaving that slot free.
        if(!SilabsConfig::ConfigValueExists(slot_key(i), value_len)) continue;
        const size_t key_len = std::strlen(key);
        // For key "abc" with a 10-byte value, the rewritten object is 13 bytes; the read and write
        // results are not checked.
        auto* entry = static_cast<uint8_t*>(Platform::MemoryAlloc(key_len + value_len));
        if(!entry) abort();
        std::memcpy(entry, key, key_len);
        size_t read = 0;
        (void)SilabsConfig::ReadConfigValueBin(slot_key(i), entry + key_len, value_len, read);
        (void)SilabsConfig::WriteConfigValueBin(slot_key(i), entry, key_len + value_len);
        Platform::MemoryFree(entry);
        // The slot keeps its old index, so the object key does not change.
        mKvsKeyMap[i] = hashKvsKeyString(key);
        mKvsKeyLengths[i] = length_byte(key_len);
    }
    Platform::MemoryFree(old_map);
    (void)save_lengths();
    // The map is saved last at 510 bytes, so a later run sees a size other than 3960 and leaves it
    // alone.
    return save_map();
}

} // namespace chip::DeviceLayer::PersistedStorage
