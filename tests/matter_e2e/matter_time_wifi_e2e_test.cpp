// The node's time and its station's events across the namespace, with a
// real controller. Time: the controller, serving Time Synchronization's
// UTCTime itself, becomes the node's trusted time source and the node takes
// its time from it over CASE; then an SNTP server on the host's side of the
// link is the node's DefaultNTP and sets it; with that server gone the node
// reports TimeFailure. Wi-Fi: the access point leaves the radio world, a
// join fails, a join succeeds; the controller then reads Wi-Fi Network
// Diagnostics' events with their reasons.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace matter_e2e;

constexpr const char* kEventsScript = "events.mjs";

TEST(MatterTimeE2E, TheTrustedSourceThenAnNtpServerSetTheClockAndNoneAnsweringIsATimeFailure) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_time_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");
    TempDir storage("matter_time_e2e_controller");

    // The controller as the trusted source: the node reads its UTCTime.
    const CommandOutcome trusted = run_controller(device, address, storage.path.string(), {"--phase", "trusted"}, 180s, kTimeScript);
    ASSERT_EQ(trusted.status, 0) << trusted.out << device.log();
    EXPECT_NE(trusted.out.find("TimeSource: 3\n"), std::string::npos) << trusted.out;
    EXPECT_LT(offset_ms(trusted.out), kNearMs) << trusted.out;
    EXPECT_NE(device.log().find("Time synchronised from node 0x"), std::string::npos) << device.log();

    // An SNTP server on the host's side: the node's DefaultNTP.
    const std::string ntp = host_link_local(device);
    ASSERT_FALSE(ntp.empty());
    std::string served;
    {
        fw_test::ChildProcess server(device.in_namespace({"python3", std::string(K37_E2E_DIR) + "/sntp_server.py", "--timeout", "200"}));
        ASSERT_TRUE(wait_output(server, served, "listening", 30s)) << served;
        const CommandOutcome run = run_script(device, kTimeScript, storage.path.string(), {"--phase", "ntp", "--ntp", ntp}, 180s);
        ASSERT_EQ(run.status, 0) << run.out << device.log();
        EXPECT_NE(run.out.find("TimeSource: 4\n"), std::string::npos) << run.out;
        EXPECT_LT(offset_ms(run.out), kNearMs) << run.out;
        server.read_output(served, 100);
        EXPECT_NE(served.find("request from fe80::"), std::string::npos) << served;
        server.stop();
    }
    EXPECT_NE(device.log().find("Time synchronised from the NTP server " + ntp), std::string::npos) << device.log();

    // Nothing answers any more: TimeFailure.
    const CommandOutcome failure = run_script(device, kTimeScript, storage.path.string(), {"--phase", "failure", "--ntp", ntp}, 180s);
    ASSERT_EQ(failure.status, 0) << failure.out << device.log();
    EXPECT_NE(failure.out.find("TimeFailure: "), std::string::npos) << failure.out;
    EXPECT_NE(device.log().find("Time not synchronised: the NTP server did not answer"), std::string::npos) << device.log();
}

// The radio world of the run directory with `edit` applied, replaced whole.
void rewrite_world(const DeviceProcess& device, const std::function<std::string(std::string)>& edit) {
    const std::string path = device.run_dir() + "/nwp_wifi_world.txt";
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string next = path + ".next";
    {
        std::ofstream out(next, std::ios::trunc);
        out << edit(text);
    }
    std::filesystem::rename(next, path);
}

TEST(MatterWiFiEventsE2E, ALostAccessPointAndAFailedJoinAreReadWithTheirReasons) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_wifi_events_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");
    TempDir storage("matter_wifi_events_e2e_controller");
    const CommandOutcome commission = run_controller(device, address, storage.path.string(), {}, 150s, kCommissionScript);
    ASSERT_EQ(commission.status, 0) << commission.out << device.log();

    const AccessPoint ap = first_access_point(device.run_dir());
    const std::string line = "ssid=\"" + ap.ssid + "\"";
    std::string original;
    rewrite_world(device, [&](std::string text) {
        original = text;
        const size_t at = text.find(line);
        if(at != std::string::npos) text.replace(at, line.size(), "ssid=\"" + ap.ssid + " elsewhere\"");
        return text;
    });
    ASSERT_TRUE(device.wait_log("Wifi connection lost: ", 1, 30s)) << device.log();

    // The main processor takes the station down; the access point is back but
    // refuses the join; then lets it in.
    const std::string peer = K37_PEER_PATH;
    const CommandOutcome left = fw_test::run_command({peer, "--run-dir", device.run_dir(), "wifi", "disconnect"});
    ASSERT_EQ(left.status, 0) << left.out << device.log();
    rewrite_world(device, [&](std::string) {
        std::string text = original;
        const size_t at = text.find(line);
        const size_t end = text.find('\n', at);
        const size_t join = text.find("join=ok", at);
        if(at != std::string::npos && join != std::string::npos && join < end) text.replace(join, 7, "join=fail:0x21");
        return text;
    });
    const CommandOutcome refused = fw_test::run_command(
        {peer, "--run-dir", device.run_dir(), "wifi", "connect", ap.ssid, ap.security}, ap.passphrase + "\n");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("Connect: Error\n"), std::string::npos) << refused.out;
    ASSERT_TRUE(device.wait_log("Failed to bring Wifi interface UP: 21", 1, 30s)) << device.log();
    rewrite_world(device, [&](std::string) { return original; });
    const CommandOutcome joined = fw_test::run_command(
        {peer, "--run-dir", device.run_dir(), "wifi", "connect", ap.ssid, ap.security}, ap.passphrase + "\n");
    ASSERT_EQ(joined.status, 0) << joined.out;
    ASSERT_TRUE(device.wait_log("IPv6 link-local addr: ", 2, 60s)) << device.log();

    const CommandOutcome events = run_script(device, kEventsScript, storage.path.string(), {"--phase", "wifi"});
    ASSERT_EQ(events.status, 0) << events.out << device.log();
    // At the start Connected; the loss with its reason (inactivity: no more
    // beacons); the failed join (cause unknown, unspecified status); Connected.
    const std::string expected = "ConnectionStatus: 0\n"
                                 "Disconnection: reason 4\n"
                                 "ConnectionStatus: 1\n"
                                 "AssociationFailure: cause 0 status 1\n"
                                 "ConnectionStatus: 0\n";
    EXPECT_NE(events.out.find(expected), std::string::npos) << events.out;
}

} // namespace
