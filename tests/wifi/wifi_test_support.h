// The Wi-Fi service booted with the link and network start, driven by the
// main processor's peer over the simulated link; the station stand-in's
// world, record and wired side around it.
#pragma once

#include "text.h"
#include "services/intercom/intercom.h"
#include "services/network/network.h"
#include "services/wifi/wifi.h"
#include "services/wifi/wifi_station.h"

#include "fw_test.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"
#include "nwp_sim.h"
#include "nwp_sim_wifi.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/pubsub.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"

#include "lwip/netif.h"
#include "lwip/tcpip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wifi_test {

// Durations handed to the peer are in nanoseconds, so 150 * kMs is 150,000,000 and kS is
// 1,000,000,000.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;

using fw_test::count_of;

// What the device side saw, reset with every boot.
struct DeviceSide {
    // Only the first byte of each message on the "wifi" hub is kept.
    std::vector<uint8_t> published;
    std::vector<WifiStationEvent> station; // the "wifi_station" hub's
    // Work for the device's "Test" thread, run between peer steps.
    std::function<void()> job;
    // The device loop sets this after it runs job; on_device clears it before handing over a new
    // job and then waits for it to turn true.
    bool job_done = false;
};
// Shared by the test thread and the device's threads; boot replaces it with a fresh value before
// the device starts.
inline DeviceSide device_side;

inline WifiRequest make_request(WifiRequestType type) {
    // Value-initialised, so every field other than type starts as zero.
    WifiRequest r{};
    r.type = type;
    return r;
}

inline WifiRequest make_connect(const std::string& ssid, const std::string& passphrase, uint8_t security,
                                uint8_t mgmt = WifiIpManagementDynamic, uint8_t ip_type = WifiIpTypeV4) {
    WifiRequest r = make_request(WifiRequestTypeConnect);
    WifiCredentials& c = r.connect_request.credentials;
    // At most the field's size is copied. A longer SSID is cut off with no terminator, and a
    // shorter one stays zero-padded because make_request zeroed the struct.
    std::memcpy(c.ssid, ssid.data(), std::min(ssid.size(), sizeof(c.ssid)));
    std::memcpy(c.passphrase, passphrase.data(), std::min(passphrase.size(), sizeof(c.passphrase)));
    // The raw number is cast without any check that it is a known mode.
    c.security_mode = static_cast<WifiSecurityMode>(security);
    r.connect_request.ip.mgmt = static_cast<WifiIpManagement>(mgmt);
    r.connect_request.ip.type = static_cast<WifiIpType>(ip_type);
    return r;
}

inline std::span<const uint8_t> bytes_of(const WifiRequest& r) {
    // The struct's raw bytes, padding included, are the wire form. The span borrows r, so r must
    // outlive the send.
    return {reinterpret_cast<const uint8_t*>(&r), sizeof(r)};
}

// The station's link-local address from the default identity.
inline constexpr const char* kLinkLocal = "FE80::4B:37FF:FE00:1"; // as lwIP writes it

class WifiFixture : public ::testing::Test {
protected:
    std::unique_ptr<intercom_peer::SimDevice> device;
    std::unique_ptr<intercom_peer::Peer> peer;

    void SetUp() override { boot(); }

    // `world`: the access points (default: the stand-in's own).
    void boot(const std::string& world = "") {
        // Reset before the device starts, so records and jobs from an earlier boot cannot leak
        // into this one.
        device_side = DeviceSide{};
        fw_test::BootOptions options;
        options.before_scheduler = [] { mivo_hal_init_early(); };
        fw_test::boot(
            [world] {
                if(!world.empty()) nwp_sim_wifi::set_world(world);
                mivo_log_set_level(MivoLogLevelDebug);
                mivo_hal_init();
                mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
                mivo_thread_start(mivo_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr));
                network_on_system_start();
                auto* hub = static_cast<MivoPubSub*>(mivo_record_open("wifi"));
                // Subscribed inside the device start routine so that no message published after
                // start-up is missed.
                mivo_pubsub_subscribe(
                    hub,
                    [](const void* message, void*) {
                        device_side.published.push_back(*static_cast<const uint8_t*>(message));
                    },
                    nullptr);
                mivo_pubsub_subscribe(
                    static_cast<MivoPubSub*>(mivo_record_open("wifi_station")),
                    [](const void* message, void*) {
                        device_side.station.push_back(*static_cast<const WifiStationEvent*>(message));
                    },
                    nullptr);
                // This thread never returns. It checks once per millisecond for a job from
                // on_device and runs each job once.
                for(;;) {
                    if(device_side.job && !device_side.job_done) {
                        device_side.job();
                        device_side.job_done = true;
                    }
                    mivo_delay_ms(1);
                }
            },
            options);
        // The peer is created only after the device has booted. wait_sync allows 2 s, and the
        // following 150 ms run lets start-up traffic settle.
        device = std::make_unique<intercom_peer::SimDevice>();
        peer = std::make_unique<intercom_peer::Peer>(*device, device.get());
        ASSERT_TRUE(peer->wait_sync(2 * kS));
        run(150 * kMs);
    }

    // The predicate is always false, so the link is driven for the full ns.
    void run(uint64_t ns) { peer->run_until([] { return false; }, ns); }

    // Runs `job` on the device's "Test" thread and waits for it.
    void on_device(std::function<void()> job) {
        device_side.job_done = false;
        device_side.job = std::move(job);
        // Fails after 10 s. The job is cleared afterwards so that whatever it captured is
        // released.
        ASSERT_TRUE(peer->run_until([] { return device_side.job_done; }, 10 * kS));
        device_side.job = nullptr;
    }

    std::optional<WifiResponse> response(uint64_t timeout_ns = 10 * kS) {
        auto frame = peer->recv_channel(IntercomChannelWifi, timeout_ns);
        if(!frame) return std::nullopt;
        // A size mismatch is reported, but the frame is still used. A short frame leaves the rest
        // zeroed, and a long one is cut to sizeof(r).
        EXPECT_EQ(frame->data.size(), sizeof(WifiResponse));
        WifiResponse r{};
        std::memcpy(&r, frame->data.data(), std::min(frame->data.size(), sizeof(r)));
        return r;
    }

    std::optional<WifiResponse> ask(const WifiRequest& request, uint64_t timeout_ns = 10 * kS) {
        peer->send(IntercomChannelWifi, bytes_of(request));
        return response(timeout_ns);
    }

    WifiStatus status_of(const WifiRequest& request, uint64_t timeout_ns = 10 * kS) {
        auto r = ask(request, timeout_ns);
        EXPECT_TRUE(r.has_value());
        // The EXPECT above already records the missing reply; callers receive 0xFF as the status.
        if(!r) return WifiStatusMax();
        // A reply of another type is reported but its status is still returned.
        EXPECT_EQ(r->type, request.type);
        return r->status;
    }

    static WifiStatus WifiStatusMax() { return static_cast<WifiStatus>(0xFF); }

    // Init, then Connect to the default world's WPA2 network.
    void up(uint8_t mgmt = WifiIpManagementDynamic, uint8_t ip_type = WifiIpTypeV4) {
        // A failed ASSERT returns from up only, so the calling test continues unless it checks for
        // a fatal failure.
        ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
        ASSERT_EQ(status_of(make_connect("Home 37", "correct horse", 2, mgmt, ip_type)), WifiStatusOk);
    }

    // Text collected by fw_test from the device's log across the run.
    const std::string& log() { return fw_test::log_text(); }
};

} // namespace wifi_test
