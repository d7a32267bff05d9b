// Two real controllers, each with its own storage, administer the device:
// the first commissions it and opens an enhanced window, the second
// commissions it over that window; both switch it; the first removes its own
// fabric and the second still reaches it by CASE after a restart. A
// listener on the namespace's link sees the window announced and its
// goodbye when it closes.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

namespace {

using namespace matter_e2e;

TEST(MatterAdminE2E, ASecondControllerCommissionsOverTheEnhancedWindowAndKeepsTheNodeWhenTheFirstLeaves) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_admin_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");

    TempDir first("matter_admin_e2e_first");
    TempDir second("matter_admin_e2e_second");
    const std::string dir = K37_CONTROLLER_DIR;
    auto admin = [&](const std::vector<std::string>& args) {
        return run_script(device, "admin.mjs", first.path.string(), args, 120s);
    };

    const CommandOutcome one = run_controller(device, address, first.path.string(), {"--timeout", "120"}, 150s, kCommissionScript);
    ASSERT_EQ(one.status, 0) << one.out << device.log();
    EXPECT_NE(one.out.find("OnOff: true\n"), std::string::npos) << one.out;

    fw_test::ChildProcess listener(device.in_namespace(
        {"python3", std::string(K37_E2E_DIR) + "/mdns_listener.py", "--interface", kTap, "--timeout", "150"}));
    std::string heard;
    ASSERT_TRUE(wait_output(listener, heard, "listening\n", 30s)) << heard;

    const CommandOutcome opened = admin({"--phase", "open-window", "--window", "180"});
    ASSERT_EQ(opened.status, 0) << opened.out << device.log();
    const std::string passcode = logged_value(opened.out, "Passcode: ");
    ASSERT_FALSE(passcode.empty()) << opened.out;
    EXPECT_TRUE(wait_output(listener, heard, "CM=2", 30s)) << heard;

    // The second ecosystem by the new passcode: its own fabric, reads and
    // switches over its own CASE session.
    const CommandOutcome two = fw_test::run_command(
        device.in_namespace({"node", dir + "/commission.mjs", "--address", address + "%" + kTap, "--passcode", passcode,
            "--storage", second.path.string(), "--interface", kTap, "--timeout", "120"}),
        "", 150s);
    ASSERT_EQ(two.status, 0) << two.out << device.log();
    EXPECT_NE(two.out.find("Commissioned\n"), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("OnOff: true\n"), std::string::npos) << two.out;

    // The window closed with the commissioning: its goodbye came.
    ASSERT_TRUE(wait_output(listener, heard, "goodbye ", 30s)) << heard;
    const std::string announced = logged_value(heard, "announce ");
    const std::string gone = logged_value(heard, "goodbye ");
    EXPECT_EQ(announced.substr(0, announced.find(' ')), gone) << heard;
    EXPECT_NE(announced.find("CM=2"), std::string::npos) << heard;

    const CommandOutcome removed = admin({"--phase", "remove-own"});
    ASSERT_EQ(removed.status, 0) << removed.out << device.log();
    EXPECT_NE(removed.out.find("Removed fabric 1"), std::string::npos) << removed.out;
    // Then a power cut: the second fabric stays and is reached by CASE.
    device.restart();
    ASSERT_EQ(bring_up(device, &address, {.number = 2, .window = false}), "");
    const CommandOutcome again = run_controller(device, address, second.path.string(),
        {"--phase", "reconnect", "--timeout", "60"}, 90s, kCommissionScript);
    ASSERT_EQ(again.status, 0) << again.out << device.log();
    EXPECT_NE(again.out.find("OnOff: false\n"), std::string::npos) << again.out;
    // The window's passcode stays out of the log.
    EXPECT_EQ(device.log().find(passcode), std::string::npos);
}

} // namespace
