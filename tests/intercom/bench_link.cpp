// Link throughput, both directions at full load, with the peer in-process on
// virtual time: payload rate against the wire's limit, and simulated time
// against wall time.
#include "services/intercom/intercom.h"

#include "sim_link.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"

#include "mivo/core/kernel.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"

#include <chip_uart.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace intercom_peer;

namespace {

// Times are in nanoseconds, so the measured window is 2000 ms of simulated time, not wall time.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kMeasureNs = 2000 * kMs;
// 11,250,000 baud, 10 bits a byte, 1019 payload bytes a 1024-byte frame.
constexpr double kWireLimit = 11250000.0 / 10.0 * 1019.0 / 1024.0;

// Payload bytes the device's receive callback has taken off the CLI channel; it never resets, so
// main snapshots it before measuring.
uint64_t device_rx_bytes = 0;

void count_rx(const void*, size_t size, void*) { device_rx_bytes += size; }

} // namespace

int main() {
    // The device thread sends messages of ten frames' data each, back to back, on the WiFi data
    // channel, so the device-to-peer direction is never idle while the CLI callback counts the
    // other way.
    const auto link = fw_test::boot_with_link("bench_link", [] {
        Intercom* intercom = static_cast<Intercom*>(mivo_record_open("intercom"));
        intercom_set_rx_callback(intercom, IntercomChannelCli, count_rx, nullptr);
        static uint8_t message[10 * kIntercomFrameDataSize];
        for(;;) intercom_tx(intercom, IntercomChannelWifiData, message, sizeof(message), MivoWaitForever);
    });
    // A failed boot ends the benchmark with exit code 1.
    if(!link) return 1;
    Peer& peer = link->peer;
    // Frames queued before the window are drained so they do not count towards the peer's rate.
    while(peer.recv(0)) {
    }

    const std::vector<uint8_t> payload(kFrameDataSize, 0x42);
    const uint64_t sim_start = sim::now_ns();
    const uint64_t rx_start = device_rx_bytes;
    uint64_t peer_rx_bytes = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    while(sim::now_ns() - sim_start < kMeasureNs) {
        // Keep a few frames queued towards the device so its side never idles.
        while(chip_uart::peer_pending(chip_uart::Port::Usart0) < 4 * kFrameSize) {
            peer.send_frame(static_cast<uint8_t>(Channel::Cli), payload);
        }
        // The predicate never holds, so each turn advances the simulation by about 1 ms.
        peer.run_until([] { return false; }, 1 * kMs, 1 * kMs);
        while(auto d = peer.recv(0)) {
            if(d->error == DecodeError::None) peer_rx_bytes += d->frame.data.size();
        }
    }
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Rates are per simulated second, since the wire limit is in simulated time; the loop
    // guarantees sim_s is at least 2. The limit is 1,125,000 bytes a second times 1019/1024, about
    // 1,119,507 B/s, so 2,000,000 bytes in 2 s gives 89.3 %.
    const double sim_s = static_cast<double>(sim::now_ns() - sim_start) / 1e9;
    const double to_peer = static_cast<double>(peer_rx_bytes) / sim_s;
    const double to_device = static_cast<double>(device_rx_bytes - rx_start) / sim_s;
    printf("link_to_peer: %.0f B/s\n", to_peer);
    printf("link_to_peer_share: %.1f %% of %.0f B/s\n", 100.0 * to_peer / kWireLimit, kWireLimit);
    printf("link_to_device: %.0f B/s\n", to_device);
    printf("link_to_device_share: %.1f %% of %.0f B/s\n", 100.0 * to_device / kWireLimit, kWireLimit);
    printf("link_sim_speed: %.2f sim_s/wall_s\n", sim_s / wall_s);
    printf("link_bad_frames: %u frames\n", peer.bad_frames());
    return 0;
}
