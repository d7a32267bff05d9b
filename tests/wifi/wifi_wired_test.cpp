// The host's IPv6 and IPv4 stacks as peers of the station: the device in a
// network namespace of its own with a TAP as the wired side of its Wi-Fi
// segment, joined by k37_peer; then k37_peer bridging channel 2 to a TAP in a
// second namespace that plays the main processor's network interface.
// Everything waits on what it observes; nothing here needs root outside the
// namespaces the test creates itself.
#include "device_process.h"
#include "intercom_peer/sockets.h"
#include "intercom_peer/wifi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fw_test::DeviceProcess;

const std::vector<std::string>& kUnshare = fw_test::kNewNetworkNamespace;
constexpr const char* kDeviceTap = "k37w";
constexpr const char* kPeerTap = "k37p";

using Outcome = fw_test::CommandOutcome;

Outcome run(const std::vector<std::string>& argv, const std::string& input = "",
        std::chrono::seconds limit = 120s) {
    return fw_test::run_command(argv, input, limit);
}

std::vector<std::string> in_ns(pid_t pid, std::vector<std::string> argv) { return fw_test::in_namespace_of(pid, argv); }

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) { return fw_test::wait_until(done, limit); }

std::string why_not_runnable() {
    const std::string reason = fw_test::namespace_unavailable_reason();
    if(!reason.empty()) return reason;
    if(run({"ping", "-V"}, "", 10s).status != 0) return "needs ping (iputils-ping)";
    return "";
}

// The station's address from the device's identity file: modified EUI-64.
std::string link_local_of(const std::string& run_dir, std::string* mac_text) {
    std::ifstream in(run_dir + "/nwp_identity.txt");
    std::string line;
    unsigned b[6] = {};
    while(std::getline(in, line)) {
        if(line.rfind("wifi_mac=", 0) == 0 &&
           std::sscanf(line.c_str() + 9, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
            *mac_text = line.substr(9);
            char text[64];
            std::snprintf(text, sizeof(text), "fe80::%x:%x:%x:%x", (b[0] ^ 2) << 8 | b[1], b[2] << 8 | 0xff,
                          0xfe00 | b[3], b[4] << 8 | b[5]);
            return text;
        }
    }
    return "";
}

int connect_unix(int fd, const sockaddr_un& addr) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

bool same_address(const std::string& a, const std::string& b) {
    uint8_t x[16], y[16];
    return inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1 &&
           std::memcmp(x, y, 16) == 0;
}

std::vector<std::string> peer(const DeviceProcess& device, std::vector<std::string> args) {
    std::vector<std::string> a = {K37_PEER_PATH, "--run-dir", device.run_dir()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

TEST(WifiWired, HostStacksReachTheStationAndTheMainProcessorThroughIt) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device("wifi_wired", kUnshare, {"--wifi-wired", std::string("tap:") + kDeviceTap});
    ASSERT_TRUE(device.started());
    ASSERT_TRUE(device.wait_log("startup hooks", 1, 60s)) << device.log();
    const pid_t dev = device.pid();
    ASSERT_TRUE(wait_for([&] { return run(in_ns(dev, {"ip", "link", "show", kDeviceTap})).status == 0; }, 60s));
    ASSERT_EQ(run(in_ns(dev, {"ip", "link", "set", "lo", "up"})).status, 0);
    ASSERT_EQ(run(in_ns(dev, {"ip", "link", "set", kDeviceTap, "up"})).status, 0);

    const Outcome init = run(peer(device, {"wifi", "init"}));
    ASSERT_EQ(init.status, 0) << init.out << device.log();
    EXPECT_NE(init.out.find("Init: Ok mac 02:4b:37:00:00:01"), std::string::npos) << init.out;
    const Outcome connect = run(peer(device, {"wifi", "connect", "Home 37", "2"}), "correct horse\n");
    ASSERT_EQ(connect.status, 0) << connect.out;
    ASSERT_TRUE(device.wait_log("IPv6 link-local addr: ", 1, 60s)) << device.log();
    const std::string& log = device.log();
    const size_t at = log.find("IPv6 link-local addr: ") + 22;
    const std::string logged = log.substr(at, log.find_first_of("\r\n", at) - at);
    std::string mac;
    const std::string expected = link_local_of(device.run_dir(), &mac);
    ASSERT_TRUE(same_address(logged, expected)) << logged << " vs " << expected;

    // The station answers neighbour solicitations once its address is no
    // longer tentative, which a slowed device takes a while to reach; the
    // host gives up on a neighbour after three tries, so ask again.
    Outcome ping6;
    wait_for([&] {
        ping6 = run(in_ns(dev, {"ping", "-6", "-c", "3", "-w", "30", expected + "%" + kDeviceTap}), "", 60s);
        return ping6.status == 0;
    }, 180s);
    EXPECT_EQ(ping6.status, 0) << ping6.out << device.log();
    const Outcome neigh = run(in_ns(dev, {"ip", "-6", "neigh", "show", "dev", kDeviceTap}));
    EXPECT_NE(neigh.out.find(mac), std::string::npos) << neigh.out;

    // The main processor's interface: channel 2 bridged to a TAP of its own,
    // with the station's MAC; its MTU of 1005 keeps IPv6 off it.
    std::vector<std::string> bridge_argv = kUnshare;
    for(const std::string& s : peer(device, {"wifi", "data", "--tap", kPeerTap})) bridge_argv.push_back(s);
    fw_test::BackgroundProcess bridging(bridge_argv);
    const pid_t bridge = bridging.pid();
    ASSERT_TRUE(wait_for([&] { return run(in_ns(bridge, {"ip", "link", "show", kPeerTap})).status == 0; }, 60s));
    for(const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "set", kPeerTap, "address", mac},
            {"ip", "addr", "add", "169.254.37.2/16", "dev", kPeerTap},
            {"ip", "link", "set", kPeerTap, "up"}}) {
        const Outcome r = run(in_ns(bridge, c));
        std::string line;
        for(const std::string& w : c) line += w + " ";
        ASSERT_EQ(r.status, 0) << line << ": " << r.out;
    }
    ASSERT_EQ(run(in_ns(dev, {"ip", "addr", "add", "169.254.37.1/16", "dev", kDeviceTap})).status, 0);

    // Address resolution through a slowed device can outlast the host's
    // three tries, after which ping gives up: ask again.
    const auto ping_until = [&](pid_t ns, const std::vector<std::string>& argv) {
        Outcome r;
        wait_for([&] {
            r = run(in_ns(ns, argv), "", 90s);
            return r.status == 0;
        }, 180s);
        return r;
    };
    const Outcome to_device_side = ping_until(bridge, {"ping", "-c", "3", "-w", "60", "169.254.37.1"});
    EXPECT_EQ(to_device_side.status, 0) << to_device_side.out << device.log();
    // 1514-byte frames towards the main processor (its replies come back in
    // fragments that fit one link piece).
    const Outcome full = ping_until(dev, {"ping", "-c", "3", "-w", "60", "-M", "dont", "-s", "1472", "169.254.37.2"});
    EXPECT_EQ(full.status, 0) << full.out << device.log();
}

