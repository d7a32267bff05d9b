// The peer's wire code against the firmware's frame code: each side's
// frames must pass the other's check.
#include "intercom_peer/wire.h"
#include "services/intercom/intercom_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace intercom_peer;

namespace {

TEST(PeerWire, CrcAgreesWithFirmwareOnRandomInput) {
    // A fixed seed keeps the 200 rounds reproducible. Lengths run from 1 to 1022 (`rng() % 1022 +
    // 1`), so the two CRCs are compared over many prefix sizes of random data.
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(1022);
    for(int round = 0; round < 200; ++round) {
        for(auto& b : bytes) b = static_cast<uint8_t>(rng());
        const size_t n = rng() % bytes.size() + 1;
        const std::span<const uint8_t> part(bytes.data(), n);
        ASSERT_EQ(crc16(part), intercom_crc16(part)) << "length " << n;
    }
    const char digits[] = "123456789";
    // Agreement alone would pass if both sides changed together; this fixed input pins the value
    // itself.
    EXPECT_EQ(crc16({reinterpret_cast<const uint8_t*>(digits), 9}), 0xEF6F);
}

TEST(PeerWire, PeerFramesPassFirmwareCheck) {
    // Covers sizes 0, 1 and 6, plus 1018 and 1019 at the top edge. `SplitsAtFrameDataSize` shows
    // that 1019 is the most data one frame carries.
    for(const size_t size : {size_t{0}, size_t{1}, size_t{6}, size_t{1018}, size_t{1019}}) {
        std::vector<uint8_t> data(size);
        // `i ^ 0xA5` makes neighbouring bytes differ, so a shifted or truncated copy shows up in
        // the comparison. For `i` above 255 the cast keeps only the low byte.
        for(size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i ^ 0xA5);
        const RawFrame raw = encode_frame(5, data);
        IntercomFrame f;
        // Reads `sizeof(IntercomFrame)` bytes from the peer's raw frame, so the peer's byte layout
        // must match the firmware struct field for field.
        memcpy(&f, raw.data(), sizeof(f));
        EXPECT_TRUE(intercom_frame_is_valid(&f)) << size;
        EXPECT_EQ(f.channel, 5);
        EXPECT_EQ(f.data_size, size);
        EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + size), data);
    }
}

TEST(PeerWire, FirmwareFramesDecodeInPeer) {
    IntercomFrame f;
    memset(&f, 0xEE, sizeof(f)); // stale bytes past the data must not matter
    const uint8_t data[] = {0x00, 0x00, 0x01, 0x00, 0x03, 0x00};
    intercom_frame_fill(&f, IntercomChannelInput, data);
    // The firmware struct's bytes are viewed as a fixed `kFrameSize` span. `IntercomChannelInput`
    // comes out as channel 0.
    const Decoded d = decode_frame(std::span<const uint8_t, kFrameSize>(reinterpret_cast<const uint8_t*>(&f), kFrameSize));
    ASSERT_EQ(d.error, DecodeError::None);
    EXPECT_EQ(d.frame.channel, 0);
    EXPECT_EQ(d.frame.data, std::vector<uint8_t>(data, data + 6));
}

// Each case spoils a frame built by `encode_frame`, and the peer's decode and the firmware's
// validity check must agree on it.
TEST(PeerWire, DecodeRejectsLikeFirmware) {
    struct Case {
        const char* name;
        void (*spoil)(RawFrame&);
        DecodeError expected;
    };
    // A flipped check byte or data byte (data starts at byte 3) fails the check. Bytes 1–2 set to
    // 0xFC, 0x03 read as a little-endian size of 1020, one over 1019, so the result is Oversize.
    // Byte 900 lies past the four data bytes, and changing it must not matter.
    const Case cases[] = {
        {"check", [](RawFrame& r) { r[kCheckOffset] ^= 1; }, DecodeError::BadCheck},
        {"data", [](RawFrame& r) { r[3] ^= 0x10; }, DecodeError::BadCheck},
        {"oversize", [](RawFrame& r) { r[1] = 0xFC; r[2] = 0x03; }, DecodeError::Oversize},
        {"unused byte", [](RawFrame& r) { r[900] ^= 0xFF; }, DecodeError::None},
    };
    for(const Case& c : cases) {
        const uint8_t data[] = {1, 2, 3, 4};
        RawFrame raw = encode_frame(3, data);
        c.spoil(raw);
        IntercomFrame f;
        memcpy(&f, raw.data(), sizeof(f));
        EXPECT_EQ(decode_frame(raw).error, c.expected) << c.name;
        EXPECT_EQ(intercom_frame_is_valid(&f), c.expected == DecodeError::None) << c.name;
    }
}

