// Traffic for the main processor never takes the link or the Matter node
// down. In one boot, the device commissioned, a UDP blast from the access
// point's side at the main processor's IPv4 address (channel 2, more than the
// link carries), and meanwhile:
// - peers that come in the middle of its frames and ask for a
//   synchronisation, half of them first echoing every leader byte they read,
//   so stray leaders reach the device where a frame header belongs: every
//   synchronisation succeeds and no frame counts as corrupted;
// - a main processor that stalls, taking a frame now and then: the device
//   drops what the link cannot take, logs it once a second, and the node
//   answers ping -6 and a CASE read all the while; the link works once the
//   peer reads again;
// - full-rate data both ways through `k37_peer wifi data --tap`.
// Afterwards a synchronisation, a shell command, ping -6 and a CASE read.
#include "matter_e2e_support.h"

#include "intercom_peer/sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

using namespace matter_e2e;
using namespace intercom_peer;

constexpr uint64_t kMs = 1000000;
// What the device does in a fraction of a second, in wall time: generous, as
// the blast slows a sanitizer build's device to a tenth of wall time and less.
constexpr uint64_t kDeviceStepNs = 60000 * kMs;
constexpr int kSyncs = 10;
constexpr const char* kMainProcessorIp = "169.254.37.20";
constexpr const char* kAccessPointIp = "169.254.37.1";
constexpr const char* kPeerTap = "k37p";
constexpr const char* kLinkDrop = "Dropped frame for the main processor";
// More leaders than one frame holds: each would have filled a header.
constexpr size_t kStrayLeaders = 1500;
// The stalled main processor takes a frame's worth every this long: well
// below the link's 1000 ms transmit time-out, far below the blast.
constexpr auto kStall = std::chrono::milliseconds(200);
constexpr int kBothWaysSeconds = 15;
// Frames a second: about three times what the link carries. Unpaced, a
// sender takes a whole core of a two-core machine, and the host's queue to
// the segment then drops the controller's packets as well.
constexpr int kBlastRate = 3000;

std::string station_mac(const std::string& run_dir) {
    std::ifstream in(run_dir + "/nwp_identity.txt");
    std::string line;
    while(std::getline(in, line)) {
        if(line.rfind("wifi_mac=", 0) == 0) return line.substr(9);
    }
    return "";
}

// 972-byte payloads to `address`, kBlastRate a second, for `seconds` (then
// "done") or, with 0, until stopped. Random bytes but for the leaders among
// them: eight, spread out, as many as random bytes hold on average. A random
// payload may hold one or none, and its frames then bring too few for the
// stray-leader phase; a fixed count makes every run ask as many frames.
std::vector<std::string> blaster(const std::string& address, int seconds) {
    std::ostringstream py;
    py << "import os, socket, time\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "payload = bytearray(b if b not in (0x55, 0xAA) else 0x5A for b in os.urandom(972))\n"
          "for i in range(8): payload[60 + 110 * i] = 0x55 if i % 2 else 0xAA\n"
          "start = time.monotonic()\n"
          "end = start + "
       << (seconds > 0 ? seconds : 1000000000) << "\nrate = " << kBlastRate
       << "\nsent = 0\n"
          "print('blasting', flush=True)\n"
          "while time.monotonic() < end:\n"
          "    for _ in range(20):\n"
          "        try: s.sendto(payload, ('"
       << address
       << "', 9))\n"
          "        except OSError: pass\n"
          "    sent += 20\n"
          "    ahead = sent / rate - (time.monotonic() - start)\n"
          "    if ahead > 0: time.sleep(ahead)\n"
          "print('done', flush=True)\n";
    return {"python3", "-c", py.str()};
}

// The received packets of an interface, or -1.
long rx_packets(const std::vector<std::string>& ip_show) {
    const CommandOutcome r = fw_test::run_command(ip_show);
    const size_t at = r.out.find("RX:");
    if(r.status != 0 || at == std::string::npos) return -1;
    std::istringstream next(r.out.substr(r.out.find('\n', at) + 1));
    long bytes = -1, packets = -1;
    next >> bytes >> packets;
    return packets;
}

// How a peer comes into the device's traffic before it asks for a
// synchronisation.
enum class Joining : uint8_t {
    Fresh,
    // As an older peer did: it echoes every leader it reads, and the
    // device's frames are full of them.
    EchoingEveryLeader,
};

// Echoes the leaders among the device's bytes until `count` went back. A
// slowed device (a sanitizer build, a loaded host) takes long for them, but
// they keep coming: it fails once none came for a minute.
std::string echo_leaders(DeviceSockets& sockets, size_t count) {
    size_t echoed = 0;
    auto last = std::chrono::steady_clock::now();
    uint8_t buffer[4096];
    while(echoed < count) {
        if(sockets.closed()) return "the device closed the link";
        if(std::chrono::steady_clock::now() - last > 60s) {
            return "only " + std::to_string(echoed) + " leaders echoed, then none for 60 s";
        }
        const size_t n = sockets.read(buffer);
        std::vector<uint8_t> echoes;
        for(size_t i = 0; i < n; ++i) {
            if(buffer[i] == kSyncLeader1 || buffer[i] == kSyncLeader2) echoes.push_back(buffer[i]);
        }
        if(echoes.empty()) {
            sockets.wait(kMs);
            continue;
        }
        sockets.write(echoes);
        echoed += echoes.size();
        last = std::chrono::steady_clock::now();
    }
    return "";
}

