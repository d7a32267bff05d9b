#pragma once
// The elements the device signs for a commissioner (Matter Core
// Specification 11.18.5): AttestationRequest's attestation elements and
// CSRRequest's NOCSR elements, each signed together with the session's
// attestation challenge by the device attestation key.
#include <credentials/DeviceAttestationCredsProvider.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>

namespace chip::Credentials {

inline constexpr size_t kExpectedAttestationNonceSize = 32;
inline constexpr size_t kExpectedCsrNonceSize = 32;
inline constexpr size_t kAttestationChallengeSize = 16;
inline constexpr size_t kMaxRspLen = 900;

// {1: declaration, 2: nonce, 3: timestamp, 4: firmware information (when
// not empty)}.
CHIP_ERROR ConstructAttestationElements(ByteSpan certificationDeclaration, ByteSpan attestationNonce, uint32_t timestamp,
    ByteSpan firmwareInfo, MutableByteSpan& out);
// {1: CSR (DER PKCS#10), 2: CSR nonce}.
CHIP_ERROR ConstructNOCSRElements(ByteSpan csr, ByteSpan csrNonce, MutableByteSpan& out);
// The provider's signature (raw r || s) over elements || challenge.
CHIP_ERROR SignElementsWithDAC(DeviceAttestationCredentialsProvider& provider, ByteSpan elements, ByteSpan challenge,
    MutableByteSpan& signature);

} // namespace chip::Credentials
