/*
 * Turns commissioning payload fields into the two setup texts: QR code text and manual pairing
 * code. Both paths first check the payload with IsEncodable and finish with CopyOut, which needs
 * room for a terminating NUL. For the QR code, fields are packed least-significant-bit first into
 * a zeroed bit array by PutBits, then Base38-encoded after the fixed prefix. The manual code packs
 * discriminator bits and PIN bits into three decimal chunks and appends a Verhoeff check digit
 * computed by Verhoeff10CheckChar.
 */
#include <setup_payload/SetupPayload.h>

#include <cstdio>
#include <cstring>

namespace chip {

namespace {

// Each digit value 0 to 37 indexes its character here.
constexpr char kBase38Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
static_assert(sizeof(kBase38Chars) - 1 == 38);

// The dihedral group D5: the product of two digits.
constexpr uint8_t kVerhoeffProduct[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
    {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
    {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
    {4, 0, 1, 2, 3, 9, 5, 6, 7, 8},
    {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2},
    {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
    {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
};
constexpr uint8_t kVerhoeffInverse[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};
constexpr uint8_t kVerhoeffPermutation[10] = {1, 5, 7, 6, 2, 8, 3, 0, 9, 4};

// The permutation applied `times` times (it repeats after 8).
constexpr uint8_t Permute(uint8_t digit, size_t times) {
    for(size_t i = 0; i < times % 8; i++) digit = kVerhoeffPermutation[digit];
    return digit;
}

// Sets `width` bits at `offset` of the payload's bits to `value`.
void PutBits(uint8_t (&bits)[kPayloadBytes], size_t& offset, uint32_t value, size_t width) {
    // Bits go least-significant first, both within the value and within each byte. The function
    // only sets bits, so it relies on the array starting zeroed, and bits of value above width are
    // dropped. Example: value 5, width 3, offset 0 sets bits 0 and 2, giving byte 0x05 and offset
    // 3.
    for(size_t i = 0; i < width; i++, offset++) {
        if(value >> i & 1u) bits[offset / 8] = static_cast<uint8_t>(bits[offset / 8] | 1u << (offset % 8));
    }
}

// Also rejects a version other than 0 and a discriminator above kMaxSetupDiscriminator.
bool IsEncodable(const PayloadContents& p) {
    return p.version == 0 && static_cast<uint8_t>(p.commissioningFlow) <= static_cast<uint8_t>(CommissioningFlow::kCustom) &&
           p.discriminator <= kMaxSetupDiscriminator && PayloadContents::IsValidSetupPIN(p.setUpPINCode);
}

// `text` and its NUL into `out`, which shrinks to the text.
CHIP_ERROR CopyOut(const char* text, size_t length, MutableCharSpan& out) {
    if(out.size() < length + 1) return CHIP_ERROR_BUFFER_TOO_SMALL;
    memcpy(out.data(), text, length);
    out[length] = '\0';
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

} // namespace

// Besides the range check, 12345678, 87654321 and every multiple of 11111111 (such as 22222222)
// are refused.
bool PayloadContents::IsValidSetupPIN(uint32_t setUpPINCode) {
    if(setUpPINCode < 1 || setUpPINCode > kMaxSetupPINCode) return false;
    if(setUpPINCode == 12345678 || setUpPINCode == 87654321) return false;
    return setUpPINCode % 11111111 != 0;
}

// Each group of 3 bytes is read little-endian and written as 5 characters; a trailing group of 2
// bytes gives 4 characters and a single byte gives 2. Example: one byte 0x05 encodes as "50". The
// up-front check uses Base38EncodedLength, so it must agree with these group sizes.
CHIP_ERROR Base38Encode(ByteSpan data, MutableCharSpan& out) {
    const size_t length = Base38EncodedLength(data.size());
    if(out.size() < length + 1) return CHIP_ERROR_BUFFER_TOO_SMALL;
    size_t written = 0;
    for(size_t at = 0; at < data.size(); at += 3) {
        const size_t bytes = data.size() - at < 3 ? data.size() - at : 3;
        uint32_t value = 0;
        for(size_t i = 0; i < bytes; i++) value |= uint32_t{data[at + i]} << (8 * i);
        // Least significant digit first.
        for(size_t chars = bytes == 3 ? 5 : bytes == 2 ? 4 : 2; chars > 0; chars--) {
            out[written++] = kBase38Chars[value % 38];
            value /= 38;
        }
    }
    out[written] = '\0';
    out.reduce_size(written);
    return CHIP_NO_ERROR;
}

// Works from the last digit back, permuting the digit at position i by i+1. A non-digit character
// yields the NUL character instead of a check digit.
char Verhoeff10CheckChar(CharSpan digits) {
    uint8_t check = 0;
    for(size_t i = 0; i < digits.size(); i++) {
        const char c = digits[digits.size() - 1 - i];
        if(c < '0' || c > '9') return 0;
        check = kVerhoeffProduct[check][Permute(static_cast<uint8_t>(c - '0'), i + 1)];
    }
    return static_cast<char>('0' + kVerhoeffInverse[check]);
}

// The static_assert pins the layout: 84 bits of fields plus 4 zero padding bits make 11 bytes.
// Those encode as three 5-character groups plus one 4-character group, 19 characters after the
// prefix.
CHIP_ERROR GenerateQRCode(const PayloadContents& payload, MutableCharSpan& out) {
    if(!IsEncodable(payload)) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t bits[kPayloadBytes] = {};
    size_t offset = 0;
    PutBits(bits, offset, payload.version, 3);
    PutBits(bits, offset, payload.vendorID, 16);
    PutBits(bits, offset, payload.productID, 16);
    PutBits(bits, offset, static_cast<uint8_t>(payload.commissioningFlow), 2);
    PutBits(bits, offset, payload.rendezvousInformation, 8);
    PutBits(bits, offset, payload.discriminator, 12);
    PutBits(bits, offset, payload.setUpPINCode, 27);
    static_assert(3 + 16 + 16 + 2 + 8 + 12 + 27 + 4 == kPayloadBytes * 8);

    char text[kQRCodeLength + 1];
    const size_t prefix = sizeof(kQRCodePrefix) - 1;
    memcpy(text, kQRCodePrefix, prefix);
    MutableCharSpan rest(text + prefix, sizeof(text) - prefix);
    const CHIP_ERROR err = Base38Encode(ByteSpan(bits), rest);
    if(err != CHIP_NO_ERROR) return err;
    return CopyOut(text, prefix + rest.size(), out);
}

// Example: discriminator 0xF00 and PIN 20202021 give first 3, second 3<<14 | 549 = 49701, and
// third 1233, so the text is "3497011233". Five and four digits always suffice, because second is
// at most 65535 and third at most 8191 for a 27-bit PIN.
CHIP_ERROR GenerateManualPairingCode(const PayloadContents& payload, MutableCharSpan& out) {
    if(!IsEncodable(payload) || payload.commissioningFlow != CommissioningFlow::kStandard) return CHIP_ERROR_INVALID_ARGUMENT;
    // The short discriminator (the long one's top 4 bits) split over the
    // first two chunks; no vendor and product ids (bit 2 of the first digit).
    const uint32_t first = payload.discriminator >> 10 & 0x3;
    const uint32_t second = (payload.discriminator >> 8 & 0x3) << 14 | (payload.setUpPINCode & 0x3FFF);
    const uint32_t third = payload.setUpPINCode >> 14;
    char text[kManualPairingCodeLength + 2];
    const int n = std::snprintf(text, sizeof text, "%01u%05u%04u", static_cast<unsigned>(first),
        static_cast<unsigned>(second), static_cast<unsigned>(third));
    // The three chunks must fill exactly kManualPairingCodeLength − 1 digits; any other length is
    // reported as INTERNAL.
    if(n != static_cast<int>(kManualPairingCodeLength - 1)) return CHIP_ERROR_INTERNAL;
    // The check digit overwrites the NUL that snprintf wrote. CopyOut then copies the full code
    // and writes its own NUL into out.
    text[n] = Verhoeff10CheckChar(CharSpan(text, static_cast<size_t>(n)));
    return CopyOut(text, kManualPairingCodeLength, out);
}

} // namespace chip
