// A real controller commissions the device over its Wi-Fi station into a
// fabric of its own (PASE, attestation, CSR, AddNOC, CASE found by mDNS,
// CommissioningComplete), its subscription reporting the On/Off changes;
// after a restart on the same run directory the device opens no window,
// the controller reconnects by CASE, and a new commissioning fails. The
// node's events: an ACL change reported to a subscriber, StartUp and
// BootReason numbered above the previous start's. The store tool, opened
// before the stack starts and left after, keeps the store open for it.
#include "joined_peer.h"
#include "matter_e2e_support.h"

#include "intercom_peer/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace matter_e2e;

CommandOutcome commission(const DeviceProcess& device, const std::string& address, const std::string& storage,
    const std::vector<std::string>& args) {
    return run_controller(device, address, storage, args, 300s, kCommissionScript);
}

// The number events.mjs printed after "<name>: "; 0 when none.
uint64_t event_number(const std::string& out, const std::string& name) {
    const size_t at = out.find(name + ": ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size() + 2));
}

constexpr uint64_t kMs = 1000000ull;

// The station joined by a peer whose shell runs nvm3_test from before the
// station comes up until the stack has started; "" or what went wrong.
std::string join_with_the_store_tool_open(DeviceProcess& device) {
    std::string failure = prepare_namespace(device);
    if(!failure.empty()) return failure;
    const AccessPoint ap = station_ready(device, &failure);
    if(!failure.empty()) return failure;
    fw_test::JoinedPeer link;
    failure = link.join(device.run_dir());
    if(!failure.empty()) return failure;
    intercom_peer::Terminal terminal(link.peer);
    if(!terminal.open(30000 * kMs)) return "no shell: " + terminal.text;
    // Taken once the tool is up: its test shows the store open.
    terminal.type("nvm3_test\rtest\r");
    if(!terminal.wait_for("Counter 10 OK", 30000 * kMs)) return "nvm3_test: " + terminal.text;
    intercom_peer::wifi::ConnectArgs args;
    args.ssid = ap.ssid;
    args.passphrase = ap.passphrase;
    args.security = static_cast<uint8_t>(std::stoi(ap.security));
    const std::vector<uint8_t> request = intercom_peer::wifi::encode_connect(args, &failure);
    if(request.empty()) return failure;
    const auto joined = link.wifi_exchange(request, 400000 * kMs);
    if(!joined || joined->status != 0) return "wifi connect: " + device.log();
    // The stack opens the store as it starts, before its window opens.
    if(!device.wait_log("Commissioning window open", 1, 60s, [&] { terminal.run(kMs); }))
        return "no commissioning window: " + device.log();
    const size_t from = terminal.text.size();
    terminal.type("exit\r");
    if(!terminal.wait_for(intercom_peer::kShellPrompt, 30000 * kMs, from)) return "nvm3_test exit: " + terminal.text;
    terminal.disconnect();
    terminal.run(50 * kMs);
    return "";
}

TEST(MatterCommissionE2E, AControllerCommissionsTheDeviceAndReconnectsByCaseAfterARestart) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device =
        DeviceProcess::in_new_namespace("matter_commission_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    ASSERT_EQ(join_with_the_store_tool_open(device), "");
    std::string address;
    ASSERT_EQ(wait_serving(device, &address), "");

    TempDir storage("matter_commission_e2e_controller");
    const CommandOutcome r = commission(device, address, storage.path.string(), {"--timeout", "240"});
    ASSERT_EQ(r.status, 0) << r.out << device.log();
    // The subscription brings each change; the reads come over CASE.
    EXPECT_NE(r.out.find("Commissioned\nOnOff: false\nReported: false\nOnOff: true\nReported: true\n"
                         "OnOff: false\nReported: false\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Attestation finding: error"), std::string::npos) << r.out;
    const CommandOutcome acl =
        run_controller(device, address, storage.path.string(), {"--phase", "acl", "--timeout", "120"}, 150s, "events.mjs");
    ASSERT_EQ(acl.status, 0) << acl.out << device.log();
    EXPECT_NE(acl.out.find("AccessControlEntryChanged: added 16962"), std::string::npos) << acl.out;

    // A power cut: the fabric stays, no window opens. Until the main
    // processor brings the station up again the node cannot be reached: the
    // reconnect says what to check, in one line on standard error.
    device.restart();
    ASSERT_EQ(prepare_namespace(device, {.number = 2}), "");
    const CommandOutcome unreached = fw_test::run_command(device.in_namespace({"sh", "-c",
        "node \"$0\" --phase reconnect --interface tap0 --storage \"$1\" --timeout 20 2>&1 >/dev/null",
        std::string(K37_CONTROLLER_DIR) + "/" + kCommissionScript, storage.path.string()}), "", 60s);
    EXPECT_EQ(unreached.status, 1) << unreached.out;
    EXPECT_NE(unreached.out.find("check that the node's station is up (k37_peer wifi init, wifi connect) and that "
                                 "--interface tap0 reaches it\n"),
        std::string::npos)
        << unreached.out;
    EXPECT_EQ(std::count(unreached.out.begin(), unreached.out.end(), '\n'), 1) << unreached.out;
    ASSERT_EQ(bring_up(device, &address, {.number = 2, .window = false}), "");
    const CommandOutcome again =
        commission(device, address, storage.path.string(), {"--phase", "reconnect", "--timeout", "240"});
    ASSERT_EQ(again.status, 0) << again.out << device.log();
    EXPECT_NE(again.out.find("OnOff: false\n"), std::string::npos) << again.out;
    const CommandOutcome events =
        run_controller(device, address, storage.path.string(), {"--timeout", "120"}, 150s, "events.mjs");
    ASSERT_EQ(events.status, 0) << events.out << device.log();
    for(const char* name : {"StartUp", "BootReason"}) {
        SCOPED_TRACE(name);
        EXPECT_GT(event_number(events.out, name), event_number(acl.out, name)) << acl.out << events.out;
    }
    EXPECT_EQ(device.occurrences("Commissioning window open"), 1) << device.log();

    TempDir other("matter_commission_e2e_other");
    const CommandOutcome refused =
        commission(device, address, other.path.string(), {"--pase-timeout", "20", "--timeout", "120"});
    EXPECT_EQ(refused.status, 3) << refused.out;
    EXPECT_NE(refused.out.find("Commissioning failed"), std::string::npos) << refused.out;

    // The passcode stays out of the log; the onboarding payload shows on its
    // own line only, once a start.
    EXPECT_EQ(device.log().find("24681357"), std::string::npos);
    EXPECT_EQ(device.occurrences("MT:"), 2) << device.log();
    EXPECT_EQ(device.occurrences("QR code payload: MT:"), 2) << device.log();
}

} // namespace
