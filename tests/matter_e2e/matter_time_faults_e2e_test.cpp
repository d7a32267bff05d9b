// What a wrong time does to a commissioned node, with real controllers:
// SNTP answers it may not take (a Kiss-of-Death, stratum 0, unsynchronised,
// no transmit time, another request's) from a server in the namespace are
// no answer: each round is a TimeFailure, the node stays up, answers CASE
// reads and keeps the clock it had. An administrator's time forty years on
// holds until a restart; after it both fabrics reach the node by CASE.
#include "text.h"
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace matter_e2e;

// A time taken from the test's SNTP server would be fifty years off the
// controller's, far beyond kNearMs.

using fw_test::count_of;

TEST(MatterTimeFaultsE2E, SntpAnswersWithoutATimeToTakeAreTimeFailuresAndTheNodeStaysUp) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_time_faults_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");
    TempDir storage("matter_time_faults_e2e_controller");

    // The controller as the trusted source sets the clock first.
    const CommandOutcome trusted = run_controller(device, address, storage.path.string(), {"--phase", "trusted"}, 180s, kTimeScript);
    ASSERT_EQ(trusted.status, 0) << trusted.out << device.log();
    ASSERT_NE(trusted.out.find("TimeSource: 3\n"), std::string::npos) << trusted.out;

    const std::string ntp = host_link_local(device);
    ASSERT_FALSE(ntp.empty());
    // The Kiss-of-Death last: its server is then not asked for the 64 s it tells.
    for(const char* answer : {"stratum0", "unsynchronised", "zero-transmit", "other-request", "kod"}) {
        SCOPED_TRACE(answer);
        std::string served;
        fw_test::ChildProcess server(device.in_namespace(
            {"python3", std::string(K37_E2E_DIR) + "/sntp_server.py", "--timeout", "200", "--answer", answer}));
        ASSERT_TRUE(wait_output(server, served, "listening", 30s)) << served;
        const size_t refusals = count_of(device.log(), "the NTP server refused to answer: RATE");
        // Over CASE: DefaultNTP, then the TimeFailure read, then the clock read.
        const CommandOutcome run = run_script(device, kTimeScript, storage.path.string(), {"--phase", "failure", "--ntp", ntp}, 180s);
        ASSERT_EQ(run.status, 0) << run.out << device.log();
        EXPECT_NE(run.out.find("TimeFailure: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("TimeSource: 3\n"), std::string::npos) << "the clock was not set from it\n" << run.out;
        EXPECT_LT(offset_ms(run.out), kNearMs) << run.out;
        server.read_output(served, 100);
        EXPECT_NE(served.find("request from fe80::"), std::string::npos) << served;
        server.stop();
        if(std::string(answer) == "kod") {
            EXPECT_GT(count_of(device.log(), "the NTP server refused to answer: RATE"), refusals) << device.log();
        }
        EXPECT_EQ(device.log().find("[CRASH]"), std::string::npos) << device.log();
    }
    EXPECT_EQ(device.log().find("Time synchronised from the NTP server"), std::string::npos) << device.log();
}

TEST(MatterTimeFaultsE2E, ATimeFortyYearsOnLocksNoFabricOutAfterARestart) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_time_lock_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");
    TempDir first("matter_time_lock_e2e_first");
    TempDir second("matter_time_lock_e2e_second");
    const std::string dir = K37_CONTROLLER_DIR;

    const CommandOutcome one = run_controller(device, address, first.path.string(), {"--timeout", "120"}, 150s, kCommissionScript);
    ASSERT_EQ(one.status, 0) << one.out << device.log();
    const CommandOutcome opened = run_script(device, "admin.mjs", first.path.string(), {"--phase", "open-window", "--window", "180"}, 120s);
    ASSERT_EQ(opened.status, 0) << opened.out << device.log();
    const std::string passcode = logged_value(opened.out, "Passcode: ");
    ASSERT_FALSE(passcode.empty()) << opened.out;
    const CommandOutcome two = fw_test::run_command(
        device.in_namespace({"node", dir + "/commission.mjs", "--address", address + "%" + kTap, "--passcode", passcode,
            "--storage", second.path.string(), "--interface", kTap, "--timeout", "120"}),
        "", 150s);
    ASSERT_EQ(two.status, 0) << two.out << device.log();

    // The first fabric's administrator sets a time forty years on.
    const CommandOutcome set = run_script(device, kTimeScript, first.path.string(), {"--phase", "set-utc", "--years", "40"}, 120s);
    ASSERT_EQ(set.status, 0) << set.out << device.log();
    EXPECT_NE(set.out.find("SetUTCTime: done\n"), std::string::npos) << set.out;
    // While it holds, the certificates (valid for ten years) have expired at
    // it: a new CASE session may be refused for that, and for nothing else.
    const size_t refusedBefore = count_of(device.log(), "certificates or signature are refused: 51");
    const CommandOutcome held = run_controller(device, address, second.path.string(), {"--phase", "reconnect", "--timeout", "30"},
        60s, kCommissionScript);
    if(held.status != 0) {
        EXPECT_GT(count_of(device.log(), "certificates or signature are refused: 51"), refusedBefore) << held.out << device.log();
    }

    // A restart, no source: every fabric reaches the node by CASE again.
    device.restart();
    ASSERT_EQ(bring_up(device, &address, {.number = 2, .window = false}), "");
    for(const TempDir* storage : {&first, &second}) {
        const CommandOutcome again = run_controller(device, address, storage->path.string(),
            {"--phase", "reconnect", "--timeout", "90"}, 120s, kCommissionScript);
        ASSERT_EQ(again.status, 0) << again.out << device.log();
        EXPECT_NE(again.out.find("OnOff: "), std::string::npos) << again.out;
    }
}

} // namespace
