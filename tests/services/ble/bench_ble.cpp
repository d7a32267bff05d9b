// BLE notifications from the main processor to a connected central at the
// link's full frame rate, in-process on virtual time: the share of frames
// that reach the central as notifications, simulated time against wall
// time, and the heap left with every service registered.
#include "sim_link.h"
#include "intercom_peer/ble.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"

#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "nwp_sim_ble.h"
#include "services/ble/ble.h"
#include "services/intercom/intercom.h"

#include <chip_uart.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace intercom_peer;

namespace {

// One millisecond in nanoseconds, the unit of `sim::now_ns` and of the `run_until` limits used
// here.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kMeasureNs = 2000 * kMs;
// The link channel this bench sends its BLE messages on.
constexpr uint8_t kBle = 5;
// 11,250,000 baud, 10 bits a byte, 1024 bytes a frame.
constexpr double kFrameRate = 11250000.0 / 10.0 / 1024.0;
// The heap region's size, which is the base for the printed free-heap percentage.
constexpr double kHeapRegion = 142240.0;

// Returns true if any reply arrives on the BLE channel within 1000 ms of simulated time; the
// reply's content is not checked.
bool ask(Peer& peer, const std::vector<uint8_t>& message) {
    peer.send(kBle, message);
    return peer.recv_channel(kBle, 1000 * kMs).has_value();
}

} // namespace

int main() {
    const auto link = fw_test::boot_with_link("bench_ble", [] {
        mivo_thread_start(mivo_thread_alloc_service("BleSrv", 4096, ble_srv, nullptr));
        for(;;) mivo_delay_ms(1000);
    });
    if(!link) return 1;
    Peer& peer = link->peer;
    using ble::Command;
    using ble::FrameType;
    const std::vector<uint8_t> value(5, 0x42);
    bool ok = ask(peer, ble::encode(FrameType::Request, Command::GetStatus, 0)) &&
              ask(peer, ble::encode(FrameType::Request, Command::Enable, 0));
    // Defines services 0–3, each with two 5-byte values. The `&& ok` stops the loop at the first
    // message that goes unanswered.
    for(uint8_t s = 0; s < 4 && ok; s++) ok = ask(peer, ble::service_init(s, {{0, value}, {1, value}}));
    peer.run_until([] { return nwp_sim_ble::advertising(); }, 1000 * kMs);
    ok = ok && nwp_sim_ble::central_connect();
    peer.run_until([] { return nwp_sim_ble::central_link().buf_count == 25; }, 2000 * kMs);
    uint16_t tx = 0;
    for(const auto& s : nwp_sim_ble::central_discover()) {
        // `at(1)` throws if the service has fewer than two characteristics, which ends the bench.
        if(s.uuid == "6e400001-b5a3-f393-e0a9-e50e24dcca9e") tx = s.characteristics.at(1).value;
    }
    ok = ok && tx != 0 && nwp_sim_ble::central_subscribe(tx);
    // Let the PHY and data length settle.
    peer.run_until([] { return false; }, 1000 * kMs);
    if(!ok) {
        fprintf(stderr, "bench_ble: set-up failed\n%s", fw_test::log_text().c_str());
        return 1;
    }
    // The free heap is taken while connected, with every service registered.
    const double heap_free = static_cast<double>(memmgr_get_free_heap());

    nwp_sim_ble::central_clear_notifications();
    const auto frame = ble::notify(2, 1, value);
    const uint64_t sim_start = sim::now_ns();
    const auto wall_start = std::chrono::steady_clock::now();
    // Before each 1 ms step, at least four frames are kept queued toward USART0, so the link never
    // idles and the rate measures the service and radio rather than the sender.
    while(sim::now_ns() - sim_start < kMeasureNs) {
        while(chip_uart::peer_pending(chip_uart::Port::Usart0) < 4 * kFrameSize) peer.send_frame(kBle, frame);
        peer.run_until([] { return false; }, 1 * kMs, 1 * kMs);
        // Every reply the peer holds is drained so its receive side cannot fill during the run.
        while(peer.recv(0)) {
        }
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double sim_s = static_cast<double>(sim::now_ns() - sim_start) / 1e9;
    // Notifications the central received, divided by the simulated seconds elapsed.
    const double rate = static_cast<double>(nwp_sim_ble::central_notifications().size()) / sim_s;
    printf("ble_notifications_per_s: %.1f notifications/s\n", rate);
    printf("ble_notifications_share_of_frame_rate: %.1f %%\n", 100.0 * rate / kFrameRate);
    printf("ble_simulated_s_per_wall_s: %.2f s/s\n", sim_s / wall_s);
    printf("ble_heap_free_connected: %.1f %%\n", 100.0 * heap_free / kHeapRegion);
    return 0;
}
