#pragma once
// A running device has one link, and its main processor uses every channel
// of it at once. One process holds the link (DIR/link.sock and pins.sock):
// it answers the device's synchronisations, frames what the programs it
// serves send and hands each of them what the device sends on the channels
// it uses. The first k37_peer call starts it; it serves every call on
// DIR/peer.sock (mode 0600) for as long as any is attached, and ends after
// the last has left or once the device is gone (they are told so).
// DIR/peer.lock (kept) says that a holder lives.
//
// A channel with one user at a time (the terminal, Wi-Fi data) is refused
// to a second program, naming the first; a request/response channel (Wi-Fi,
// BLE, back-up), whose answers name no requester, is taken in turns; input
// events and BLE messages may be listened to by several; the LED takes
// anyone's commands.

#include "intercom_peer/channel_port.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace intercom_peer {

enum class ChannelUse : uint8_t {
    Own = 0,    // send and take what comes: one program at a time
    Listen = 1, // take copies of what comes, send nothing
    Send = 2,   // send only: nothing comes back
};

// A program the holder serves.
class HolderClient final : public ChannelPort {
public:
    HolderClient() = default;
    ~HolderClient() override;
    HolderClient(const HolderClient&) = delete;
    HolderClient& operator=(const HolderClient&) = delete;

    // Reaches the holder of DIR's link, starting one when none runs. `who`
    // (this program's command line) is shown to programs it keeps from a
    // channel. A run directory another user can write or owns, and a
    // holder's socket another user owns or serves, are refused, named.
    bool attach(const std::string& run_dir, const std::string& who, std::string* error);
    // Until the link is synchronised.
    bool wait_ready(uint64_t timeout_ns, std::string* error);
    // Takes a channel for this program. One another program owns is waited
    // for (up to `wait_ns`; the user is told once who has it) or refused.
    bool use(uint8_t channel, ChannelUse use, uint64_t wait_ns, std::string* error);
    // Pulls the board's reset pin; true once the restarted device is
    // synchronised.
    bool reset(uint64_t timeout_ns, std::string* error);
    // The device went away (its sockets closed), or the holder did.
    bool closed() const override { return device_gone_ || lost_; }
    bool device_gone() const { return device_gone_; }

    void send(uint8_t channel, std::span<const uint8_t> message) override;
    std::optional<Decoded> recv(uint64_t timeout_ns) override;
    bool run_until(const std::function<bool()>& done, uint64_t timeout_ns, uint64_t step_ns = 250000) override;
    void pump() override;
    uint64_t now_ns() override;
    uint32_t startups() const override { return startups_; }

private:
    bool handshake(const std::string& who);
    // Why the link cannot be used, as far as is known.
    std::string why_not(const std::string& otherwise) const;
    void write_message(uint8_t type, uint8_t channel, std::span<const uint8_t> payload);

    int fd_ = -1;
    std::string path_; // DIR/peer.sock
    std::string in_;
    std::deque<Decoded> frames_;
    bool welcomed_ = false;
    uint8_t holder_version_ = 0;
    std::string refused_; // by a holder of another build
    bool ready_ = false;
    bool reset_done_ = false;
    std::string failed_; // why the link cannot be used
    bool device_gone_ = false;
    bool lost_ = false; // the holder went away
    uint32_t startups_ = 0;
    // Per channel: the holder's last answer to `use` (Granted, Waiting, Refused).
    std::map<uint8_t, std::pair<uint8_t, std::string>> answers_;
};

// The holder's body, in the process attach() started: serves the programs
// that connect to `listen_fd` until the last has left or the device is
// gone; its exit status.
int serve_link(const std::string& run_dir, int listen_fd);

} // namespace intercom_peer
