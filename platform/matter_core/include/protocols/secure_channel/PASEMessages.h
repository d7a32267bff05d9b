// The PASE messages' TLV (Matter Core Specification 4.14.1): PBKDFParamRequest,
// PBKDFParamResponse, Pake1, Pake2, Pake3, and the session parameters they
// carry. Decoding checks every field's type and length.
#pragma once

#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <messaging/ReliableMessageProtocolConfig.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip::PASE {

inline constexpr size_t kRandomLength = 32;
inline constexpr size_t kPointLength = Crypto::kP256_Point_Length;
inline constexpr size_t kConfirmLength = Crypto::kSHA256_Hash_Length;

struct PBKDFParamRequest {
    uint8_t initiatorRandom[kRandomLength] = {};
    uint16_t initiatorSessionId = 0;
    uint16_t passcodeId = 0;
    bool hasPBKDFParameters = false;
    std::optional<SessionParameters> sessionParams;
};

struct PBKDFParamResponse {
    uint8_t initiatorRandom[kRandomLength] = {};
    uint8_t responderRandom[kRandomLength] = {};
    uint16_t responderSessionId = 0;
    // Absent when the initiator said it has them.
    std::optional<uint32_t> iterations;
    uint8_t salt[Crypto::kSpake2p_Max_PBKDF_Salt_Length] = {};
    size_t saltLength = 0;
    std::optional<SessionParameters> sessionParams;
};

struct Pake1 {
    uint8_t pA[kPointLength] = {};
};
struct Pake2 {
    uint8_t pB[kPointLength] = {};
    uint8_t cB[kConfirmLength] = {};
};
struct Pake3 {
    uint8_t cA[kConfirmLength] = {};
};

CHIP_ERROR Encode(const PBKDFParamRequest& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, PBKDFParamRequest& m);
CHIP_ERROR Encode(const PBKDFParamResponse& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, PBKDFParamResponse& m);
CHIP_ERROR Encode(const Pake1& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, Pake1& m);
CHIP_ERROR Encode(const Pake2& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, Pake2& m);
CHIP_ERROR Encode(const Pake3& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, Pake3& m);

// The SPAKE2+ context: SHA-256("CHIP PAKE V1 Commissioning" || request || response).
CHIP_ERROR ComputeContext(ByteSpan request, ByteSpan response, uint8_t (&out)[Crypto::kSHA256_Hash_Length]);

} // namespace chip::PASE
