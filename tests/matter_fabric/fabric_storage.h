#pragma once
// The stack's storage in a map, for the fabric tests: every key can be
// listed, writes can be made to fail, and removals undone (a device that
// stopped before it cleaned up).
#include <lib/core/CHIPPersistentStorageDelegate.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fabric_test {

class MemoryStorage : public chip::PersistentStorageDelegate {
public:
    std::map<std::string, std::vector<uint8_t>> items;
    // Writes that still succeed; negative: all of them.
    int failWritesAfter = -1;
    // Changes (writes and removals) that still succeed, as before a power
    // cut; negative: all of them. `changes` counts those made.
    int cutAfter = -1;
    int changes = 0;

    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        const auto it = items.find(key);
        if(it == items.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        const size_t n = std::min<size_t>(size, it->second.size());
        if(buffer != nullptr && n != 0) memcpy(buffer, it->second.data(), n);
        size = static_cast<uint16_t>(n);
        return n < it->second.size() ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        if(failWritesAfter == 0 || !Change()) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        if(failWritesAfter > 0) failWritesAfter--;
        const auto* bytes = static_cast<const uint8_t*>(value);
        items[key].assign(bytes, bytes + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        const auto it = items.find(key);
        if(it == items.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        if(!Change()) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        deleted[it->first] = it->second;
        items.erase(it);
        return CHIP_NO_ERROR;
    }

    std::set<std::string> Keys() const {
        std::set<std::string> keys;
        for(const auto& [key, value] : items) keys.insert(key);
        return keys;
    }
    std::string KeyList() const {
        std::string out;
        for(const auto& [key, value] : items) out += key + " ";
        return out;
    }
    // Puts back everything removed since the last call.
    void RestoreDeleted() {
        for(auto& [key, value] : deleted) items[key] = value;
        deleted.clear();
    }

private:
    bool Change() {
        if(cutAfter == 0) return false;
        if(cutAfter > 0) cutAfter--;
        changes++;
        return true;
    }
    std::map<std::string, std::vector<uint8_t>> deleted;
};

} // namespace fabric_test
