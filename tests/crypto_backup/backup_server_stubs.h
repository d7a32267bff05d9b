// Stand-ins around the back-up server for tests that run it alone (the
// fuzz target, the link-failure test): they check what it does, namely one
// whole reply per request, flash writes only within the store and only of
// bytes that arrived, and no stop of the system (a finding aborts).
#pragma once

#include "services/intercom/intercom.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace backup_stubs {

struct State {
    bool nwp_up = false;
    int locks = 0;
    size_t replies = 0;
    size_t reads = 0;
    size_t tx_calls = 0;
    // The link takes at most this many bytes of each reply.
    size_t tx_take = static_cast<size_t>(-1);
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
    IntercomRxCallback callback = nullptr;
    void* context = nullptr;
    int semaphore = 1;
    std::string log; // every line the server logged
};

State& state();
// Hands `size` bytes to the server as its channel's receive callback would
// (the server is started on first use); the worker runs to its end.
void deliver(const uint8_t* data, size_t size);

} // namespace backup_stubs
