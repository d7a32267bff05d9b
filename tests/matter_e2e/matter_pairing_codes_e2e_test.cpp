// The node's onboarding codes as a person uses them: the QR code payload and
// the manual pairing code of its log and of matter_setup.txt, decoded by the
// npm controller's own codecs, agree with its commissioning data; a
// controller commissions it by the QR code, finding it by its commissionable
// advertisement, and a second one, over the window the first opens, by the
// manual code that window gives.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace matter_e2e;

// The value of the line `name=...` of the settings file.
std::string setting(const std::string& run_dir, const std::string& name) {
    std::ifstream in(run_dir + "/matter_setup.txt");
    for(std::string line; std::getline(in, line);) {
        if(line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
}

// `code` as matter.js's QrPairingCodeCodec or ManualPairingCodeCodec reads it.
CommandOutcome decode(const std::string& code) {
    const std::string script =
        "const { QrPairingCodeCodec, ManualPairingCodeCodec } = await import('@matter/main/types');"
        "const code = process.argv[1];"
        "if (code.startsWith('MT:')) {"
        "  const [p] = QrPairingCodeCodec.decode(code);"
        "  console.log(`version=${p.version} vendor=${p.vendorId} product=${p.productId} flow=${p.flowType} "
        "capabilities=${p.discoveryCapabilities} discriminator=${p.discriminator} passcode=${p.passcode} tlv=${p.tlvData}`);"
        "} else {"
        "  const p = ManualPairingCodeCodec.decode(code);"
        "  console.log(`short=${p.shortDiscriminator} passcode=${p.passcode} vendor=${p.vendorId} product=${p.productId}`);"
        "}";
    return fw_test::run_command({"sh", "-c", "cd \"$0\" && exec node --input-type=module -e \"$1\" \"$2\"",
        K37_CONTROLLER_DIR, script, code});
}

TEST(MatterPairingCodesE2E, BothCodesAgreeWithTheCommissioningDataAndCommissionTheNodeThroughDiscovery) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_codes_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");

    const std::string qr = logged_value(device.log(), "QR code payload: ");
    const std::string manual = logged_value(device.log(), "Manual pairing code: ");
    const std::string passcode = setting(device.run_dir(), "passcode");
    ASSERT_FALSE(passcode.empty());
    EXPECT_EQ(setting(device.run_dir(), "qrcode"), qr);
    EXPECT_EQ(setting(device.run_dir(), "manualcode"), manual);
    EXPECT_EQ(manual.size(), 11u) << manual;

    // Vendor 0xFFF1, product 0x8001, the standard flow, found on the network
    // (capability bit 2), discriminator 3840 (its top four bits in the manual
    // code), the settings' passcode.
    const CommandOutcome from_qr = decode(qr);
    ASSERT_EQ(from_qr.status, 0) << from_qr.out;
    EXPECT_EQ(from_qr.out, "version=0 vendor=65521 product=32769 flow=0 capabilities=4 discriminator=3840 passcode=" +
                               passcode + " tlv=undefined\n");
    const CommandOutcome from_manual = decode(manual);
    ASSERT_EQ(from_manual.status, 0) << from_manual.out;
    EXPECT_EQ(from_manual.out, "short=15 passcode=" + passcode + " vendor=undefined product=undefined\n");

    // No address: the code's discriminator finds the node.
    TempDir first("matter_codes_e2e_first");
    TempDir second("matter_codes_e2e_second");
    const std::string dir = K37_CONTROLLER_DIR;
    auto node = [&](const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"node", dir + "/" + script, "--interface", kTap};
        argv.insert(argv.end(), args.begin(), args.end());
        return fw_test::run_command(device.in_namespace(argv), "", 200s);
    };
    const CommandOutcome one = node("commission.mjs", {"--code", qr, "--storage", first.path.string(), "--timeout", "150"});
    ASSERT_EQ(one.status, 0) << one.out << device.log();
    EXPECT_NE(one.out.find("Commissioned\nOnOff: false\n"), std::string::npos) << one.out;

    const CommandOutcome opened =
        node("admin.mjs", {"--storage", first.path.string(), "--phase", "open-window", "--window", "180"});
    ASSERT_EQ(opened.status, 0) << opened.out << device.log();
    const std::string window_code = logged_value(opened.out, "Manual pairing code: ");
    const CommandOutcome window = decode(window_code);
    ASSERT_EQ(window.status, 0) << window.out << opened.out;
    EXPECT_EQ(window.out, "short=" + std::to_string(std::stoi(logged_value(opened.out, "Discriminator: ")) >> 8) +
                              " passcode=" + logged_value(opened.out, "Passcode: ") + " vendor=undefined product=undefined\n")
        << opened.out;
    const CommandOutcome two =
        node("commission.mjs", {"--code", window_code, "--storage", second.path.string(), "--timeout", "150"});
    ASSERT_EQ(two.status, 0) << two.out << device.log();
    EXPECT_NE(two.out.find("Commissioned\nOnOff: false\n"), std::string::npos) << two.out;
    // The passcode stays out of the log.
    EXPECT_EQ(device.log().find(passcode), std::string::npos);
}

} // namespace
