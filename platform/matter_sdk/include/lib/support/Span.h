// Views over bytes and characters that can shrink to what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace chip {

template<class T>
class Span {
public:
    constexpr Span() = default;
    constexpr Span(T* data, size_t size) : mData(data), mSize(size) {}
    template<size_t N>
    constexpr Span(T (&array)[N]) : mData(array), mSize(N) {}
    // A writable view reads as a read-only one.
    template<class U>
        requires(!std::is_same_v<U, T> && std::is_same_v<const U, T>)
    constexpr Span(const Span<U>& other) : mData(other.data()), mSize(other.size()) {}
    constexpr T* data() const { return mData; }
    constexpr size_t size() const { return mSize; }
    constexpr bool empty() const { return mSize == 0; }
    constexpr T* begin() const { return mData; }
    constexpr T* end() const { return mData + mSize; }
    constexpr T& operator[](size_t i) const { return mData[i]; }
    // Only ever shrinks.
    void reduce_size(size_t size) {
        if(size < mSize) mSize = size;
    }

private:
    T* mData = nullptr;
    size_t mSize = 0;
};

using ByteSpan = Span<const uint8_t>;
using MutableByteSpan = Span<uint8_t>;
using CharSpan = Span<const char>;
using MutableCharSpan = Span<char>;

} // namespace chip