// Asks for a synchronisation and, while a blast runs, takes one whole frame
// of it; "" or what went wrong.
enum class Blast : uint8_t { Running, Over };
std::string sync_and_take_a_frame(DeviceSockets& sockets, Blast blast = Blast::Running) {
    Peer peer(sockets, &sockets);
    peer.join_running();
    peer.request_sync();
    // The exchange takes the device a fraction of a second, which a slowed
    // device stretches to seconds of wall time.
    if(!peer.wait_sync(kDeviceStepNs)) {
        return "no synchronisation (leaders seen: " + std::to_string(peer.leaders_seen(kSyncLeader1)) + " 0x55, " +
               std::to_string(peer.leaders_seen(kSyncLeader2)) + " 0xAA)";
    }
    if(blast == Blast::Over) return "";
    const auto frame = peer.recv_channel(static_cast<uint8_t>(Channel::WifiData), kDeviceStepNs);
    if(!frame) return "no frame after the synchronisation";
    if(frame->data.size() != 1014) return "a frame of " + std::to_string(frame->data.size()) + " bytes";
    if(peer.bad_frames() != 0) return "bad frames after the synchronisation";
    return "";
}

std::string fresh_sync(const DeviceProcess& device, Joining joining, Blast blast = Blast::Running) {
    DeviceSockets sockets;
    std::string error;
    if(!sockets.connect(device.run_dir(), &error)) return "connect: " + error;
    if(joining == Joining::EchoingEveryLeader) {
        error = echo_leaders(sockets, kStrayLeaders);
        if(!error.empty()) return error;
    }
    return sync_and_take_a_frame(sockets, blast);
}