// A client of the wired socket that sends and never reads: once its socket
// is full the device drops the station's frames, as a full TAP queue does,
// and goes on running.
TEST(WifiWired, AWiredClientThatNeverReadsLosesFramesNotTheDevice) {
    DeviceProcess device("wifi_wired_socket", {}, {"--wifi-wired", "socket"});
    ASSERT_TRUE(device.started());
    ASSERT_TRUE(device.wait_log("startup hooks", 1, 60s)) << device.log();
    ASSERT_EQ(run(peer(device, {"wifi", "init"})).status, 0) << device.log();
    const Outcome connect = run(peer(device, {"wifi", "connect", "Home 37", "2"}), "correct horse\n");
    ASSERT_EQ(connect.status, 0) << connect.out;

    const std::string path = device.run_dir() + "/wifi_wired.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect_unix(client, addr), 0) << strerror(errno);
    // It sends (an ARP request for nobody) and never reads.
    std::vector<uint8_t> arp(2 + 42, 0xFF);
    arp[0] = 42;
    arp[1] = 0;
    arp[14] = 0x08;
    arp[15] = 0x06;
    ASSERT_EQ(send(client, arp.data(), arp.size(), MSG_NOSIGNAL), static_cast<ssize_t>(arp.size()));

    // The main processor sends far more than a socket holds through the
    // station to the wired side.
    {
        intercom_peer::DeviceSockets sockets;
        std::string error;
        ASSERT_TRUE(sockets.connect(device.run_dir(), &error)) << error;
        intercom_peer::Peer main_processor(sockets, &sockets);
        main_processor.join_running();
        main_processor.request_sync();
        ASSERT_TRUE(main_processor.wait_sync(10000 * 1000000ull)) << device.log();
        std::vector<uint8_t> frame(1000, 0x42);
        const uint8_t other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
        std::memcpy(frame.data(), other, 6);
        frame[12] = 0x08;
        frame[13] = 0x00;
        // A device that stopped reading its link would hold our sends for
        // good: it is stopped after a generous time, which ends them.
        std::atomic<bool> sent{false};
        std::thread guard([&] {
            wait_for([&] { return sent.load(); }, 120s);
            if(!sent) kill(device.pid(), SIGKILL);
        });
        for(int i = 0; i < 300 && !sockets.closed(); ++i) main_processor.send(2, frame);
        sent = true;
        guard.join();
        ASSERT_FALSE(sockets.closed()) << device.log();
        // Its answer comes once the device has taken all that came before.
        main_processor.send(1, intercom_peer::wifi::encode_request(intercom_peer::wifi::RequestType::GetInfo));
        EXPECT_TRUE(main_processor.recv_channel(1, 120000 * 1000000ull)) << device.log();
    }

    // Still running: a fresh peer synchronises and the shell answers.
    const Outcome uptime = run(peer(device, {"cmd", "uptime"}), "", 60s);
    EXPECT_EQ(uptime.status, 0) << uptime.out << device.log();
    EXPECT_EQ(device.log().find("sim watchdog"), std::string::npos) << device.log();
    close(client);
}

} // namespace
