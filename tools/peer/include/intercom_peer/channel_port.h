#pragma once
// What the main processor's programs use of the link: channel messages both
// ways and the passing of time. The peer itself is one (in tests, and in the
// program that holds a running device's link); a program the holder serves
// is another (link_holder.h).

#include "intercom_peer/wire.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace intercom_peer {

class ChannelPort {
public:
    virtual ~ChannelPort() = default;

    // Sends a message on a channel, split as the device splits it.
    virtual void send(uint8_t channel, std::span<const uint8_t> message) = 0;
    // The next frame from the device, or nothing within `timeout_ns`.
    virtual std::optional<Decoded> recv(uint64_t timeout_ns) = 0;
    // Does the port's work as time passes, until `done` or `timeout_ns`.
    virtual bool run_until(const std::function<bool()>& done, uint64_t timeout_ns, uint64_t step_ns = 250000) = 0;
    virtual void pump() = 0;
    virtual uint64_t now_ns() = 0;
    // Start-ups of the device seen so far (the board was reset or restarted
    // by itself): each one starts the device's services afresh.
    virtual uint32_t startups() const = 0;
    // The device, or the program that reached it for us, went away: nothing
    // more comes and nothing sent arrives.
    virtual bool closed() const { return false; }

    // The next frame of one channel; other channels' frames are dropped.
    std::optional<Frame> recv_channel(uint8_t channel, uint64_t timeout_ns);
    std::optional<InputEvent> recv_input(uint64_t timeout_ns);
    void send_led(const LedCommand& command);
};

} // namespace intercom_peer
