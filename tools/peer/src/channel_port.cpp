/*
 * Filters the link's received frames by channel and sends LED commands on the status-lights
 * channel.
 */
#include "intercom_peer/channel_port.h"

namespace intercom_peer {

std::optional<Frame> ChannelPort::recv_channel(uint8_t channel, uint64_t timeout_ns) {
    // The deadline is fixed once, so skipped frames on other channels or with decode errors do not
    // extend the wait; past it each recv gets 0.
    const uint64_t end = now_ns() + timeout_ns;
    for(;;) {
        const uint64_t now = now_ns();
        auto d = recv(now >= end ? 0 : end - now);
        if(!d) return std::nullopt;
        if(d->error == DecodeError::None && d->frame.channel == channel) return std::move(d->frame);
    }
}

std::optional<InputEvent> ChannelPort::recv_input(uint64_t timeout_ns) {
    auto frame = recv_channel(static_cast<uint8_t>(Channel::Input), timeout_ns);
    if(!frame) return std::nullopt;
    // Events come only from Input-channel frames.
    return decode_input_event(frame->data);
}

void ChannelPort::send_led(const LedCommand& command) {
    const auto message = encode_led_command(command);
    send(static_cast<uint8_t>(Channel::StatusLights), message);
}

} // namespace intercom_peer
