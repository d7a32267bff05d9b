// A real controller reads the whole node by one wildcard path over CASE,
// the station joined, and finds every listed attribute answering a value
// (but the two the tables keep failing); it writes Location, a Binding, the
// user labels and ActiveLocale, is refused a locale the node does not
// support, and after a power cut reads what it wrote.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

namespace {

using namespace matter_e2e;

TEST(MatterDataModelE2E, EveryListedAttributeReadsAndTheWritableOnesKeepWhatIsWritten) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_datamodel_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");

    TempDir storage("matter_datamodel_e2e_controller");
    const CommandOutcome commissioned =
        run_controller(device, address, storage.path.string(), {"--timeout", "120"}, 150s, kCommissionScript);
    ASSERT_EQ(commissioned.status, 0) << commissioned.out << device.log();
    auto datamodel = [&](const char* phase) {
        return run_script(device, "datamodel.mjs", storage.path.string(), {"--phase", phase, "--timeout", "90"}, 120s);
    };

    // StartUpOnOff (nothing provides it) and Network Commissioning's
    // networks (no instance) are the only failures.
    const CommandOutcome all = datamodel("read-all");
    ASSERT_EQ(all.status, 0) << all.out << device.log();
    EXPECT_NE(all.out.find("Failed: 1/0x6/0x4003 status 1\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Failed: 0/0x31/0x1 status 1\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Failures: 2\n"), std::string::npos) << all.out;
    // The station on the world's first access point: WPA2 on channel 1 at -60 dBm.
    const std::string wifi = logged_value(all.out, "WiFi: ");
    EXPECT_NE(wifi.find(R"("0x0":"0237a9000000")"), std::string::npos) << wifi;
    EXPECT_NE(wifi.find(R"("0x1":4)"), std::string::npos) << wifi;
    EXPECT_NE(wifi.find(R"("0x3":1)"), std::string::npos) << wifi;
    EXPECT_NE(wifi.find(R"("0x4":-60)"), std::string::npos) << wifi;

    const CommandOutcome written = datamodel("write");
    ASSERT_EQ(written.status, 0) << written.out << device.log();
    for(const char* name : {"Location", "Binding", "UserLabel", "ActiveLocale"})
        EXPECT_NE(written.out.find(std::string("Wrote ") + name + "\n"), std::string::npos) << written.out;
    EXPECT_NE(written.out.find("Refused ActiveLocale: status 135\n"), std::string::npos) << written.out;
    EXPECT_NE(written.out.find("ActiveLocale: de-DE\n"), std::string::npos) << written.out;

    device.restart();
    ASSERT_EQ(bring_up(device, &address, {.number = 2, .window = false}), "");
    const CommandOutcome kept = datamodel("check");
    ASSERT_EQ(kept.status, 0) << kept.out << device.log();
    EXPECT_NE(kept.out.find("Location: DE\n"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find("Binding: group 257, node 4386 endpoint 1 cluster 6\n"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find("UserLabel: room=hall, floor=2\n"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find("ActiveLocale: de-DE\n"), std::string::npos) << kept.out;
}

} // namespace
