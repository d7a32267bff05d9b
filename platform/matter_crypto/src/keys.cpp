// The stack's side of the key classes: public-key copies and the
// certificate signing request (DER PKCS#10, ECDSA with SHA-256).

#include "crypto/chip_crypto.h"
#include "crypto/DerWriter.h"

#include <cstring>

namespace chip::Crypto {

P256PublicKey::P256PublicKey(const uint8_t (&raw)[kP256_PublicKey_Length]) {
    memcpy(bytes, raw, sizeof(bytes));
}

P256PublicKey& P256PublicKey::operator=(const P256PublicKey& other) {
    // Skips the copy on self-assignment so memcpy never gets overlapping source and destination.
    if(this != &other) memcpy(bytes, other.bytes, sizeof(bytes));
    return *this;
}

namespace {

constexpr uint8_t kOidOrganization[] = {0x55, 0x04, 0x0A};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr char kSubjectOrganization[] = "CSA";


} // namespace

// The CertificationRequestInfo (version 0, subject O=CSA, P-256 key info, empty attributes) is
// closed first so its final bytes can be signed. The signature algorithm and BIT STRING are then
// appended and the outer SEQUENCE closed. On success csr_span shrinks to the bytes written.
CHIP_ERROR GenerateCertificateSigningRequest(const P256Keypair* keypair, MutableByteSpan& csr_span) {
    if(keypair == nullptr || csr_span.data() == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    if(csr_span.size() < kMIN_CSR_Buffer_Size) return CHIP_ERROR_BUFFER_TOO_SMALL;

    DerWriter w(csr_span.data(), csr_span.size());
    const size_t request = w.Open(0x30);
    // Open(request) has written 4 bytes, so this is 4, the offset of the info tag; Close(info)
    // keeps the tag there and only shortens the header after it.
    const size_t info_start = w.Length() + 0;
    const size_t info = w.Open(0x30);
    // Version INTEGER 0.
    w.Header(0x02, 1);
    w.Byte(0);
    {
        const size_t name = w.Open(0x30);
        const size_t rdn = w.Open(0x31);
        const size_t atv = w.Open(0x30);
        w.Oid(kOidOrganization);
        w.Header(0x0C, sizeof(kSubjectOrganization) - 1);
        w.Bytes(reinterpret_cast<const uint8_t*>(kSubjectOrganization), sizeof(kSubjectOrganization) - 1);
        w.Close(atv);
        w.Close(rdn);
        w.Close(name);
    }
    {
        const size_t spki = w.Open(0x30);
        const size_t algorithm = w.Open(0x30);
        w.Oid(kOidEcPublicKey);
        w.Oid(kOidPrime256v1);
        w.Close(algorithm);
        // 66 bytes: a zero unused-bits byte, then the 65-byte uncompressed point.
        w.Header(0x03, kP256_PublicKey_Length + 1);
        w.Byte(0);
        w.Bytes(keypair->Pubkey().ConstBytes(), kP256_PublicKey_Length);
        w.Close(spki);
    }
    // The [0] attributes element, present but empty.
    w.Header(0xA0, 0);
    w.Close(info);
    // Checked before signing, so a truncated info is never handed to ECDSA_sign_msg.
    if(!w.Ok()) return CHIP_ERROR_BUFFER_TOO_SMALL;

    // The info element now starts where it was opened, header shortened.
    const uint8_t* info_der = w.Data() + info_start;
    const size_t info_len = w.Length() - info_start;
    P256ECDSASignature signature;
    const CHIP_ERROR err = keypair->ECDSA_sign_msg(info_der, info_len, signature);
    if(err != CHIP_NO_ERROR) return err;

    // The 64-byte raw signature splits into 32-byte r and s, each written as a positive INTEGER.
    w.EcdsaWithSha256Signature(signature.ConstBytes(), kP256_FE_Length);
    // Closing the request moves the signed info back by up to 2 bytes; the signature still holds
    // because it covers the bytes, not their offset.
    w.Close(request);
    if(!w.Ok()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    csr_span.reduce_size(w.Length());
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto
