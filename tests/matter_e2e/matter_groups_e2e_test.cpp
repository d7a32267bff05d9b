// Groups across the namespace: a real controller commissions the device,
// a second one joins over an enhanced window; the first writes a key set,
// the group key map and a group access entry, adds endpoint 1 to a group and
// stores a scene in it. Group commands sealed with the group's operational
// key then go to the group's IPv6 multicast address (a project sender: the
// controller has no group sender), in the clear or with privacy; a replayed
// one is dropped. Once the first
// fabric is removed, the second fabric's unfiltered reads no longer show its
// groups, key map or scenes, and its group commands are no longer served.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace matter_e2e;

constexpr const char* kGroup = "257";

std::string random_epoch_key() {
    std::random_device random;
    std::string hex;
    for(int i = 0; i < 16; i++) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(random() & 0xFF));
        hex += byte;
    }
    return hex;
}

TEST(MatterGroupsE2E, AGroupCommandReachesTheNodeOverMulticastOnceAndGoesWithItsFabric) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_groups_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");

    TempDir first("matter_groups_e2e_first");
    TempDir second("matter_groups_e2e_second");
    const std::string dir = K37_CONTROLLER_DIR;
    auto script = [&](const char* name, const TempDir& storage, const std::vector<std::string>& args) {
        const CommandOutcome r = run_script(device, name, storage.path.string(), args);
        EXPECT_EQ(r.status, 0) << name << ": " << r.out << device.log();
        return r.out;
    };

    const CommandOutcome one = run_controller(device, address, first.path.string(), {"--timeout", "120"}, 150s, kCommissionScript);
    ASSERT_EQ(one.status, 0) << one.out << device.log();
    const std::string passcode = logged_value(script("admin.mjs", first, {"--phase", "open-window", "--window", "180"}), "Passcode: ");
    ASSERT_FALSE(passcode.empty());
    const CommandOutcome two = fw_test::run_command(
        device.in_namespace({"node", dir + "/commission.mjs", "--address", address + "%" + kTap, "--passcode", passcode,
            "--storage", second.path.string(), "--interface", kTap, "--timeout", "120"}),
        "", 150s);
    ASSERT_EQ(two.status, 0) << two.out << device.log();

    const std::string epoch_key = random_epoch_key();
    const std::string fabric =
        script("groups.mjs", first, {"--phase", "setup", "--group", kGroup, "--epoch-key", epoch_key, "--timeout", "120"});
    const std::string root_key = logged_value(fabric, "RootPublicKey: ");
    const std::string fabric_id = logged_value(fabric, "FabricId: ");
    const std::string node_id = logged_value(fabric, "NodeId: ");
    ASSERT_FALSE(root_key.empty() || fabric_id.empty() || node_id.empty()) << fabric;
    EXPECT_EQ(logged_value(fabric, "FabricIndex: "), "1") << fabric;

    // The first fabric's controller as the source, counting from 1000.
    auto send = [&](const std::string& command, int counter, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"python3", dir + "/group_send.py", "--root-public-key", root_key, "--fabric-id",
            fabric_id, "--epoch-key", epoch_key, "--group", kGroup, "--source-node", node_id, "--counter",
            std::to_string(counter), "--command", command, "--interface", kTap};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const CommandOutcome r = fw_test::run_command(device.in_namespace(argv), "", 30s);
        EXPECT_EQ(r.status, 0) << r.out;
    };
    auto check = [&] { return script("groups.mjs", second, {"--phase", "check", "--timeout", "120"}); };

    // A toggle and its replay: the node turns on once.
    send("toggle", 1000, {"--times", "2"});
    EXPECT_TRUE(device.wait_log("Dropped a replayed group message (counter 1000)", 1, 60s)) << device.log();
    const std::string before = check();
    EXPECT_NE(before.find("OnOff: true\n"), std::string::npos) << before;
    EXPECT_NE(before.find("GroupTable: 1:257\n"), std::string::npos) << before;
    EXPECT_NE(before.find("GroupKeyMap: 1:257:417\n"), std::string::npos) << before;
    EXPECT_NE(before.find("SceneCount: 1:1 2:0\n"), std::string::npos) << before;

    // Off with privacy (its header obfuscated), and its replay.
    send("off", 1001, {"--privacy", "--times", "2"});
    EXPECT_TRUE(device.wait_log("Dropped a replayed group message (counter 1001)", 1, 60s)) << device.log();

    const std::string removed = script("admin.mjs", first, {"--phase", "remove-own"});
    EXPECT_NE(removed.find("Removed fabric 1"), std::string::npos) << removed;
    // The fabric's key no longer opens anything on the node.
    send("on", 1002);
    const std::string after = check();
    EXPECT_NE(after.find("OnOff: false\n"), std::string::npos) << after;
    EXPECT_NE(after.find("GroupTable: \n"), std::string::npos) << after;
    EXPECT_NE(after.find("GroupKeyMap: \n"), std::string::npos) << after;
    EXPECT_NE(after.find("SceneCount: 2:0\n"), std::string::npos) << after;
    EXPECT_EQ(device.log().find(epoch_key), std::string::npos);
}

} // namespace
