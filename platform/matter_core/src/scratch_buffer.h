// A heap buffer for one scope, wiped before it goes back: decrypted
// messages and the secure channel's larger working data.
#pragma once

#include <crypto/chip_crypto.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>

namespace chip {

struct ScratchBuffer {
    explicit ScratchBuffer(size_t n) : bytes(static_cast<uint8_t*>(Platform::MemoryAlloc(n ? n : 1))), size(n) {}
    ~ScratchBuffer() {
        if(bytes) {
            Crypto::ClearSecretData(bytes, size);
            Platform::MemoryFree(bytes);
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    MutableByteSpan Span() const { return MutableByteSpan(bytes, size); }
    uint8_t* bytes;
    size_t size;
};

} // namespace chip
