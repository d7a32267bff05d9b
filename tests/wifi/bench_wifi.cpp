// Wi-Fi data path at full load, in-process on virtual time: 1514-byte IPv4
// frames from the wired side through the station to the main processor's
// peer, against their link limit (two 1024-byte frames per Ethernet frame at
// 1,125,000 B/s); simulated time against wall time; heap free with Wi-Fi Up;
// a blast at twice what the link carries: the link's share of its wire and
// the frames dropped.
#include "services/intercom/intercom.h"
#include "services/network/network.h"
#include "services/wifi/wifi.h"

#include "sim_link.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"
#include "intercom_peer/wifi.h"
#include "nwp_sim_wifi.h"

#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kMeasureNs = 2000 * kMs;
constexpr double kLinkLimit = 1514.0 / (2.0 * 1024.0 / 1125000.0);
constexpr double kHeapTotal = 142240.0;

size_t heap_free_up = 0;
bool measure_heap = false;

std::optional<wifi::Response> ask(Peer& peer, const std::vector<uint8_t>& request) {
    peer.send(static_cast<uint8_t>(Channel::Wifi), request);
    auto frame = peer.recv_channel(static_cast<uint8_t>(Channel::Wifi), 10000 * kMs);
    if(!frame) return std::nullopt;
    return wifi::decode_response(frame->data);
}

} // namespace

int main() {
    const auto link = fw_test::boot_with_link("bench_wifi", [] {
        mivo_thread_start(mivo_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr));
        network_on_system_start();
        for(;;) {
            if(measure_heap) {
                heap_free_up = memmgr_get_free_heap();
                measure_heap = false;
            }
            mivo_delay_ms(10);
        }
    });
    if(!link) return 1;
    Peer& peer = link->peer;
    wifi::ConnectArgs connect;
    connect.ssid = "Home 37";
    connect.passphrase = "correct horse";
    connect.security = 2;
    const auto init = ask(peer, wifi::encode_request(wifi::RequestType::Init));
    const auto up = ask(peer, wifi::encode_connect(connect, nullptr));
    if(!init || init->status != 0 || !up || up->status != 0) {
        fprintf(stderr, "bench_wifi: the station did not come up\n");
        return 1;
    }
    measure_heap = true;
    peer.run_until([] { return !measure_heap; }, 100 * kMs);

    std::vector<uint8_t> frame(1514, 0x42);
    const uint8_t station[6] = {0x02, 0x4b, 0x37, 0x00, 0x00, 0x01};
    std::memcpy(frame.data(), station, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame[16] = 1500 >> 8;
    frame[17] = 1500 & 0xFF;
    wifi::FrameAssembler assembler;
    uint64_t delivered = 0;
    const uint64_t sim_start = sim::now_ns();
    const auto wall_start = std::chrono::steady_clock::now();
    while(sim::now_ns() - sim_start < kMeasureNs) {
        // Keep the station's receive buffers busy, never overfilled.
        for(size_t free = nwp_sim_wifi::rx_buffers_free(); free > 2; free--) nwp_sim_wifi::inject_frame(frame);
        peer.run_until([] { return false; }, 1 * kMs, 1 * kMs);
        while(auto piece = peer.recv_channel(static_cast<uint8_t>(Channel::WifiData), 0)) {
            for(const auto& f : assembler.feed(piece->data)) delivered += f.size();
        }
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double sim_s = static_cast<double>(sim::now_ns() - sim_start) / 1e9;
    const double rate = static_cast<double>(delivered) / sim_s;
    printf("wifi_rx_to_peer_rate: %.0f B/s\n", rate);
    printf("wifi_rx_to_peer_share: %.1f %%\n", 100.0 * rate / kLinkLimit);
    printf("wifi_sim_per_wall: %.2f s/s\n", sim_s / wall_s);

    // A blast for the main processor: 1014-byte frames (972-byte UDP
    // payloads, one link frame each) offered at twice what the link carries.
    std::vector<uint8_t> blast(1014, 0x55);
    std::memcpy(blast.data(), station, 6);
    blast[12] = 0x08;
    blast[13] = 0x00;
    constexpr double kLinkFramesPerMs = 1125000.0 / 1024.0 / 1000.0;
    double credit = 0;
    uint64_t offered = 0;
    uint64_t carried = 0;
    const auto take = [&] {
        while(auto piece = peer.recv_channel(static_cast<uint8_t>(Channel::WifiData), 0)) {
            if(piece->data.size() == blast.size()) carried++;
        }
    };
    const uint64_t blast_start = sim::now_ns();
    while(sim::now_ns() - blast_start < kMeasureNs) {
        for(credit += 2 * kLinkFramesPerMs; credit >= 1; credit -= 1, offered++) nwp_sim_wifi::inject_frame(blast);
        peer.run_until([] { return false; }, 1 * kMs, 1 * kMs);
        take();
    }
    const double blast_s = static_cast<double>(sim::now_ns() - blast_start) / 1e9;
    const double share = 100.0 * static_cast<double>(carried) * 1024.0 / (1125000.0 * blast_s);
    peer.run_until([] { return false; }, 50 * kMs);
    take();
    printf("link_blast_wire_share: %.1f %%\n", share);
    printf("link_blast_frames_dropped: %.1f %%\n",
        100.0 * static_cast<double>(offered - carried) / static_cast<double>(offered));
    printf("wifi_heap_free_up: %.1f %%\n", 100.0 * static_cast<double>(heap_free_up) / kHeapTotal);
    return 0;
}
