// A buffer from the stack's allocator, freed (and wiped, when asked) with
// its scope.
#pragma once

#include <lib/support/CHIPMem.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chip::Platform {

class ScopedMemoryBuffer {
public:
    ScopedMemoryBuffer() = default;
    explicit ScopedMemoryBuffer(size_t size, bool secret = false) : mSecret(secret) { Alloc(size); }
    ~ScopedMemoryBuffer() { Free(); }
    ScopedMemoryBuffer(const ScopedMemoryBuffer&) = delete;
    ScopedMemoryBuffer& operator=(const ScopedMemoryBuffer&) = delete;

    // False when the allocator had no room (the buffer is then empty).
    bool Alloc(size_t size) {
        Free();
        mData = static_cast<uint8_t*>(MemoryAlloc(size));
        mSize = mData != nullptr ? size : 0;
        return mData != nullptr;
    }
    void Free() {
        if(mData != nullptr && mSecret) {
            volatile uint8_t* p = mData;
            for(size_t i = 0; i < mSize; i++) p[i] = 0;
        }
        MemoryFree(mData);
        mData = nullptr;
        mSize = 0;
    }
    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }
    bool empty() const { return mData == nullptr; }
    MutableByteSpan Span() const { return MutableByteSpan(mData, mSize); }

private:
    uint8_t* mData = nullptr;
    size_t mSize = 0;
    bool mSecret = false;
};

} // namespace chip::Platform
