// The configuration store on the object store and the migrations of
// stored data (the store's lock hooks: SilabsNvm3Lock.cpp).
#include <platform/zyn/KeyValueStoreManagerImpl.h>
#include <platform/zyn/SilabsConfig.h>

#include <nvm3.h>

#include "mivo/core/check.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace chip::DeviceLayer::Internal {

namespace {

// Reads a fixed-size value, and the stored object must be exactly sizeof(T) bytes: a 4-byte object
// read as uint16_t fails with CHIP_ERROR_INVALID_ARGUMENT. val changes only after a successful
// read.
template<class T>
CHIP_ERROR read_exact(SilabsConfig::Key key, T& val) {
    if(!SilabsConfig::ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    uint32_t type = 0;
    size_t len = 0;
    CHIP_ERROR err = SilabsConfig::MapNvm3Error(nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &len));
    if(err != CHIP_NO_ERROR) return err;
    if(len != sizeof(T)) return CHIP_ERROR_INVALID_ARGUMENT;
    T tmp{};
    err = SilabsConfig::MapNvm3Error(nvm3_readData(nvm3_defaultHandle, key, &tmp, sizeof tmp));
    if(err == CHIP_NO_ERROR) val = tmp;
    return err;
}

// Writes the value's raw bytes, sizeof(T) long, so it reads back only at the same width.
template<class T>
CHIP_ERROR write_exact(SilabsConfig::Key key, T val) {
    if(!SilabsConfig::ValidConfigKey(key)) return CHIP_ERROR_INVALID_ARGUMENT;
    return SilabsConfig::MapNvm3Error(nvm3_writeData(nvm3_defaultHandle, key, &val, sizeof val));
}

// Maps a counter index into the counter key range through SilabsConfigKey.
constexpr uint32_t counter_key(uint8_t index) {
    return SilabsConfig::SilabsConfigKey(SilabsConfig::kMatterCounter_KeyBase, index);
}

} // namespace

// Only a missing key is told apart, as CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND, which applyMigrations
// tests for. Every other failure keeps its store code, wrapped as a platform error.
CHIP_ERROR SilabsConfig::MapNvm3Error(uint32_t nvm3Res) {
    if(nvm3Res == NVM3_OK) return CHIP_NO_ERROR;
    if(nvm3Res == NVM3_ERR_KEY_NOT_FOUND) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    return ChipErrorFromPlatform(nvm3Res);
}

CHIP_ERROR SilabsConfig::Init() { return MapNvm3Error(nvm3_open(nvm3_defaultHandle, nvm3_defaultInit)); }

// Accepts keys from the factory minimum through the KVS maximum, and also any key below 0x10000.
bool SilabsConfig::ValidConfigKey(Key key) {
    return (key >= kMinConfigKey_MatterFactory && key <= kMaxConfigKey_MatterKvs) || key < 0x10000u;
}

