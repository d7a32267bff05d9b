// The device program from outside: start it with a fresh run directory, read
// its log on standard output, stop it.
#include "device_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace {

TEST(Device, BootsIntoTheLauncherInRealTime) {
    fw_test::DeviceProcess device("device_test");
    ASSERT_TRUE(device.started());
    ASSERT_TRUE(device.wait_log("startup hooks", 1, std::chrono::seconds(20))) << device.log();
    const std::string& out = device.log();
    EXPECT_NE(out.find("SvcStartup"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Starting [0-9]+ services"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Running [0-9]+ startup hooks"))) << out;
    EXPECT_TRUE(std::filesystem::is_directory(device.run_dir()));
}

TEST(Device, RejectsUnknownArguments) {
    const std::string cmd = std::string(K37_DEVICE_PATH) + " --bogus >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}

} // namespace
