/*
 * Declares the abstract key-value store the stack persists through. Implementations derive from it
 * and, through HeapObject, are allocated with the platform allocator.
 */
#pragma once
// Stop-gap: the stack's persistent storage.
#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>

#include <cstdint>

namespace chip {

class PersistentStorageDelegate : public Platform::HeapObject {
public:
    virtual ~PersistentStorageDelegate() = default;
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
};

} // namespace chip
