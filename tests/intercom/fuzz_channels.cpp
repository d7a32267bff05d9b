// Fuzz target: whatever the main processor sends on the channels, as the
// link service hands it to each channel's receive handler and the service
// behind it. The firmware boots once with every service of the launcher, as
// the device program starts it; each input is a series of messages
//   u8 channel (low nibble), u16 size (little-endian, at most 2047), data
// sent as the peer splits them, then the core runs until the device is
// quiet. A crash report or a halted core is a finding.
#include "fw_test.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"

#include "mivo_hal_init.h"

#include <sim_harness.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

int mivo_firmware_main();

namespace {

constexpr uint64_t kMs = 1000000;
constexpr size_t kMaxMessage = 2047;

struct Device {
    intercom_peer::SimDevice link;
    intercom_peer::Peer peer{link, &link};
};

void check_alive() {
    const std::string report = fw_test::crash_message(sim::console_text());
    if(!report.empty() || sim::is_halted()) {
        std::fprintf(stderr, "fuzz_channels: the device stopped: %s\n%s\n", report.c_str(),
            sim::console_text().c_str());
        abort();
    }
}

Device& device() {
    static std::unique_ptr<Device> instance;
    if(instance) return *instance;
    fw_test::boot_main([] { mivo_firmware_main(); });
    instance = std::make_unique<Device>();
    if(!instance->peer.wait_sync(2000 * kMs)) {
        std::fprintf(stderr, "fuzz_channels: no synchronisation\n%s\n", sim::console_text().c_str());
        abort();
    }
    instance->peer.wait_quiet();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Device& d = device();
    std::span<const uint8_t> input(data, size);
    while(input.size() >= 3) {
        const uint8_t channel = input[0] & 0x0F;
        const size_t length = std::min<size_t>((input[1] | input[2] << 8) & kMaxMessage, input.size() - 3);
        d.peer.send(channel, input.subspan(3, length));
        input = input.subspan(3 + length);
        check_alive();
    }
    // Lets the services answer; their frames are read and dropped, as a
    // peer that keeps reading would.
    d.peer.run_until([] { return false; }, 20 * kMs);
    while(d.peer.recv(0)) {
    }
    (void)d.peer.take_pin_lines();
    sim::console_clear();
    check_alive();
    return 0;
}