TEST(PeerWire, SplitsAtFrameDataSize) {
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    };
    // Pieces are at most 1019 bytes and keep their order: 1020 splits into 1019 + 1, and 2500 into
    // 1019, 1019 and 462 (2500 − 2038).
    const Case cases[] = {{6, {6}}, {1019, {1019}}, {1020, {1019, 1}}, {2500, {1019, 1019, 462}}};
    for(const Case& c : cases) {
        std::vector<uint8_t> message(c.size);
        std::vector<size_t> got;
        for(const auto piece : split_message(message)) got.push_back(piece.size());
        EXPECT_EQ(got, c.pieces) << c.size;
    }
}

// An input event is exactly six bytes: the packet type, an ignored byte (0xEE passes), the device,
// another ignored byte, then bytes 4–5.
TEST(PeerWire, InputEventLayout) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::optional<InputEvent> expected;
    };
    // For buttons, byte 4 is the index and byte 5 the action (0 press, 1 release). For an encoder,
    // bytes 4–5 form a signed little-endian 16-bit step: 0xFD, 0xFF is -3.
    const Case cases[] = {
        {{0, 0xEE, 0, 0xEE, 1, 0}, InputEvent{InputPacketType::Input, InputDevice::Button, 1, InputAction::Press, 0}},
        {{0, 0, 0, 0, 2, 1}, InputEvent{InputPacketType::Input, InputDevice::Button, 2, InputAction::Release, 0}},
        // Byte 5 of a switch message carries no value.
        {{0, 0, 1, 0, 3, 0x77}, InputEvent{InputPacketType::Input, InputDevice::Switch, 3, InputAction::Press, 0}},
        {{0, 0, 2, 0, 0xFD, 0xFF}, InputEvent{InputPacketType::Input, InputDevice::Encoder, 0, InputAction::Press, -3}},
        {{1, 0, 0, 0, 0, 0}, InputEvent{InputPacketType::AbsSendDone, InputDevice::Button, 0, InputAction::Press, 0}},
        {{0, 0, 0, 0, 1}, std::nullopt},       // short
        {{0, 0, 0, 0, 1, 0, 0}, std::nullopt}, // long
        {{2, 0, 0, 0, 0, 0}, std::nullopt},    // packet type
        {{0, 0, 3, 0, 0, 0}, std::nullopt},    // device
        {{0, 0, 0, 0, 3, 0}, std::nullopt},    // button
        {{0, 0, 1, 0, 5, 0}, std::nullopt},    // position
    };
    for(const Case& c : cases) {
        EXPECT_EQ(decode_input_event(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
    }
    // -300 does not fit in one byte, so this round trip exercises the high byte of the encoder
    // step.
    const InputEvent encoder{InputPacketType::Input, InputDevice::Encoder, 0, InputAction::Press, -300};
    EXPECT_EQ(decode_input_event(encode_input_event(encoder)), encoder);
}

TEST(PeerWire, LedCommandIsPresetThenBlueGreenRed) {
    // The struct lists the colours in the reverse of wire order: {1, 255, 0, 0} encodes to 1, 0,
    // 0, 255, and bytes 2, 200, 100, 50 decode to {2, 50, 100, 200}.
    const auto red = encode_led_command({1, 255, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(red.begin(), red.end()), (std::vector<uint8_t>{1, 0, 0, 255}));
    const uint8_t fade[] = {2, 200, 100, 50};
    EXPECT_EQ(decode_led_command(fade), (LedCommand{2, 50, 100, 200}));
    // Preset 4 is refused, and so is a command of three bytes.
    const uint8_t past_table[] = {4, 0, 0, 0};
    EXPECT_EQ(decode_led_command(past_table), std::nullopt);
    EXPECT_EQ(decode_led_command(std::span<const uint8_t>(fade, 3)), std::nullopt);
}

} // namespace
