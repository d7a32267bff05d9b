/*
 * Builds the two TLV element structures a device returns for attestation and for a certificate
 * signing request, and signs elements followed by the challenge with the DAC key. Both builders
 * fill an array of Field entries and hand it to WriteElements. WriteElements writes one anonymous
 * structure with a context tag per field. SignElementsWithDAC does not use the builders: it only
 * joins the given bytes with the challenge and passes them to the provider's signer.
 */
#include "credentials/DeviceAttestationConstructor.h"

#include <crypto/chip_crypto.h>
#include <lib/core/TLV.h>
#include <lib/support/CHIPMem.h>

#include <cstring>

namespace chip::Credentials {

namespace {

using TLV::ContextTag;

// An anonymous structure of context-tagged fields: byte strings (empty
// ones left out) or, with no bytes, the unsigned `value`.
struct Field {
    uint8_t tag;
    ByteSpan bytes;
    // Used only when `isValue` is set; then `bytes` is ignored, and the value is written even when
    // it is zero.
    uint32_t value = 0;
    bool isValue = false;
};

template <size_t N>
CHIP_ERROR WriteElements(const Field (&fields)[N], MutableByteSpan& out) {
    TLV::TLVWriter w;
    w.Init(out.data(), out.size());
    TLV::TLVType outer;
    // The first error stops further writing and is returned, and `out` keeps its size.
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    for(const Field& f : fields) {
        if(err != CHIP_NO_ERROR) break;
        if(f.isValue) {
            err = w.Put(ContextTag(f.tag), f.value);
        } else if(!f.bytes.empty()) {
            err = w.PutBytes(ContextTag(f.tag), f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
        }
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err == CHIP_NO_ERROR) err = w.Finalize();
    if(err != CHIP_NO_ERROR) return err;
    // On success `out` shrinks to the bytes written.
    out.reduce_size(w.GetLengthWritten());
    return CHIP_NO_ERROR;
}

} // namespace

CHIP_ERROR ConstructAttestationElements(ByteSpan certificationDeclaration, ByteSpan attestationNonce, uint32_t timestamp,
    ByteSpan firmwareInfo, MutableByteSpan& out) {
    // The declaration must be non-empty and the nonce exactly kExpectedAttestationNonceSize bytes.
    // Empty firmware information is simply left out of the structure.
    if(certificationDeclaration.empty() || attestationNonce.size() != kExpectedAttestationNonceSize)
        return CHIP_ERROR_INVALID_ARGUMENT;
    // Tags 1 to 4 in order; the timestamp is always present.
    const Field fields[] = {
        {1, certificationDeclaration}, {2, attestationNonce}, {3, {}, timestamp, true}, {4, firmwareInfo}};
    return WriteElements(fields, out);
}

CHIP_ERROR ConstructNOCSRElements(ByteSpan csr, ByteSpan csrNonce, MutableByteSpan& out) {
    if(csr.empty() || csrNonce.size() != kExpectedCsrNonceSize) return CHIP_ERROR_INVALID_ARGUMENT;
    const Field fields[] = {{1, csr}, {2, csrNonce}};
    return WriteElements(fields, out);
}

CHIP_ERROR SignElementsWithDAC(DeviceAttestationCredentialsProvider& provider, ByteSpan elements, ByteSpan challenge,
    MutableByteSpan& signature) {
    if(elements.empty() || challenge.size() != kAttestationChallengeSize) return CHIP_ERROR_INVALID_ARGUMENT;
    // The message is the elements immediately followed by the challenge, held in a temporary heap
    // buffer.
    const size_t length = elements.size() + challenge.size();
    auto* message = static_cast<uint8_t*>(Platform::MemoryAlloc(length));
    if(message == nullptr) return CHIP_ERROR_NO_MEMORY;
    memcpy(message, elements.data(), elements.size());
    memcpy(message + elements.size(), challenge.data(), challenge.size());
    const CHIP_ERROR err = provider.SignWithDeviceAttestationKey(ByteSpan(message, length), signature);
    // Freed whether or not signing succeeded.
    Platform::MemoryFree(message);
    return err;
}

} // namespace chip::Credentials
