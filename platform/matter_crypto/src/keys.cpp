// The stack's side of the key classes: public-key copies and the
// certificate signing request (DER PKCS#10, ECDSA with SHA-256).

#include "crypto/chip_crypto.h"

#include <cstring>

namespace chip::Crypto {

P256PublicKey::P256PublicKey(const uint8_t (&raw)[kP256_PublicKey_Length]) {
    memcpy(bytes, raw, sizeof(bytes));
}

P256PublicKey& P256PublicKey::operator=(const P256PublicKey& other) {
    if(this != &other) memcpy(bytes, other.bytes, sizeof(bytes));
    return *this;
}

namespace {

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
    bool Ok() const { return mOk; }
    size_t Length() const { return mLength; }
    const uint8_t* Data() const { return mBuffer; }

private:
    uint8_t* mBuffer;
    size_t mCapacity;
    size_t mLength = 0;
    bool mOk = true;
};

constexpr uint8_t kOidOrganization[] = {0x55, 0x04, 0x0A};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr char kSubjectOrganization[] = "CSA";

template <size_t N>
void WriteOid(DerWriter& w, const uint8_t (&oid)[N]) {
    w.Header(0x06, N);
    w.Bytes(oid, N);
}

} // namespace

CHIP_ERROR GenerateCertificateSigningRequest(const P256Keypair* keypair, MutableByteSpan& csr_span) {
    if(keypair == nullptr || csr_span.data() == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    if(csr_span.size() < kMIN_CSR_Buffer_Size) return CHIP_ERROR_BUFFER_TOO_SMALL;

    DerWriter w(csr_span.data(), csr_span.size());
    const size_t request = w.Open(0x30);
    const size_t info_start = w.Length() + 0;
    const size_t info = w.Open(0x30);
    w.Header(0x02, 1);
    w.Byte(0);
    {
        const size_t name = w.Open(0x30);
        const size_t rdn = w.Open(0x31);
        const size_t atv = w.Open(0x30);
        WriteOid(w, kOidOrganization);
        w.Header(0x0C, sizeof(kSubjectOrganization) - 1);
        w.Bytes(reinterpret_cast<const uint8_t*>(kSubjectOrganization), sizeof(kSubjectOrganization) - 1);
        w.Close(atv);
        w.Close(rdn);
        w.Close(name);
    }
    {
        const size_t spki = w.Open(0x30);
        const size_t algorithm = w.Open(0x30);
        WriteOid(w, kOidEcPublicKey);
        WriteOid(w, kOidPrime256v1);
        w.Close(algorithm);
        w.Header(0x03, kP256_PublicKey_Length + 1);
        w.Byte(0);
        w.Bytes(keypair->Pubkey().ConstBytes(), kP256_PublicKey_Length);
        w.Close(spki);
    }
    w.Header(0xA0, 0);
    w.Close(info);
    if(!w.Ok()) return CHIP_ERROR_BUFFER_TOO_SMALL;

    // The info element now starts where it was opened, header shortened.
    const uint8_t* info_der = w.Data() + info_start;
    const size_t info_len = w.Length() - info_start;
    P256ECDSASignature signature;
    const CHIP_ERROR err = keypair->ECDSA_sign_msg(info_der, info_len, signature);
    if(err != CHIP_NO_ERROR) return err;

    const size_t algorithm = w.Open(0x30);
    WriteOid(w, kOidEcdsaWithSha256);
    w.Close(algorithm);
    const size_t bits = w.Open(0x03);
    w.Byte(0);
    const size_t sig = w.Open(0x30);
    w.UnsignedInteger(signature.ConstBytes(), kP256_FE_Length);
    w.UnsignedInteger(signature.ConstBytes() + kP256_FE_Length, kP256_FE_Length);
    w.Close(sig);
    w.Close(bits);
    w.Close(request);
    if(!w.Ok()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    csr_span.reduce_size(w.Length());
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto
