#pragma once
// A DER writer into a caller's buffer, for certificates and requests.
// Constructed elements are opened and closed in place; lengths up to 64 KiB.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chip::Crypto {

// A DER writer into a caller's buffer; any overflow sticks.
class DerWriter {
public:
    DerWriter(uint8_t* buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) {}

    void Bytes(const uint8_t* data, size_t length) {
        if(!mOk || mLength + length > mCapacity) {
            mOk = false;
            return;
        }
        memcpy(mBuffer + mLength, data, length);
        mLength += length;
    }
    void Byte(uint8_t b) { Bytes(&b, 1); }
    void Header(uint8_t tag, size_t length) {
        Byte(tag);
        if(length < 0x80) {
            Byte(static_cast<uint8_t>(length));
        } else if(length < 0x100) {
            Byte(0x81);
            Byte(static_cast<uint8_t>(length));
        } else {
            Byte(0x82);
            Byte(static_cast<uint8_t>(length >> 8));
            Byte(static_cast<uint8_t>(length));
        }
    }
    // Opens a constructed element; Close fills in its length.
    size_t Open(uint8_t tag) {
        Byte(tag);
        Byte(0x82);
        Byte(0);
        Byte(0);
        return mLength;
    }
    void Close(size_t start) {
        if(!mOk) return;
        // Re-encode the length in its shortest form.
        const size_t content = mLength - start;
        uint8_t header[3];
        size_t header_len;
        if(content < 0x80) {
            header[0] = static_cast<uint8_t>(content);
            header_len = 1;
        } else if(content < 0x100) {
            header[0] = 0x81;
            header[1] = static_cast<uint8_t>(content);
            header_len = 2;
        } else {
            header[0] = 0x82;
            header[1] = static_cast<uint8_t>(content >> 8);
            header[2] = static_cast<uint8_t>(content);
            header_len = 3;
        }
        memmove(mBuffer + start - 3 + header_len, mBuffer + start, content);
        memcpy(mBuffer + start - 3, header, header_len);
        mLength -= 3 - header_len;
    }
    // A positive INTEGER from a big-endian unsigned value.
    void UnsignedInteger(const uint8_t* value, size_t length) {
        while(length > 1 && value[0] == 0) {
            value++;
            length--;
        }
        const bool pad = (value[0] & 0x80) != 0;
        Header(0x02, length + (pad ? 1 : 0));
        if(pad) Byte(0);
        Bytes(value, length);
    }
    template <size_t N>
    void Oid(const uint8_t (&oid)[N]) {
        Header(0x06, N);
        Bytes(oid, N);
    }
    // A primitive element whole.
    void Element(uint8_t tag, const uint8_t* data, size_t length) {
        Header(tag, length);
        Bytes(data, length);
    }
    // A raw signature r || s (`half` bytes each) as an ECDSA-Sig-Value.
    void EcdsaSigValue(const uint8_t* raw, size_t half) {
        const size_t seq = Open(0x30);
        UnsignedInteger(raw, half);
        UnsignedInteger(raw + half, half);
        Close(seq);
    }
    // What closes a signed structure: the algorithm ecdsa-with-SHA256 and
    // the signature's BIT STRING.
    void EcdsaWithSha256Signature(const uint8_t* raw, size_t half) {
        static constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
        const size_t algorithm = Open(0x30);
        Oid(kOidEcdsaWithSha256);
        Close(algorithm);
        const size_t bits = Open(0x03);
        Byte(0);
        EcdsaSigValue(raw, half);
        Close(bits);
    }
    bool Ok() const { return mOk; }
    size_t Length() const { return mLength; }
    const uint8_t* Data() const { return mBuffer; }

private:
    uint8_t* mBuffer;
    size_t mCapacity;
    size_t mLength = 0;
    bool mOk = true;
};

} // namespace chip::Crypto
