#pragma once
// The main processor's view of the link wire: frames, their CRC and the
// channel messages. Written apart from the firmware's frame code so that
// each checks the other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace intercom_peer {

inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kFrameDataSize = 1019;
inline constexpr size_t kCheckOffset = 1022;
inline constexpr uint8_t kSyncLeader1 = 0x55;
inline constexpr uint8_t kSyncLeader2 = 0xAA;

enum class Channel : uint8_t {
    Input = 0,
    Wifi = 1,
    WifiData = 2,
    StatusLights = 3,
    Cli = 4,
    Ble = 5,
    CryptoBackup = 6,
    Debug = 15,
};
// The channel numbers a frame may carry.
inline constexpr size_t kChannelCount = 16;
static_assert(static_cast<size_t>(Channel::Debug) < kChannelCount);

using RawFrame = std::array<uint8_t, kFrameSize>;

// Bit-by-bit CRC-16: polynomial 0x0007, initial 0, MSB first, no final XOR.
uint16_t crc16(std::span<const uint8_t> bytes);

struct Frame {
    uint8_t channel = 0;
    std::vector<uint8_t> data; // the used bytes only
};

// One frame on the wire; bytes past the data are taken from `filler`
// (zero when absent), as a sender leaves its buffer's old bytes there.
RawFrame encode_frame(uint8_t channel, std::span<const uint8_t> data,
    const RawFrame* filler = nullptr);

enum class DecodeError : uint8_t { None, Oversize, BadCheck };
struct Decoded {
    DecodeError error = DecodeError::None;
    Frame frame;
    uint16_t size_field = 0;
    uint16_t stored_check = 0;
    uint16_t computed_check = 0;
};
Decoded decode_frame(std::span<const uint8_t, kFrameSize> raw);

// A message split as the device splits it: pieces of 1019 bytes, the last shorter.
std::vector<std::span<const uint8_t>> split_message(std::span<const uint8_t> message);

// Channel 0: the 6-byte input event.
enum class InputPacketType : uint8_t { Input = 0, AbsSendDone = 1 };
enum class InputDevice : uint8_t { Button = 0, Switch = 1, Encoder = 2 };
enum class InputButton : uint8_t { Ok = 0, Back = 1, Start = 2 };
enum class InputSwitchPosition : uint8_t { Orvel = 0, Status = 1, Off = 2, Apps = 3, Settings = 4 };
enum class InputAction : uint8_t { Press = 0, Release = 1 };
inline constexpr size_t kInputEventSize = 6;

struct InputEvent {
    InputPacketType type = InputPacketType::Input;
    InputDevice device = InputDevice::Button;
    uint8_t code = 0; // button or switch position
    InputAction action = InputAction::Press; // buttons only
    int16_t encoder_delta = 0; // encoder only
    bool operator==(const InputEvent&) const = default;
};
// Nothing for a wrong size or a value outside its enumeration.
std::optional<InputEvent> decode_input_event(std::span<const uint8_t> message);
std::array<uint8_t, kInputEventSize> encode_input_event(const InputEvent& event);
std::string describe(const InputEvent& event);

// Channel 3: the 4-byte LED command {preset, b, g, r}.
enum class LedPreset : uint8_t { Off = 0, StaticColor = 1, Fade = 2, RainbowGradient = 3 };
inline constexpr size_t kLedCommandSize = 4;
struct LedCommand {
    uint8_t preset = 0; // raw: faults may send values past the table
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const LedCommand&) const = default;
};
std::array<uint8_t, kLedCommandSize> encode_led_command(const LedCommand& command);
std::optional<LedCommand> decode_led_command(std::span<const uint8_t> message);
std::optional<LedPreset> parse_led_preset(const std::string& name);

// Channel 4: the terminal's messages, a status byte first: Spawn and
// Disconnect alone, Data with its 1 to 63 bytes counted in the status.
inline constexpr uint8_t kTerminalSpawn = 0x00;
inline constexpr uint8_t kTerminalDisconnect = 0x40;
inline constexpr uint8_t kTerminalData = 0x80;
inline constexpr size_t kTerminalMaxData = 63;
// The bytes a Data message carries; nothing for any other message.
std::optional<std::span<const uint8_t>> terminal_data(std::span<const uint8_t> message);
// The Data message of 1 to 63 bytes.
std::vector<uint8_t> terminal_data_message(std::span<const uint8_t> bytes);

} // namespace intercom_peer
