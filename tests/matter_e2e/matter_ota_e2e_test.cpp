// Software update across the namespace: a real controller node that is a
// provider too commissions the device, serves an image of a few kilobytes
// one version above the node's and announces itself; the node queries it
// over the controller's CASE session and downloads the image by BDX. The
// first transfer the provider ends part way: the node reports DownloadError
// and is Idle again. Announced once more, it downloads the whole image into
// its staging area, verifies it and asks to apply it.
#include "matter_e2e_support.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

using namespace matter_e2e;

constexpr const char* kProviderScript = "ota_provider.mjs";
constexpr int kPayloadBytes = 6000;
constexpr int kStopAfterBytes = 2048;

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MatterOtaE2E, AFailedTransferLeavesTheNodeIdleAndAWholeOneEndsInTheApplyRequest) {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) GTEST_SKIP() << reason;

    DeviceProcess device = DeviceProcess::in_new_namespace("matter_ota_e2e", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    ASSERT_EQ(bring_up(device, &address), "");

    TempDir storage("matter_ota_e2e_provider");
    const CommandOutcome run = run_controller(device, address, storage.path.string(),
        {"--size", std::to_string(kPayloadBytes), "--stop-after", std::to_string(kStopAfterBytes), "--timeout", "120"}, 150s, kProviderScript);
    ASSERT_EQ(run.status, 0) << run.out << device.log();

    const std::string query = logged_value(run.out, "QueryImage: ");
    const std::regex asked(R"(vendor (\d+) product (\d+) version (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(query, m, asked)) << run.out;
    const std::string next = std::to_string(std::stoul(m[3]) + 1);
    const std::string served = logged_value(run.out, "Served: image of ");
    ASSERT_FALSE(served.empty()) << run.out;
    const size_t image_bytes = std::stoul(served);
    EXPECT_EQ(logged_value(run.out, "ApplyUpdateRequest: version "), next) << run.out;

    // The failed transfer: its error event with what had come, then Idle,
    // as the provider read it over CASE before its second announcement.
    EXPECT_NE(run.out.find("Stopped after " + std::to_string(kStopAfterBytes) + " bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("UpdateState: 1\n"), std::string::npos) << run.out;
    const std::string error = logged_value(device.log(), "DownloadError version " + next + " after ");
    ASSERT_FALSE(error.empty()) << device.log();
    const size_t received = std::stoul(error);
    EXPECT_GT(received, 0u) << error;
    EXPECT_LE(received, static_cast<size_t>(kStopAfterBytes)) << error;

    ASSERT_TRUE(device.wait_log("Would apply software version " + next, 1, 30s)) << device.log();
    EXPECT_NE(device.log().find("Software version " + next + " downloaded and verified (" + std::to_string(image_bytes) + " bytes)"),
        std::string::npos)
        << device.log();
    // The staging area holds the image as served: its magic first.
    const std::vector<uint8_t> staged = file_bytes(device.run_dir() + "/ota_staging.bin");
    ASSERT_GE(staged.size(), image_bytes);
    EXPECT_EQ(std::vector<uint8_t>(staged.begin(), staged.begin() + 4), (std::vector<uint8_t>{0x1E, 0xF1, 0xEE, 0x1B}));
}

} // namespace
