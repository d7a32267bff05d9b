#pragma once
// The messages between the link's holder and the programs it serves, on
// DIR/peer.sock: {type, channel, payload size (u16 LE)} and the payload.
// The channel byte of Hello and Welcome is the protocol's version: a holder
// and a program of another build refuse each other, each in one line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace intercom_peer::holder {

enum class Msg : uint8_t {
    // A program to the holder.
    Hello = 1,   // its command line
    Use = 2,     // a channel; the payload's one byte is the ChannelUse
    Release = 3, // a channel
    Send = 4,    // one message on a channel
    Reset = 5,   // the board's reset pin
    // The holder to a program.
    Welcome = 64,
    Ready = 65,     // the link is synchronised
    Failed = 66,    // why the link cannot be used
    Granted = 67,   // a channel
    Waiting = 68,   // a channel, and who has it
    Refused = 69,   // a channel, and why
    Frame = 70,     // one frame's data on a channel
    Restarted = 71, // the device started afresh and is synchronised again
    ResetDone = 72,
    Gone = 73,   // the device's sockets closed
    Notice = 74, // a line for the program's user
};

// 0 in the builds before the greeting carried one.
inline constexpr uint8_t kVersion = 1;

// What a program of another build is told, or tells its user.
inline std::string other_build(const std::string& socket_path, uint8_t holder, uint8_t program) {
    return socket_path + " is served by a holder of another build of k37_peer (holder protocol " +
           std::to_string(holder) + ", the program's " + std::to_string(program) +
           "): use one build on a run directory, or let that holder end with the calls it serves";
}

inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxPayload = 0xFFFF;

struct Message {
    Msg type{};
    uint8_t channel = 0;
    std::vector<uint8_t> payload;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

inline void append(std::string& out, Msg type, uint8_t channel, std::span<const uint8_t> payload) {
    const size_t n = payload.size() > kMaxPayload ? kMaxPayload : payload.size();
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(channel));
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.append(reinterpret_cast<const char*>(payload.data()), n);
}

inline void append(std::string& out, Msg type, uint8_t channel = 0, std::string_view text = {}) {
    append(out, type, channel,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Takes the whole messages off the front of `in`.
inline std::vector<Message> take_all(std::string& in) {
    std::vector<Message> messages;
    size_t at = 0;
    while(in.size() - at >= kHeaderSize) {
        const size_t n = static_cast<uint8_t>(in[at + 2]) | static_cast<size_t>(static_cast<uint8_t>(in[at + 3])) << 8;
        if(in.size() - at < kHeaderSize + n) break;
        Message m;
        m.type = static_cast<Msg>(in[at]);
        m.channel = static_cast<uint8_t>(in[at + 1]);
        m.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(at + kHeaderSize),
            in.begin() + static_cast<std::ptrdiff_t>(at + kHeaderSize + n));
        messages.push_back(std::move(m));
        at += kHeaderSize + n;
    }
    in.erase(0, at);
    return messages;
}

} // namespace intercom_peer::holder
