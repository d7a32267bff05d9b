// Little-endian reading and writing over spans, bounds-checked.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chip::Encoding {

// A cursor over a borrowed span. A failed Read or Skip leaves both the position and the output
// unchanged. Bytes are assembled least significant first, so {0x34, 0x12} read as uint16_t gives
// 0x1234. T can be at most 8 bytes, since the accumulator is 64-bit.
class Reader {
public:
    explicit Reader(ByteSpan data) : mData(data) {}
    template<typename T>
    bool Read(T& v) {
        if(mPos + sizeof(T) > mData.size()) return false;
        uint64_t acc = 0;
        for(size_t i = 0; i < sizeof(T); ++i) acc |= static_cast<uint64_t>(mData[mPos + i]) << (8 * i);
        v = static_cast<T>(acc);
        mPos += sizeof(T);
        return true;
    }
    bool Skip(size_t n) {
        if(mPos + n > mData.size()) return false;
        mPos += n;
        return true;
    }
    size_t Position() const { return mPos; }
    size_t Remaining() const { return mData.size() - mPos; }

private:
    ByteSpan mData;
    size_t mPos = 0;
};

// Stores the least significant byte first, so 0x1234 as uint16_t becomes {0x34, 0x12}. A failed
// write touches neither the output nor the position, so Position still counts only the bytes
// written.
class Writer {
public:
    explicit Writer(MutableByteSpan out) : mOut(out) {}
    template<typename T>
    bool Write(T v) {
        if(mPos + sizeof(T) > mOut.size()) return false;
        const uint64_t acc = static_cast<uint64_t>(v);
        for(size_t i = 0; i < sizeof(T); ++i) mOut[mPos + i] = static_cast<uint8_t>(acc >> (8 * i));
        mPos += sizeof(T);
        return true;
    }
    bool WriteBytes(ByteSpan bytes) {
        if(mPos + bytes.size() > mOut.size()) return false;
        // The copy is skipped for an empty span, whose data pointer may be null.
        if(!bytes.empty()) std::memcpy(mOut.data() + mPos, bytes.data(), bytes.size());
        mPos += bytes.size();
        return true;
    }
    size_t Position() const { return mPos; }

private:
    MutableByteSpan mOut;
    size_t mPos = 0;
};

} // namespace chip::Encoding