// A bool is stored as one byte, and any nonzero byte reads as true.
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, bool& val) {
    uint8_t b = 0;
    const CHIP_ERROR err = read_exact(key, b);
    if(err == CHIP_NO_ERROR) val = b != 0;
    return err;
}
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint16_t& val) { return read_exact(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint32_t& val) { return read_exact(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint64_t& val) { return read_exact(key, val); }

// The empty string is stored as a single zero byte, and both branches report it as length 0. A
// zero-length object is rejected.
CHIP_ERROR SilabsConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    outLen = 0;
    if(!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    uint32_t type = 0;
    size_t len = 0;
    CHIP_ERROR err = MapNvm3Error(nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &len));
    if(err != CHIP_NO_ERROR) return err;
    if(len == 0) return CHIP_ERROR_INVALID_STRING_LENGTH;
    if(buf) {
        // Room for the terminator too.
        if(len >= bufSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
        err = MapNvm3Error(nvm3_readData(nvm3_defaultHandle, key, buf, len));
        if(err != CHIP_NO_ERROR) return err;
        // For example, stored "abc" has length 3, needs a bufSize of at least 4, and gives outLen
        // 3 with buf[3] set to zero.
        outLen = (len == 1 && buf[0] == '\0') ? 0 : len;
        buf[outLen] = '\0';
        return CHIP_NO_ERROR;
    }
    // With no buffer only the length is reported, but one byte must be read to tell the empty
    // string from a one-character string.
    if(len == 1) {
        // One byte: the empty string (a zero) or a one-character string.
        char c = 0;
        err = MapNvm3Error(nvm3_readData(nvm3_defaultHandle, key, &c, 1));
        if(err != CHIP_NO_ERROR) return err;
        outLen = c == '\0' ? 0 : 1;
        return CHIP_NO_ERROR;
    }
    outLen = len;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen, size_t offset) {
    outLen = 0;
    if(!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    uint32_t type = 0;
    size_t len = 0;
    CHIP_ERROR err = MapNvm3Error(nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &len));
    if(err != CHIP_NO_ERROR) return err;
    // With no buffer the call only checks that the key exists and leaves outLen at 0.
    if(!buf) return CHIP_NO_ERROR;
    // Reading at the very end gives nothing; beyond it is a caller's error.
    if(offset > len) return CHIP_ERROR_INVALID_ARGUMENT;
    const size_t remaining = len - offset;
    if(remaining == 0) return CHIP_NO_ERROR;
    // A buffer that is too small is still filled from offset, so the caller can continue at offset
    // + bufSize. With 100 stored bytes, offset 40 and bufSize 32, bytes 40 to 71 are read, outLen
    // is 32, and CHIP_ERROR_BUFFER_TOO_SMALL is returned.
    if(remaining > bufSize) {
        err = MapNvm3Error(nvm3_readPartialData(nvm3_defaultHandle, key, buf, offset, bufSize));
        if(err != CHIP_NO_ERROR) return err;
        outLen = bufSize;
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    err = MapNvm3Error(nvm3_readPartialData(nvm3_defaultHandle, key, buf, offset, remaining));
    if(err == CHIP_NO_ERROR) outLen = remaining;
    return err;
}

// Counters use the store's counter objects under counter_key, not the fixed-size read path.
CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t counterIdx, uint32_t& val) {
    return MapNvm3Error(nvm3_readCounter(nvm3_defaultHandle, counter_key(counterIdx), &val));
}

// Stored as one byte to match ReadConfigValue for bool.
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, bool val) { return write_exact(key, static_cast<uint8_t>(val)); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint16_t val) { return write_exact(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint32_t val) { return write_exact(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint64_t val) { return write_exact(key, val); }

CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    if(!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    if(!str) return CHIP_ERROR_INVALID_ARGUMENT;
    // A length of 0 means str is measured, and the text is stored without its terminator.
    if(strLen == 0) strLen = std::strlen(str);
    // An empty string is stored as one zero byte, because ReadConfigValueStr rejects zero-length
    // objects and reads this byte as empty.
    if(strLen == 0) {
        const uint8_t zero = 0;
        return MapNvm3Error(nvm3_writeData(nvm3_defaultHandle, key, &zero, 1));
    }
    return MapNvm3Error(nvm3_writeData(nvm3_defaultHandle, key, str, strLen));
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    if(!ValidConfigKey(key)) return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    // A null pointer is accepted only for an empty write.
    if(!data && dataLen != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    return MapNvm3Error(nvm3_writeData(nvm3_defaultHandle, key, data, dataLen));
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t counterIdx, uint32_t val) {
    return MapNvm3Error(nvm3_writeCounter(nvm3_defaultHandle, counter_key(counterIdx), val));
}

// Unlike the reads and writes, this does not check the key against ValidConfigKey.
CHIP_ERROR SilabsConfig::ClearConfigValue(Key key) { return MapNvm3Error(nvm3_deleteObject(nvm3_defaultHandle, key)); }

bool SilabsConfig::ConfigValueExists(Key key) {
    size_t len = 0;
    return ConfigValueExists(key, len);
}

// Any failure of the info call gives false, not only a missing key. When the result is true,
// dataLen holds the object's size.
bool SilabsConfig::ConfigValueExists(Key key, size_t& dataLen) {
    uint32_t type = 0;
    return nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &dataLen) == NVM3_OK;
}

} // namespace chip::DeviceLayer::Internal

namespace chip::DeviceLayer::Silabs {

using Internal::SilabsConfig;

namespace {

// One migration step. version is the number recorded once the step has been passed.
struct Migration {
    uint32_t version;
    CHIP_ERROR (*migrate)();
};

// applyMigrations runs the entries in table order, so they are kept in rising version order.
constexpr Migration migrationTable[] = {
    {1, MigrateKvsMap},
    {2, MigrateDacProvider},
    {3, MigrateCounterConfigs},
    {4, MigrateHardwareVersion},
};

// Copies a fixed-width value to the new key, then deletes the old one. An absent old key is a
// success with nothing done. A failed read or write returns before the delete, leaving the old
// value in place.
template<class T>
CHIP_ERROR migrate_value(uint32_t old_key, uint32_t new_key) {
    if(!SilabsConfig::ConfigValueExists(old_key)) return CHIP_NO_ERROR;
    T value = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValue(old_key, value);
    if(err != CHIP_NO_ERROR) return err;
    err = SilabsConfig::WriteConfigValue(new_key, value);
    if(err != CHIP_NO_ERROR) return err;
    return SilabsConfig::ClearConfigValue(old_key);
}

} // namespace

// A single instance, built on the first call.
MigrationManager& MigrationManager::GetMigrationInstance() {
    static MigrationManager instance;
    return instance;
}

void MigrationManager::applyMigrations() {
    uint32_t stored = 0;
    const CHIP_ERROR err = SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, stored);
    // Only a version that is not there at all means "nothing applied yet";
    // one that cannot be read must not re-run migrations over newer data.
    if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
        stored = 0;
    } else if(err != CHIP_NO_ERROR) {
        return;
    }
    // Starts at the stored version, so the stored number is never lowered.
    uint32_t highest = stored;
    for(const Migration& m : migrationTable) {
        // For example, a stored 2 runs versions 3 and 4 and records 4, while a device with no
        // stored version runs all four.
        if(m.version <= stored) continue;
        (void)m.migrate();
        if(m.version > highest) highest = m.version;
    }
    (void)SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, highest);
}

