// The onboarding payload of a commissionable node and the two codes a person
// reads it by: the QR code payload ("MT:" and the Base38 of its packed
// bits) and the 11-digit manual pairing code with its Verhoeff check digit.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>

namespace chip {

enum class CommissioningFlow : uint8_t {
    kStandard = 0,
    kUserActionRequired = 1,
    kCustom = 2,
};

// Discovery capabilities: how a commissioner may find the node.
enum RendezvousInformationFlag : uint8_t {
    kRendezvousNone = 0,
    kRendezvousSoftAP = 1 << 0,
    kRendezvousBLE = 1 << 1,
    kRendezvousOnNetwork = 1 << 2,
};

inline constexpr uint16_t kMaxSetupDiscriminator = 0xFFF;
inline constexpr uint32_t kMaxSetupPINCode = 99999998;

struct PayloadContents {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    uint8_t rendezvousInformation = kRendezvousNone;
    uint16_t discriminator = 0; // the long one, 12 bits
    uint32_t setUpPINCode = 0;

    // 1 to 99999998, none of the repeated-digit or sequential passcodes.
    static bool IsValidSetupPIN(uint32_t setUpPINCode);
};

// The payload's packed bits: version 3, vendor 16, product 16, flow 2,
// discovery capabilities 8, discriminator 12, passcode 27 and 4 of padding,
// each field from the lowest bit up.
inline constexpr size_t kPayloadBytes = 11;
inline constexpr char kQRCodePrefix[] = "MT:";
// "MT:" and 19 Base38 characters.
inline constexpr size_t kQRCodeLength = sizeof(kQRCodePrefix) - 1 + (kPayloadBytes / 3) * 5 + 4;
inline constexpr size_t kManualPairingCodeLength = 11;

// Characters Base38 gives `bytes` bytes: 5 for every 3, 4 for 2, 2 for 1.
constexpr size_t Base38EncodedLength(size_t bytes) {
    return (bytes / 3) * 5 + (bytes % 3 == 2 ? 4 : bytes % 3 == 1 ? 2 : 0);
}

// Base38 of `data` into `out`, terminated; `out` shrinks to the characters
// written. CHIP_ERROR_BUFFER_TOO_SMALL when they and the NUL do not fit.
CHIP_ERROR Base38Encode(ByteSpan data, MutableCharSpan& out);

// The Verhoeff check digit of the decimal digits `digits` ('0' to '9'); 0
// when one is not a digit.
char Verhoeff10CheckChar(CharSpan digits);

// The QR code payload of `payload` ("MT:..."), terminated; `out` shrinks to
// it. CHIP_ERROR_INVALID_ARGUMENT for a payload no code may carry (a version
// other than 0, a flow or discriminator out of range, a passcode not
// allowed).
CHIP_ERROR GenerateQRCode(const PayloadContents& payload, MutableCharSpan& out);

// The 11-digit manual pairing code of `payload`, terminated; `out` shrinks
// to it. Only the standard flow has a code of 11 digits: any other is
// CHIP_ERROR_INVALID_ARGUMENT, as a payload the QR code refuses is.
CHIP_ERROR GenerateManualPairingCode(const PayloadContents& payload, MutableCharSpan& out);

} // namespace chip
