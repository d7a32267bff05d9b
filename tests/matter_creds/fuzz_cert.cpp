// Arbitrary bytes as a Matter TLV certificate: decoded, converted to its
// X.509 form, and run through the chain checks as every link at once.
// Signatures and key derivation are stand-ins here that accept: the
// decoding and the checks behind them are what is exercised.
#include <credentials/CHIPCert.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Outside the firmware: the host heap.
namespace chip::Platform {
void* MemoryAlloc(size_t size) {
    return std::malloc(size);
}
void MemoryFree(void* p) {
    std::free(p);
}
} // namespace chip::Platform

namespace chip::Crypto {

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(const uint8_t* msg, size_t msg_length,
    const P256ECDSASignature&) const {
    return msg != nullptr && msg_length != 0 ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}
CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(const uint8_t*, size_t, const P256ECDSASignature&) const {
    return CHIP_NO_ERROR;
}
CHIP_ERROR HKDF_sha::HKDF_SHA256(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t* out,
    size_t out_length) {
    memset(out, 0, out_length);
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace chip::Credentials;
    const chip::ByteSpan input(data, size);
    ChipCertificateData cert;
    if(DecodeChipCert(input, cert) == CHIP_NO_ERROR) {
        uint8_t der[kMaxDERCertLength];
        chip::MutableByteSpan tbs(der);
        (void)EncodeTBSCert(cert, tbs);
        chip::MutableByteSpan whole(der);
        (void)ConvertChipCertToX509Cert(input, whole);
        // A tiny buffer must fail cleanly.
        chip::MutableByteSpan tiny(der, 40);
        (void)ConvertChipCertToX509Cert(input, tiny);
    }
    ChainInfo info;
    (void)ValidateChipCertChain(input, input, input, 750270532, info);
    (void)ValidateChipCertChain(input, {}, input, 750270532, info);
    return 0;
}
