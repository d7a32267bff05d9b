/*
 * Builds and reads the device's BLE messages: an 8-byte header (frame type, command, service
 * index, a zero byte, little-endian data size) followed by data. It also builds service-setup and
 * notification payloads, converts hex, and describes messages in one line. Services are addressed
 * by their position in the name table.
 */
#include "intercom_peer/ble.h"

#include <array>
#include <cstdio>

namespace intercom_peer::ble {

namespace {

// Positions here are the service indices on the wire, so reordering changes what each index means.
constexpr std::array<const char*, 4> kServices = {"device_info", "battery", "uart", "hm10"};
constexpr std::array<const char*, 7> kCommands = {
    "enable", "disable", "status", "init", "read", "write", "notify"};
constexpr std::array<const char*, 3> kTypes = {"request", "response", "notification"};

} // namespace

std::vector<uint8_t> encode(FrameType type, Command command, uint8_t service_index, std::span<const uint8_t> data) {
    const auto size = static_cast<uint32_t>(data.size());
    // The size goes out least significant byte first: 300 bytes of data give 0x2c, 0x01, 0, 0.
    std::vector<uint8_t> out{static_cast<uint8_t>(type), static_cast<uint8_t>(command), service_index, 0,
        static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
        static_cast<uint8_t>(size >> 24)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<Message> decode(std::span<const uint8_t> bytes) {
    if(bytes.size() < kHeaderSize) return std::nullopt;
    Message m;
    m.frame_type = bytes[0];
    m.command = bytes[1];
    m.service_index = bytes[2];
    // Reassembles the little-endian size; byte 3 is not read.
    m.data_size = static_cast<uint32_t>(bytes[4] | bytes[5] << 8 | bytes[6] << 16) |
                  static_cast<uint32_t>(bytes[7]) << 24;
    // Data is everything after the header, whatever the size field says.
    m.data.assign(bytes.begin() + kHeaderSize, bytes.end());
    return m;
}

std::vector<uint8_t> service_init(uint8_t service_index, const std::vector<Entry>& entries) {
    // Payload: entry count, then for each entry its id, value length and value; the count and
    // lengths keep only their low 8 bits.
    std::vector<uint8_t> data{static_cast<uint8_t>(entries.size())};
    for(const Entry& e : entries) {
        data.push_back(e.first);
        data.push_back(static_cast<uint8_t>(e.second.size()));
        data.insert(data.end(), e.second.begin(), e.second.end());
    }
    return encode(FrameType::Request, Command::ServiceInit, service_index, data);
}

std::vector<uint8_t> notify(uint8_t service_index, uint8_t characteristic, std::span<const uint8_t> value) {
    // Payload: characteristic, value length, value.
    std::vector<uint8_t> data{characteristic, static_cast<uint8_t>(value.size())};
    data.insert(data.end(), value.begin(), value.end());
    return encode(FrameType::Notification, Command::ServiceNotify, service_index, data);
}

std::optional<uint8_t> service_by_name(std::string_view name) {
    for(size_t i = 0; i < kServices.size(); i++) {
        if(name == kServices[i]) return static_cast<uint8_t>(i);
    }
    return std::nullopt;
}

const char* service_name(uint8_t index) {
    // Indices outside the table print as "?".
    return index < kServices.size() ? kServices[index] : "?";
}

std::string to_hex(std::span<const uint8_t> bytes) {
    std::string out;
    char t[3];
    for(uint8_t b : bytes) {
        // Two lowercase digits per byte: {0x0a, 0xff} gives "0aff".
        std::snprintf(t, sizeof(t), "%02x", b);
        out += t;
    }
    return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
    // Odd length or any non-hex character gives nullopt; empty text gives an empty vector; "A1"
    // and "a1" both give 0xa1.
    if(text.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if(c >= '0' && c <= '9') return c - '0';
        if(c >= 'a' && c <= 'f') return c - 'a' + 10;
        if(c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    for(size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if(hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string describe(const Message& m) {
    std::string out = m.frame_type < kTypes.size() ? kTypes[m.frame_type] : "type?";
    out += ' ';
    out += m.command < kCommands.size() ? kCommands[m.command] : "command?";
    const auto command = static_cast<Command>(m.command);
    // A status response shows only its state byte.
    if(command == Command::GetStatus && m.frame_type == static_cast<uint8_t>(FrameType::Response) &&
       !m.data.empty()) {
        return out + " state " + std::to_string(m.data[0]);
    }
    // Commands at or after ServiceInit name a service, so its name follows.
    if(command >= Command::ServiceInit) {
        out += ' ';
        out += service_name(m.service_index);
    }
    if(command == Command::ServiceNotify && m.data.size() >= 2) {
        // The value length is clamped to the bytes present: data {3, 5, 0xaa, 0xbb} gives " 3
        // aabb".
        const size_t n = std::min<size_t>(m.data[1], m.data.size() - 2);
        out += ' ' + std::to_string(m.data[0]) + ' ' + to_hex(std::span(m.data).subspan(2, n));
    }
    return out;
}

} // namespace intercom_peer::ble