CHIP_ERROR MigrationManager::MigrateUint32(uint32_t old_key, uint32_t new_key) {
    return migrate_value<uint32_t>(old_key, new_key);
}

CHIP_ERROR MigrationManager::MigrateUint16(uint32_t old_key, uint32_t new_key) {
    return migrate_value<uint16_t>(old_key, new_key);
}

// Migration 1 hands the KVS map over to the KVS manager.
CHIP_ERROR MigrateKvsMap() { return PersistedStorage::KeyValueStoreManagerImpl::KvsMapMigration(); }

// Moves eight consecutive 32-bit values from BootCount + i to Creds_KeyId + i, and returns only
// the last move's result.
CHIP_ERROR MigrateDacProvider() {
    CHIP_ERROR err = CHIP_NO_ERROR;
    for(uint32_t i = 0; i < 8; ++i) {
        err = MigrationManager::MigrateUint32(SilabsConfig::kConfigKey_BootCount + i,
                                              SilabsConfig::kConfigKey_Creds_KeyId + i);
    }
    return err;
}

// Moves counter slots 0 and 1 to the boot count and total operational hours keys, and returns only
// the second move's result.
CHIP_ERROR MigrateCounterConfigs() {
    (void)MigrationManager::MigrateUint32(SilabsConfig::SilabsConfigKey(SilabsConfig::kMatterCounter_KeyBase, 0x00),
                                          SilabsConfig::kConfigKey_BootCount);
    return MigrationManager::MigrateUint32(SilabsConfig::SilabsConfigKey(SilabsConfig::kMatterCounter_KeyBase, 0x01),
                                           SilabsConfig::kConfigKey_TotalOperationalHours);
}

// The hardware version is moved as 16 bits, so the old object must be exactly two bytes to be
// read.
CHIP_ERROR MigrateHardwareVersion() {
    return MigrationManager::MigrateUint16(SilabsConfig::SilabsConfigKey(SilabsConfig::kMatterConfig_KeyBase, 0x08),
                                           SilabsConfig::kConfigKey_HardwareVersion);
}

} // namespace chip::DeviceLayer::Silabs
