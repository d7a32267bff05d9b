// The onboarding codes: Base38, the Verhoeff check digit, the QR code
// payload and the manual pairing code against known vectors (the QR codes
// and manual codes as the npm controller's own codecs encode them; the
// Verhoeff digits of the algorithm's published examples), and the payloads
// no code may carry.
#include <setup_payload/SetupPayload.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using chip::CommissioningFlow;
using chip::PayloadContents;

// Encodes the bytes into a 64-char buffer and returns it as a string, which reads up to the NUL
// the encoder writes; the longest case below needs only 10 chars.
std::string base38(const std::vector<uint8_t>& bytes) {
    char text[64];
    chip::MutableCharSpan out(text);
    EXPECT_EQ(chip::Base38Encode(chip::ByteSpan(bytes.data(), bytes.size()), out), CHIP_NO_ERROR);
    // The span must shrink to the text actually written, which matches the predicted length, e.g.
    // 3 bytes give 5 chars.
    EXPECT_EQ(out.size(), chip::Base38EncodedLength(bytes.size()));
    return text;
}

TEST(OnboardingCodes, Base38TakesThreeBytesAtATimeLeastSignificantDigitFirst) {
    const struct {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0xFF}, "R6"},
        {{0x01, 0x02}, "JD00"},
        {{0xFF, 0xFF}, "NE71"},
        {{0x01, 0x02, 0x03}, "FJM30"},
        {{0xFF, 0xFF, 0xFF}, "PLS18"},
        {{0x00, 0x01, 0x02, 0x03, 0x04}, "0-E201R00"},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE}, "C.R.5LTB08"},
    };
    // The vectors show the length rule: 1 byte gives 2 chars, 2 bytes give 4, 3 bytes give 5, and
    // 5 bytes give 5 + 4 = 9.
    for(const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base38(c.bytes), c.text);
    }
    // The text and its NUL must fit.
    const uint8_t bytes[3] = {1, 2, 3};
    // Three bytes need 5 chars plus a NUL, so 5 chars of room is one short.
    char text[5];
    chip::MutableCharSpan out(text);
    EXPECT_EQ(chip::Base38Encode(chip::ByteSpan(bytes), out), CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(OnboardingCodes, VerhoeffCheckDigitsOfThePublishedExamples) {
    const struct {
        const char* digits;
        char check;
    } cases[] = {{"236", '3'}, {"12345", '1'}, {"142857", '0'}, {"", '0'}, {"3497011233", '2'}};
    // Verhoeff10CheckChar returns the check digit as a character, and the empty string gets '0'.
    for(const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(chip::Verhoeff10CheckChar(chip::CharSpan(c.digits, strlen(c.digits))), c.check);
    }
    // A non-digit makes it return the value 0, which is not the character '0' the empty case
    // returns.
    EXPECT_EQ(chip::Verhoeff10CheckChar(chip::CharSpan("12a4", 4)), 0);
}

// Sets only these six fields; the rest, version among them, keep their PayloadContents defaults,
// which the codecs accept.
PayloadContents payload(uint16_t vendor, uint16_t product, CommissioningFlow flow, uint8_t rendezvous,
    uint16_t discriminator, uint32_t passcode) {
    PayloadContents p;
    p.vendorID = vendor;
    p.productID = product;
    p.commissioningFlow = flow;
    p.rendezvousInformation = rendezvous;
    p.discriminator = discriminator;
    p.setUpPINCode = passcode;
    return p;
}

TEST(OnboardingCodes, QrCodeAndManualCodeOfKnownPayloads) {
    const struct {
        PayloadContents payload;
        const char* qr;
        const char* manual; // "" where the flow has no 11-digit code
    } cases[] = {
        // This device's commissioning data.
        {payload(0xFFF1, 0x8001, CommissioningFlow::kStandard, chip::kRendezvousOnNetwork, 3840, 24681357),
            "MT:-24J0AFN00K4VR1VJ00", "35620515060"},
        // The Matter test vendor's widely printed example.
        {payload(0xFFF1, 0x8001, CommissioningFlow::kStandard, chip::kRendezvousOnNetwork, 3840, 20202021),
            "MT:-24J0AFN00KA0648G00", "34970112332"},
        {payload(0xFFF1, 0x8001, CommissioningFlow::kStandard, chip::kRendezvousBLE, 3840, 20202021),
            "MT:-24J042C00KA0648G00", "34970112332"},
        {payload(0, 0, CommissioningFlow::kStandard, chip::kRendezvousNone, 0, 1), "MT:0000000000ID0000000",
            "00000100007"},
        {payload(0xFFFF, 0xFFFF, CommissioningFlow::kCustom, 0xFF, 0xFFF, 99999998), "MT:ILS18T5R181DQ36B420", ""},
        {payload(0x1234, 0x5678, CommissioningFlow::kUserActionRequired, chip::kRendezvousSoftAP, 0x0A5, 7654321),
            "MT:CS.16R6B154KUS45600", ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.qr);
        // One extra char holds the NUL, and the span then shrinks to exactly kQRCodeLength, so the
        // terminator is not counted.
        char qr[chip::kQRCodeLength + 1];
        chip::MutableCharSpan qr_span(qr);
        ASSERT_EQ(chip::GenerateQRCode(c.payload, qr_span), CHIP_NO_ERROR);
        EXPECT_STREQ(qr, c.qr);
        EXPECT_EQ(qr_span.size(), chip::kQRCodeLength);

        char manual[chip::kManualPairingCodeLength + 1];
        chip::MutableCharSpan manual_span(manual);
        // Only the kCustom and kUserActionRequired cases leave the manual code empty; the QR code
        // is still generated for them, and continue skips the success checks.
        if(*c.manual == '\0') {
            EXPECT_EQ(chip::GenerateManualPairingCode(c.payload, manual_span), CHIP_ERROR_INVALID_ARGUMENT);
            continue;
        }
        ASSERT_EQ(chip::GenerateManualPairingCode(c.payload, manual_span), CHIP_NO_ERROR);
        EXPECT_STREQ(manual, c.manual);
        EXPECT_EQ(manual_span.size(), chip::kManualPairingCodeLength);
    }
}

TEST(OnboardingCodes, PayloadsNoCodeMayCarryAreRefused) {
    // The first payload of the table above, whose codes are known to generate, so each case below
    // breaks only the one field its lambda changes.
    const PayloadContents good =
        payload(0xFFF1, 0x8001, CommissioningFlow::kStandard, chip::kRendezvousOnNetwork, 3840, 24681357);
    // Copies good and applies the change, so a refusal can only come from that field.
    const auto with = [&](auto change) {
        PayloadContents p = good;
        change(p);
        return p;
    };
    const struct {
        const char* name;
        PayloadContents payload;
    } cases[] = {
        {"passcode 0", with([](PayloadContents& p) { p.setUpPINCode = 0; })},
        {"passcode 11111111", with([](PayloadContents& p) { p.setUpPINCode = 11111111; })},
        {"passcode 12345678", with([](PayloadContents& p) { p.setUpPINCode = 12345678; })},
        {"passcode 87654321", with([](PayloadContents& p) { p.setUpPINCode = 87654321; })},
        {"passcode 99999999", with([](PayloadContents& p) { p.setUpPINCode = 99999999; })},
        {"passcode 2^27 - 1", with([](PayloadContents& p) { p.setUpPINCode = (1u << 27) - 1; })},
        {"discriminator 4096", with([](PayloadContents& p) { p.discriminator = 0x1000; })},
        {"version 1", with([](PayloadContents& p) { p.version = 1; })},
        {"flow 3", with([](PayloadContents& p) { p.commissioningFlow = static_cast<CommissioningFlow>(3); })},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 32 chars hold either code and its NUL, so only the payload can cause the error; the same
        // buffer is reused for the manual code.
        char text[32];
        chip::MutableCharSpan qr(text);
        EXPECT_EQ(chip::GenerateQRCode(c.payload, qr), CHIP_ERROR_INVALID_ARGUMENT);
        chip::MutableCharSpan manual(text);
        EXPECT_EQ(chip::GenerateManualPairingCode(c.payload, manual), CHIP_ERROR_INVALID_ARGUMENT);
    }
    // Room for the code and its NUL, or nothing.
    char small[chip::kQRCodeLength];
    chip::MutableCharSpan qr(small);
    EXPECT_EQ(chip::GenerateQRCode(good, qr), CHIP_ERROR_BUFFER_TOO_SMALL);
    // Exactly 11 chars, the manual code without its NUL, must likewise be refused.
    chip::MutableCharSpan manual(small, chip::kManualPairingCodeLength);
    EXPECT_EQ(chip::GenerateManualPairingCode(good, manual), CHIP_ERROR_BUFFER_TOO_SMALL);
}

} // namespace
