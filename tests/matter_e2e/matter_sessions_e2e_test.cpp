// The session table under a real controller. Runs that end their sessions
// with CloseSession free their slots at once; short runs that leave theirs
// behind (the controller's own shutdown sends no CloseSession) fill the
// table, and a second administrator still commissions over an enhanced
// window: its PASE takes the place of the idle session heard from least
// recently.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

namespace {

using namespace matter_e2e;

constexpr int kClosingRuns = 2;
constexpr int kLeavingRuns = 8; // as many as the node keeps secure sessions

TEST(MatterSessionsE2E, ClosedSessionsGoAtOnceAndANewAdministratorGetsInPastAFullTable) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_sessions_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");

    TempDir first("matter_sessions_e2e_first");
    TempDir second("matter_sessions_e2e_second");
    const CommandOutcome one =
        run_controller(device, address, first.path.string(), {"--timeout", "120"}, 150s, kCommissionScript);
    ASSERT_EQ(one.status, 0) << one.out << device.log();
    auto reconnect = [&](bool close) {
        std::vector<std::string> args = {"--phase", "reconnect", "--timeout", "60"};
        if(close) args.push_back("--close-sessions");
        return run_script(device, kCommissionScript, first.path.string(), args, 90s);
    };

    for(int i = 1; i <= kClosingRuns; i++) {
        SCOPED_TRACE("closing run " + std::to_string(i));
        const CommandOutcome run = reconnect(true);
        ASSERT_EQ(run.status, 0) << run.out << device.log();
        EXPECT_NE(run.out.find("Sessions closed\n"), std::string::npos) << run.out;
        EXPECT_TRUE(device.wait_log("closed by its peer", i, 30s)) << device.log();
    }
    for(int i = 1; i <= kLeavingRuns; i++) {
        SCOPED_TRACE("leaving run " + std::to_string(i));
        const CommandOutcome run = reconnect(false);
        ASSERT_EQ(run.status, 0) << run.out << device.log();
        EXPECT_NE(run.out.find("OnOff: "), std::string::npos) << run.out;
    }
    device.log();
    EXPECT_EQ(device.occurrences("closed by its peer"), kClosingRuns) << device.log();

    const CommandOutcome opened =
        run_script(device, "admin.mjs", first.path.string(), {"--phase", "open-window", "--window", "180"}, 120s);
    ASSERT_EQ(opened.status, 0) << opened.out << device.log();
    const std::string passcode = logged_value(opened.out, "Passcode: ");
    ASSERT_FALSE(passcode.empty()) << opened.out;

    const CommandOutcome two = fw_test::run_command(
        device.in_namespace({"node", std::string(K37_CONTROLLER_DIR) + "/" + kCommissionScript, "--address",
            address + "%" + kTap, "--passcode", passcode, "--storage", second.path.string(), "--interface", kTap,
            "--timeout", "120"}),
        "", 150s);
    ASSERT_EQ(two.status, 0) << two.out << device.log();
    EXPECT_NE(two.out.find("Commissioned\n"), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("OnOff: true\n"), std::string::npos) << two.out;
    EXPECT_NE(device.log().find("makes room for a new PASE session"), std::string::npos) << device.log();
    EXPECT_EQ(device.log().find("PASE attempt failed"), std::string::npos) << device.log();
}

} // namespace
