// The device program from outside: start it with a fresh run directory, read
// its log on standard output, stop it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace {

struct Device {
    pid_t pid = -1;
    int out = -1;

    explicit Device(const std::string& run_dir) {
        int fds[2];
        if(pipe(fds) != 0) return;
        pid = fork();
        if(pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(K37_DEVICE_PATH, K37_DEVICE_PATH, "--run-dir", run_dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }

    ~Device() {
        if(pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if(out >= 0) close(out);
    }

    // Reads stdout until `text` appears or the time runs out.
    bool read_until(const std::string& text, std::chrono::milliseconds limit, std::string* got) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while(got->find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if(left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if(poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out, buf, sizeof(buf));
            if(n <= 0) return false;
            got->append(buf, static_cast<size_t>(n));
        }
        return true;
    }
};

TEST(Device, BootsIntoTheLauncherInRealTime) {
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("k37_device_test_" + std::to_string(getpid()));
    const std::filesystem::path run_dir = base / "run";
    std::filesystem::remove_all(base);

    std::string out;
    {
        Device device(run_dir.string());
        ASSERT_GT(device.pid, 0);
        ASSERT_TRUE(device.read_until("startup hooks", std::chrono::seconds(20), &out)) << out;
    }
    EXPECT_NE(out.find("SvcStartup"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Starting [0-9]+ services"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Running [0-9]+ startup hooks"))) << out;
    EXPECT_TRUE(std::filesystem::is_directory(run_dir));
    std::filesystem::remove_all(base);
}

TEST(Device, RejectsUnknownArguments) {
    const std::string cmd = std::string(K37_DEVICE_PATH) + " --bogus >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}

} // namespace
