/*
 * Lays out the link's fixed-size frames and the small messages carried inside them. A frame is
 * channel, little-endian size, data and a CRC over those bytes. split_message cuts a long message
 * into frame-sized pieces. The codecs for input events, LED commands and terminal data check every
 * field before building a value.
 */
#include "intercom_peer/wire.h"

#include <algorithm>
#include <cstdio>

namespace intercom_peer {

// Most significant bit first, starting from 0: an empty input gives 0 and the single byte 0x01
// gives 0x0007.
uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for(const uint8_t byte : bytes) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for(int bit = 0; bit < 8; ++bit) {
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            if(top) crc ^= 0x0007;
        }
    }
    return crc;
}

RawFrame encode_frame(uint8_t channel, std::span<const uint8_t> data, const RawFrame* filler) {
    RawFrame raw{};
    // Bytes past the data come from `filler` when it is given and are zero otherwise. The check
    // never covers them.
    if(filler) raw = *filler;
    // Data beyond kFrameDataSize is cut off without notice.
    const size_t size = std::min(data.size(), kFrameDataSize);
    raw[0] = channel;
    raw[1] = static_cast<uint8_t>(size & 0xFF);
    raw[2] = static_cast<uint8_t>(size >> 8);
    std::copy_n(data.begin(), size, raw.begin() + 3);
    // The check covers only the channel, the size and the data, so a size of 300 checks 303 bytes.
    const uint16_t check = crc16(std::span<const uint8_t>(raw.data(), size + 3));
    raw[kCheckOffset] = static_cast<uint8_t>(check & 0xFF);
    raw[kCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
    return raw;
}

Decoded decode_frame(std::span<const uint8_t, kFrameSize> raw) {
    Decoded out;
    out.size_field = static_cast<uint16_t>(raw[1] | (raw[2] << 8));
    out.stored_check = static_cast<uint16_t>(raw[kCheckOffset] | (raw[kCheckOffset + 1] << 8));
    out.frame.channel = raw[0];
    // An oversize frame returns before the check is computed, so computed_check keeps its default.
    if(out.size_field > kFrameDataSize) {
        out.error = DecodeError::Oversize;
        return out;
    }
    out.computed_check = crc16(raw.first(out.size_field + 3u));
    if(out.computed_check != out.stored_check) {
        out.error = DecodeError::BadCheck;
        return out;
    }
    out.frame.data.assign(raw.begin() + 3, raw.begin() + 3 + out.size_field);
    return out;
}

std::vector<std::span<const uint8_t>> split_message(std::span<const uint8_t> message) {
    std::vector<std::span<const uint8_t>> pieces;
    while(!message.empty()) {
        const size_t n = std::min(message.size(), kFrameDataSize);
        // The spans point into `message`, which must outlive them; an empty message yields no
        // pieces.
        pieces.push_back(message.first(n));
        message = message.subspan(n);
    }
    return pieces;
}

std::optional<InputEvent> decode_input_event(std::span<const uint8_t> m) {
    if(m.size() != kInputEventSize) return std::nullopt;
    InputEvent e;
    if(m[0] > 1) return std::nullopt;
    e.type = static_cast<InputPacketType>(m[0]);
    if(e.type == InputPacketType::AbsSendDone) return e;
    // Bytes 1 and 3 are never read or checked.
    if(m[2] > 2) return std::nullopt;
    e.device = static_cast<InputDevice>(m[2]);
    switch(e.device) {
    case InputDevice::Button:
        if(m[4] > 2 || m[5] > 1) return std::nullopt;
        e.code = m[4];
        e.action = static_cast<InputAction>(m[5]);
        break;
    case InputDevice::Switch:
        if(m[4] > 4) return std::nullopt;
        e.code = m[4];
        break;
    case InputDevice::Encoder:
        // Signed and little-endian: 0xFE 0xFF gives -2.
        e.encoder_delta = static_cast<int16_t>(m[4] | (m[5] << 8));
        break;
    }
    return e;
}

std::array<uint8_t, kInputEventSize> encode_input_event(const InputEvent& e) {
    std::array<uint8_t, kInputEventSize> m{};
    m[0] = static_cast<uint8_t>(e.type);
    if(e.type == InputPacketType::AbsSendDone) return m;
    m[2] = static_cast<uint8_t>(e.device);
    // Switch events also carry `action` in byte 5, which the decoder ignores for switches.
    if(e.device == InputDevice::Encoder) {
        const auto d = static_cast<uint16_t>(e.encoder_delta);
        m[4] = static_cast<uint8_t>(d & 0xFF);
        m[5] = static_cast<uint8_t>(d >> 8);
    } else {
        m[4] = e.code;
        m[5] = static_cast<uint8_t>(e.action);
    }
    return m;
}

std::string describe(const InputEvent& e) {
    static constexpr const char* kButtons[] = {"Ok", "Back", "Start/Pause"};
    static constexpr const char* kPositions[] = {"Orvel", "Status", "Off", "Apps", "Settings"};
    if(e.type == InputPacketType::AbsSendDone) return "abs_send_done";
    char text[64];
    switch(e.device) {
    case InputDevice::Button:
        // The modulo keeps the index in range even for events that were never decoded.
        snprintf(text, sizeof(text), "button %s %s", kButtons[e.code % 3],
            e.action == InputAction::Press ? "press" : "release");
        break;
    case InputDevice::Switch:
        snprintf(text, sizeof(text), "switch %s", kPositions[e.code % 5]);
        break;
    case InputDevice::Encoder:
        snprintf(text, sizeof(text), "encoder %+d", e.encoder_delta);
        break;
    }
    return text;
}

std::array<uint8_t, kLedCommandSize> encode_led_command(const LedCommand& c) {
    // The bytes are laid out as preset, b, g, r.
    return {c.preset, c.b, c.g, c.r};
}

std::optional<LedCommand> decode_led_command(std::span<const uint8_t> m) {
    // A preset above 3 is rejected, which matches the four names parse_led_preset accepts.
    if(m.size() != kLedCommandSize || m[0] > 3) return std::nullopt;
    return LedCommand{m[0], m[3], m[2], m[1]};
}

std::optional<LedPreset> parse_led_preset(const std::string& name) {
    if(name == "off") return LedPreset::Off;
    if(name == "static") return LedPreset::StaticColor;
    if(name == "fade") return LedPreset::Fade;
    if(name == "rainbow") return LedPreset::RainbowGradient;
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> terminal_data(std::span<const uint8_t> m) {
    constexpr uint8_t kKind = 0xC0;
    // The top two bits must be the data kind and the low six bits give the data length. For
    // example, low bits of 5 require a 6-byte message. At least one data byte is needed.
    if(m.size() < 2 || (m[0] & kKind) != kTerminalData || m.size() != size_t{m[0] & 0x3Fu} + 1) return std::nullopt;
    return m.subspan(1);
}

std::vector<uint8_t> terminal_data_message(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> message(bytes.size() + 1);
    // The length must fit the low six bits, at most 63, or it runs into the kind bits.
    message[0] = static_cast<uint8_t>(kTerminalData | bytes.size());
    std::copy(bytes.begin(), bytes.end(), message.begin() + 1);
    return message;
}

} // namespace intercom_peer
