/*
 * Keeps each key's bytes in a map that stands in for the stack's persistent storage. A set copies
 * the value in and replaces any earlier one, a get copies it out and reports its length, and a
 * delete removes the key.
 */
#pragma once
// The stack's persistent storage in memory, kept across in-process restarts.
#include <lib/core/CHIPPersistentStorageDelegate.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace fw_test {

struct MemoryStorage : chip::PersistentStorageDelegate {
    std::map<std::string, std::vector<uint8_t>> values;
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        auto it = values.find(key);
        if(it == values.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        // A value longer than the caller's buffer fails with nothing copied and `size` left as
        // given.
        if(it->second.size() > size) return CHIP_ERROR_BUFFER_TOO_SMALL;
        memcpy(buffer, it->second.data(), it->second.size());
        size = static_cast<uint16_t>(it->second.size());
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        const auto* b = static_cast<const uint8_t*>(value);
        values[key] = std::vector<uint8_t>(b, b + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        return values.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
};

} // namespace fw_test
