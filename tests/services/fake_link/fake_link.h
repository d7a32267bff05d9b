// A stand-in for the link: intercom_tx records what services send,
// intercom_set_rx_callback keeps their callbacks, and tests deliver messages
// to those callbacks. Host state: reset it before every boot.
#pragma once

#include "services/intercom/intercom.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake_link {

struct Sent {
    uint8_t channel;
    std::vector<uint8_t> data;
    uint64_t time_ns;
};

void reset();
// On a firmware thread: creates the record "intercom".
Intercom* install();
// While closed (before the first synchronisation) senders wait.
void set_open(bool open);
const std::vector<Sent>& sent();
// Sends on one channel, in order.
std::vector<std::vector<uint8_t>> sent_on(uint8_t channel);
bool has_rx_callback(uint8_t channel);
// Calls the channel's callback on the calling thread, as the link's receive
// thread would; false when none is installed.
bool deliver(uint8_t channel, const void* data, size_t size);

} // namespace fake_link
