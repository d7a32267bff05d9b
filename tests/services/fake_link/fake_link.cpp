/*
 * Implements the two link functions the services call, plus a test-side API, over one process-wide
 * State. intercom_tx appends each send with its channel, bytes and simulated time, and it waits
 * while the link is closed. intercom_set_rx_callback stores a callback and context per channel,
 * and deliver later invokes them. Both entry points check that the handle is the address of
 * link_token, the same pointer install publishes as the "intercom" record.
 */
#include "fake_link.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/record.h"

#include <sim_time.h>

namespace {

// The defaults are open, nothing sent and no callbacks; reset restores exactly these by assigning
// a fresh State.
struct State {
    bool open = true;
    std::vector<fake_link::Sent> sent;
    IntercomRxCallback callbacks[IntercomChannelMax] = {};
    void* contexts[IntercomChannelMax] = {};
};

// Function-local static, so the state exists on first use whichever translation unit touches it
// first.
State& state() {
    static State instance;
    return instance;
}

// Only its address is used.
alignas(8) unsigned char link_token[8];

Intercom* link() {
    return reinterpret_cast<Intercom*>(link_token);
}

} // namespace

size_t intercom_tx(Intercom* instance, uint8_t channel, const void* data, size_t data_size, uint32_t timeout) {
    mivo_check(instance == link() && data && data_size);
    const uint32_t start = mivo_get_tick();
    // Polls in 1 ms sleeps. With MivoWaitForever it waits until set_open(true); otherwise it
    // returns 0 once `timeout` ticks have passed since the call, and nothing is recorded.
    while(!state().open) {
        if(timeout != MivoWaitForever && mivo_get_tick() - start >= timeout) return 0;
        mivo_delay_ms(1);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied, so the caller may reuse its buffer; the time is taken after any wait,
    // so a send held by a closed link gets the moment it was finally accepted.
    state().sent.push_back({channel, std::vector<uint8_t>(bytes, bytes + data_size), sim_time_ns()});
    return data_size;
}

void intercom_set_rx_callback(Intercom* instance, uint8_t channel, IntercomRxCallback callback, void* context) {
    mivo_check(instance == link() && channel < IntercomChannelMax);
    state().callbacks[channel] = callback;
    state().contexts[channel] = context;
}

namespace fake_link {

void reset() {
    state() = State{};
}

Intercom* install() {
    mivo_record_create("intercom", link());
    return link();
}

void set_open(bool open) {
    state().open = open;
}

const std::vector<Sent>& sent() {
    return state().sent;
}

std::vector<std::vector<uint8_t>> sent_on(uint8_t channel) {
    std::vector<std::vector<uint8_t>> out;
    for(const Sent& s : state().sent) {
        if(s.channel == channel) out.push_back(s.data);
    }
    return out;
}

bool has_rx_callback(uint8_t channel) {
    return channel < IntercomChannelMax && state().callbacks[channel] != nullptr;
}

bool deliver(uint8_t channel, const void* data, size_t size) {
    if(!has_rx_callback(channel)) return false;
    state().callbacks[channel](data, size, state().contexts[channel]);
    return true;
}

} // namespace fake_link
