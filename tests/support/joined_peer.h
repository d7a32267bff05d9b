// The main processor's peer joined to a device program that already runs,
// as the peer program joins it: coming in the middle of the device's
// frames, it asks for a synchronisation. The test target links
// intercom_peer.
#pragma once

#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"
#include "intercom_peer/wifi.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fw_test {

struct JoinedPeer {
    static constexpr uint64_t kMs = 1000000ull;

    intercom_peer::DeviceSockets sockets;
    intercom_peer::Peer peer{sockets, &sockets};

    // "" or what went wrong.
    std::string join(const std::string& run_dir) {
        std::string error;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while(!sockets.connect(run_dir, &error)) {
            if(std::chrono::steady_clock::now() > end) return "connect: " + error;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        peer.join_running();
        for(int attempt = 0; attempt < 3; attempt++) {
            peer.request_sync();
            if(peer.wait_sync(10000 * kMs)) return "";
        }
        return "no synchronisation with the running device";
    }

    // The Wi-Fi service's answer to `request` (other channels' frames are
    // dropped meanwhile), or nothing within `timeout_ns`.
    std::optional<intercom_peer::wifi::Response> wifi_exchange(
        const std::vector<uint8_t>& request, uint64_t timeout_ns = 30000 * kMs) {
        const auto channel = static_cast<uint8_t>(intercom_peer::Channel::Wifi);
        peer.send(channel, request);
        for(;;) {
            const auto frame = peer.recv_channel(channel, timeout_ns);
            if(!frame) return std::nullopt;
            const auto response = intercom_peer::wifi::decode_response(frame->data);
            if(response && response->type == request[0]) return response;
        }
    }
};

} // namespace fw_test
