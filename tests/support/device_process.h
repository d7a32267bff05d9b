// The device program started for a test: its own run directory, its log read
// from standard output, killed and cleaned up at the end. The test target
// defines K37_DEVICE_PATH.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fw_test {

class DeviceProcess {
public:
    explicit DeviceProcess(const std::string& name) : DeviceProcess(name, {}, {}) {}

    // `prefix` runs the device (a namespace wrapper such as unshare), `extra`
    // follows the run directory on its command line.
    DeviceProcess(const std::string& name, const std::vector<std::string>& prefix,
        const std::vector<std::string>& extra) {
        base_ = std::filesystem::temp_directory_path() /
                ("k37_" + name + "_" + std::to_string(getpid()));
        std::filesystem::remove_all(base_);
        run_dir_ = (base_ / "run").string();
        int fds[2];
        if(pipe(fds) != 0) return;
        pid_ = fork();
        if(pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<const char*> argv;
            for(const std::string& p : prefix) argv.push_back(p.c_str());
            argv.insert(argv.end(), {K37_DEVICE_PATH, "--run-dir", run_dir_.c_str()});
            for(const std::string& e : extra) argv.push_back(e.c_str());
            argv.push_back(nullptr);
            execvp(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }

    ~DeviceProcess() {
        if(pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if(out_ >= 0) close(out_);
        std::filesystem::remove_all(base_);
    }

    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& run_dir() const { return run_dir_; }
    const std::string& log() const { return log_; }

    // Reads the log until `count` occurrences of `text` or the time runs
    // out; `idle` runs between reads (a connected peer must keep reading).
    bool wait_log(const std::string& text, int count, std::chrono::milliseconds limit,
        const std::function<void()>& idle = [] {}) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while(occurrences(text) < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if(left.count() <= 0) return false;
            idle();
            pollfd p{out_, POLLIN, 0};
            if(poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 10))) <= 0) continue;
            char buf[1024];
            const ssize_t n = read(out_, buf, sizeof(buf));
            if(n <= 0) return false;
            log_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

private:
    int occurrences(const std::string& text) const {
        int n = 0;
        for(size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) n++;
        return n;
    }

    std::filesystem::path base_;
    std::string run_dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string log_;
};

} // namespace fw_test