// A main processor that stalls: it stops reading for kStall at a time, then
// takes one frame's worth, until stopped.
class StalledReader {
public:
    explicit StalledReader(DeviceSockets& sockets)
        : thread_([this, &sockets] {
              uint8_t frame[1024];
              while(!stop_) {
                  (void)sockets.read(frame);
                  std::this_thread::sleep_for(kStall); // the stall itself
              }
          }) {}
    ~StalledReader() { stop(); }
    void stop() {
        stop_ = true;
        if(thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

CommandOutcome ping6(const DeviceProcess& device, const std::string& address) {
    CommandOutcome r;
    fw_test::wait_until([&] {
        r = fw_test::run_command(device.in_namespace({"ping", "-6", "-c", "2", "-w", "30", address + "%" + kTap}),
            "", 60s);
        return r.status == 0;
    }, 120s);
    return r;
}

CommandOutcome case_read(const DeviceProcess& device, const std::string& address, const TempDir& storage) {
    return run_controller(device, address, storage.path.string(), {"--phase", "reconnect", "--timeout", "120"},
        180s, kCommissionScript);
}

void expect_the_node_answers(const DeviceProcess& device, const std::string& address, const TempDir& storage,
    const std::string& when) {
    const CommandOutcome ping = ping6(device, address);
    EXPECT_EQ(ping.status, 0) << when << ": " << ping.out << device.log();
    const CommandOutcome read = case_read(device, address, storage);
    EXPECT_EQ(read.status, 0) << when << ": " << read.out << device.log();
    EXPECT_NE(read.out.find("OnOff: "), std::string::npos) << when << ": " << read.out;
}

void expect_a_shell_command(const DeviceProcess& device, const std::string& when) {
    const CommandOutcome free =
        fw_test::run_command({K37_PEER_PATH, "--run-dir", device.run_dir(), "cmd", "free"}, "", 120s);
    EXPECT_EQ(free.status, 0) << when << ": " << free.out;
    EXPECT_NE(free.out.find("Free heap size: "), std::string::npos) << when << ": " << free.out;
}

TEST(LinkBlastE2E, TheLinkAndTheNodeOutlastTheMainProcessorsTraffic) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("link_blast_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");
    TempDir storage("link_blast_e2e_controller");
    const CommandOutcome commissioned =
        run_controller(device, address, storage.path.string(), {"--timeout", "240"}, 300s, kCommissionScript);
    ASSERT_EQ(commissioned.status, 0) << commissioned.out << device.log();

    // The access point's side reaches the main processor's address at the
    // station's MAC.
    const std::string mac = station_mac(device.run_dir());
    ASSERT_FALSE(mac.empty());
    for(const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
            {"ip", "addr", "add", std::string(kAccessPointIp) + "/16", "dev", kTap},
            {"ip", "neigh", "replace", kMainProcessorIp, "lladdr", mac, "dev", kTap, "nud", "permanent"}}) {
        const CommandOutcome r = fw_test::run_command(device.in_namespace(c));
        ASSERT_EQ(r.status, 0) << c[1] << ": " << r.out;
    }
    std::istringstream tap_link(fw_test::run_command(device.in_namespace({"ip", "-br", "link", "show", kTap})).out);
    std::string tap_name, tap_state, tap_mac;
    tap_link >> tap_name >> tap_state >> tap_mac;
    ASSERT_EQ(tap_mac.size(), 17u) << tap_link.str();

    {
        fw_test::BackgroundProcess blast(device.in_namespace(blaster(kMainProcessorIp, 0)));
        ASSERT_TRUE(blast.wait_output("blasting", 60s));
        for(int i = 0; i < kSyncs; ++i) {
            const Joining joining = i % 2 ? Joining::EchoingEveryLeader : Joining::Fresh;
            EXPECT_EQ(fresh_sync(device, joining), "") << "sync " << i << (i % 2 ? ", after stray leaders" : "") << device.log();
        }
        // As a user finds it: a command through the shell, the blast going on.
        expect_a_shell_command(device, "with stray leaders");
    }

    // The main processor stalls; the node's own networking goes on.
    {
        fw_test::BackgroundProcess blast(device.in_namespace(blaster(kMainProcessorIp, 0)));
        ASSERT_TRUE(blast.wait_output("blasting", 60s));
        DeviceSockets sockets;
        std::string error;
        ASSERT_TRUE(sockets.connect(device.run_dir(), &error)) << error;
        ASSERT_EQ(sync_and_take_a_frame(sockets), "") << device.log();
        (void)device.log();
        const int drops_before = device.occurrences(kLinkDrop);
        const auto start = std::chrono::steady_clock::now();
        StalledReader stalled(sockets);
        EXPECT_TRUE(device.wait_log(kLinkDrop, drops_before + 1, 60s)) << device.log();
        expect_the_node_answers(device, address, storage, "while the main processor stalls");
        stalled.stop();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // Once a second at most, with the count so far.
        (void)device.log();
        EXPECT_LE(device.occurrences(kLinkDrop) - drops_before, seconds + 2);
        EXPECT_NE(device.log().find(std::string(kLinkDrop) + ", the link is busy ("), std::string::npos);
        // It reads again: the link works.
        EXPECT_EQ(sync_and_take_a_frame(sockets), "") << "once the main processor reads again";
    }

    // The link full both ways: data between the main processor's interface (a
    // TAP in a namespace of its own, bridged to channel 2) and the access
    // point's side.
    {
        std::vector<std::string> bridge_argv = fw_test::kNewNetworkNamespace;
        for(const char* a : {K37_PEER_PATH, "--run-dir", device.run_dir().c_str(), "wifi", "data", "--tap", kPeerTap})
            bridge_argv.push_back(a);
        fw_test::BackgroundProcess bridge(bridge_argv);
        ASSERT_TRUE(bridge.wait_output("bridging channel 2", 60s)) << bridge.output();
        const auto in_bridge = [&](const std::vector<std::string>& argv) {
            return fw_test::in_namespace_of(bridge.pid(), argv);
        };
        for(const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
                {"ip", "link", "set", "lo", "up"},
                {"ip", "link", "set", kPeerTap, "address", mac},
                {"ip", "addr", "add", std::string(kMainProcessorIp) + "/16", "dev", kPeerTap},
                {"ip", "link", "set", kPeerTap, "up"},
                {"ip", "neigh", "replace", kAccessPointIp, "lladdr", tap_mac, "dev", kPeerTap, "nud", "permanent"}}) {
            const CommandOutcome r = fw_test::run_command(in_bridge(c));
            ASSERT_EQ(r.status, 0) << c[1] << " " << c[2] << ": " << r.out;
        }
        const std::vector<std::string> peer_side = in_bridge({"ip", "-s", "link", "show", kPeerTap});
        const std::vector<std::string> ap_side = device.in_namespace({"ip", "-s", "link", "show", kTap});
        const long peer_before = rx_packets(peer_side), ap_before = rx_packets(ap_side);
        fw_test::BackgroundProcess to_it(device.in_namespace(blaster(kMainProcessorIp, kBothWaysSeconds)));
        fw_test::BackgroundProcess from_it(in_bridge(blaster(kAccessPointIp, kBothWaysSeconds)));
        for(fw_test::BackgroundProcess* b : {&to_it, &from_it})
            EXPECT_TRUE(b->wait_output("done", std::chrono::seconds(kBothWaysSeconds * 10))) << b->output();
        // Thousands each way would pass; a dead direction passes none.
        EXPECT_GT(rx_packets(peer_side) - peer_before, 100) << "to the main processor";
        EXPECT_GT(rx_packets(ap_side) - ap_before, 100) << "from the main processor";
    }
    EXPECT_EQ(fresh_sync(device, Joining::Fresh, Blast::Over), "") << "after the data both ways" << device.log();
    expect_a_shell_command(device, "after the data both ways");

    (void)device.log();
    EXPECT_EQ(device.occurrences("Corrupted frame received"), 0) << device.log();
    EXPECT_EQ(device.occurrences("Externally requested sync failed"), 0);
    EXPECT_EQ(device.occurrences("Other side has died"), 0);

    // The node's own networking went on throughout.
    expect_the_node_answers(device, address, storage, "afterwards");
}

} // namespace
