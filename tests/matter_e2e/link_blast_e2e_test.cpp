// Traffic for the main processor never takes the link or the Matter node
// down: the device commissioned, then a UDP blast from the access point's
// side at the main processor's IPv4 address (channel 2, more than the link
// carries) while fresh peers come in the middle of its frames and ask for a
// synchronisation, as a new k37_peer does; every one succeeds, and so does a
// shell command through k37_peer. Afterwards
// the node still answers ping -6 and a CASE read.
#include "matter_e2e_support.h"

#include "intercom_peer/sockets.h"

#include <gtest/gtest.h>

namespace {

using namespace matter_e2e;
using namespace intercom_peer;

constexpr uint64_t kMs = 1000000;
constexpr int kSyncs = 10;
constexpr const char* kMainProcessorIp = "169.254.37.20";

std::string station_mac(const std::string& run_dir) {
    std::ifstream in(run_dir + "/nwp_identity.txt");
    std::string line;
    while(std::getline(in, line)) {
        if(line.rfind("wifi_mac=", 0) == 0) return line.substr(9);
    }
    return "";
}

// Connects afresh, asks for a synchronisation and takes one whole frame of
// the blast; "" or what went wrong.
std::string fresh_sync(const DeviceProcess& device) {
    DeviceSockets sockets;
    std::string error;
    if(!sockets.connect(device.run_dir(), &error)) return "connect: " + error;
    Peer peer(sockets, &sockets);
    peer.join_running();
    peer.request_sync();
    if(!peer.wait_sync(10000 * kMs)) return "no synchronisation";
    const auto frame = peer.recv_channel(static_cast<uint8_t>(Channel::WifiData), 10000 * kMs);
    if(!frame) return "no frame after the synchronisation";
    if(frame->data.size() != 1014) return "a frame of " + std::to_string(frame->data.size()) + " bytes";
    if(peer.bad_frames() != 0) return "bad frames after the synchronisation";
    return "";
}

TEST(LinkBlastE2E, SynchronisationsDuringABlastSucceedAndTheNodeKeepsAnswering) {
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
            {"ip", "addr", "add", "169.254.37.1/16", "dev", kTap},
            {"ip", "neigh", "replace", kMainProcessorIp, "lladdr", mac, "dev", kTap, "nud", "permanent"}}) {
        const CommandOutcome r = fw_test::run_command(device.in_namespace(c));
        ASSERT_EQ(r.status, 0) << c[1] << ": " << r.out;
    }
    // 972-byte payloads, as fast as the socket takes them, until stopped.
    const std::string blast = std::string("import os, socket, sys\n"
                                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                          "payload = os.urandom(972)\n"
                                          "print('blasting', flush=True)\n"
                                          "while True:\n"
                                          "    try: s.sendto(payload, ('") +
                              kMainProcessorIp + "', 9))\n    except OSError: pass\n";
    {
        fw_test::BackgroundProcess blaster(device.in_namespace({"python3", "-c", blast}));
        ASSERT_TRUE(blaster.wait_output("blasting", 60s));
        for(int i = 0; i < kSyncs; ++i) EXPECT_EQ(fresh_sync(device), "") << "sync " << i;
        // As a user finds it: a command through the shell, the blast going on.
        const CommandOutcome free =
            fw_test::run_command({K37_PEER_PATH, "--run-dir", device.run_dir(), "cmd", "free"}, "", 120s);
        EXPECT_EQ(free.status, 0) << free.out;
        EXPECT_NE(free.out.find("Free heap size: "), std::string::npos) << free.out;
    }
    EXPECT_EQ(device.occurrences("Corrupted frame received"), 0) << device.log();
    EXPECT_EQ(device.occurrences("Externally requested sync failed"), 0);
    EXPECT_EQ(device.occurrences("Other side has died"), 0);

    // The node's own networking went on throughout.
    CommandOutcome ping6;
    fw_test::wait_until([&] {
        ping6 = fw_test::run_command(device.in_namespace({"ping", "-6", "-c", "2", "-w", "30", address + "%" + kTap}),
            "", 60s);
        return ping6.status == 0;
    }, 120s);
    EXPECT_EQ(ping6.status, 0) << ping6.out << device.log();
    const CommandOutcome read = run_controller(device, address, storage.path.string(),
        {"--phase", "reconnect", "--timeout", "120"}, 180s, kCommissionScript);
    EXPECT_EQ(read.status, 0) << read.out << device.log();
    EXPECT_NE(read.out.find("OnOff: "), std::string::npos) << read.out;
}

} // namespace
