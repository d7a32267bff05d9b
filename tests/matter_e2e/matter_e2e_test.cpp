// A real Matter controller against the device over its Wi-Fi station:
// PASE by the station's link-local address, reads and On/Off commands on
// that session, and a pairing with a wrong passcode that must fail.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

namespace {

using namespace matter_e2e;

TEST(MatterE2E, AControllerPairsByAddressReadsAndSwitchesTheOnOffEndpoint) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    const std::string failure = bring_up(device, &address);
    ASSERT_EQ(failure, "");

    TempDir wrong("matter_e2e_wrong");
    const CommandOutcome refused =
        run_controller(device, address, wrong.path.string(), {"--wrong-passcode", "--timeout", "15"});
    EXPECT_EQ(refused.status, 3) << refused.out << device.log();
    EXPECT_NE(refused.out.find("PASE failed"), std::string::npos) << refused.out;

    TempDir storage("matter_e2e_controller");
    const CommandOutcome r = run_controller(device, address, storage.path.string(), {});
    ASSERT_EQ(r.status, 0) << r.out << device.log();
    EXPECT_NE(r.out.find("PASE: established\nVendorID: 0xfff1\nOnOff: false\nOnOff: true\nOnOff: false\n"),
        std::string::npos)
        << r.out;
    // The passcode stays out of the log; the onboarding payload shows on its
    // own line only.
    EXPECT_EQ(device.log().find("24681357"), std::string::npos);
    EXPECT_EQ(device.occurrences("MT:"), 1) << device.log();
    EXPECT_EQ(device.occurrences("QR code payload: MT:"), 1) << device.log();
}

} // namespace
