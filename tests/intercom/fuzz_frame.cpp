// Fuzz target: the receive-side frame check of both ends, the peer's frame
// counting and sync handling, and the channel message decoders. The two
// checks must agree on every frame.
#include "intercom_peer/peer.h"
#include "intercom_peer/wire.h"
#include "services/intercom/intercom_frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

// The frame code only reaches the crash report on misuse: that is a finding.
[[noreturn]] void __mivo_crash_implementation(uintptr_t) { abort(); }

namespace {

class Wire final : public intercom_peer::ByteStream {
public:
    std::span<const uint8_t> input;
    uint64_t now = 0;
    void write(std::span<const uint8_t>) override {}
    size_t read(std::span<uint8_t> out) override {
        const size_t n = std::min(out.size(), input.size());
        std::copy_n(input.begin(), n, out.begin());
        input = input.subspan(n);
        return n;
    }
    void set_reading(bool) override {}
    uint64_t now_ns() override { return now; }
    void wait(uint64_t ns) override { now += ns; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace intercom_peer;
    const std::span<const uint8_t> bytes(data, size);
    if(size >= kFrameSize) {
        IntercomFrame frame;
        memcpy(&frame, data, sizeof(frame));
        const bool firmware_ok = intercom_frame_is_valid(&frame);
        const Decoded decoded = decode_frame(bytes.first<kFrameSize>());
        if(firmware_ok != (decoded.error == DecodeError::None)) abort();
    }
    // Whatever the device sends, the peer's engine stays sane.
    Wire wire;
    wire.input = bytes;
    Peer peer(wire, nullptr);
    peer.pump();
    while(auto d = peer.recv(0)) {
        if(d->error == DecodeError::None) {
            (void)decode_input_event(d->frame.data);
            (void)decode_led_command(d->frame.data);
        }
    }
    (void)decode_input_event(bytes);
    (void)decode_led_command(bytes);
    return 0;
}
