// The device program started for a test: its own run directory, its log read
// from standard output, killed and cleaned up at the end. The test target
// defines K37_DEVICE_PATH.
#pragma once

#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fw_test {

// A network namespace of its own (and a user namespace to own it), made by
// the process it runs.
inline const std::vector<std::string> kNewNetworkNamespace = {"unshare", "-rn", "--"};

struct CommandOutcome {
    int status = -1; // exit status; -1 when killed at the limit or not run
    std::string out; // standard output and error, joined
};

// Starts `argv` with its standard input from `in_fd` and both output
// streams to `out_fd` (the child's ends of two pipes, closed here).
inline pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int parent_in, int parent_out) {
    const pid_t pid = fork();
    if(pid == 0) {
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(out_fd, STDERR_FILENO);
        for(int fd : {in_fd, out_fd, parent_in, parent_out}) close(fd);
        std::vector<const char*> a;
        for(const std::string& s : argv) a.push_back(s.c_str());
        a.push_back(nullptr);
        execvp(a[0], const_cast<char* const*>(a.data()));
        _exit(127);
    }
    close(in_fd);
    close(out_fd);
    return pid;
}

// A program running in the background: its standard input stays open until
// it is ended, its output is collected while waiting on it. Ended with
// SIGTERM (SIGKILL after 30 s).
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if(pipe(in) != 0) return;
        if(pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        pid_ = spawn(argv, in[0], out[1], in[1], out[0]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess() {
        if(in_ >= 0) close(in_);
        if(pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while(waitpid(pid_, nullptr, WNOHANG) != pid_) {
                if(std::chrono::steady_clock::now() > end) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if(out_ >= 0) close(out_);
    }

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    // Its standard input: `text` written whole, or the end of it.
    bool write_input(const std::string& text) {
        for(size_t done = 0; in_ >= 0 && done < text.size();) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if(n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return in_ >= 0;
    }
    void close_input() {
        if(in_ >= 0) close(in_);
        in_ = -1;
    }
    // Reads its output until it ends or the time runs out: its exit status,
    // -1 when it was killed by a signal or is still running.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while(pid_ > 0 && waitpid(pid_, &status, WNOHANG) != pid_) {
            if(std::chrono::steady_clock::now() > end) return -1;
            drain(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if(pid_ < 0) return -1;
        drain(0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads its output until `text` shows or the time runs out.
    bool wait_output(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for(;;) {
            drain(0);
            if(output_.find(text) != std::string::npos) return true;
            if(std::chrono::steady_clock::now() > end) return false;
            drain(20);
        }
    }

private:
    // Appends what its output holds, waiting up to `wait_ms` for some.
    void drain(int wait_ms) {
        pollfd p{out_, POLLIN, 0};
        if(wait_ms > 0) poll(&p, 1, wait_ms);
        char buf[1024];
        ssize_t n;
        while((n = read(out_, buf, sizeof(buf))) > 0) output_.append(buf, static_cast<size_t>(n));
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

// Runs `argv` with `input` on its standard input, waiting up to `limit`.
inline CommandOutcome run_command(const std::vector<std::string>& argv, const std::string& input = "",
    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    CommandOutcome r;
    int in[2], out[2];
    if(pipe(in) != 0) return r;
    if(pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return r;
    }
    const pid_t pid = spawn(argv, in[0], out[1], in[1], out[0]);
    if(!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    const auto end = std::chrono::steady_clock::now() + limit;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    for(;;) {
        char buf[1024];
        const ssize_t n = read(out[0], buf, sizeof(buf));
        if(n > 0) {
            r.out.append(buf, static_cast<size_t>(n));
            continue;
        }
        int status = 0;
        if(waitpid(pid, &status, WNOHANG) == pid) {
            ssize_t m;
            while((m = read(out[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(m));
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if(WIFSIGNALED(status)) r.out += "[ended by signal " + std::to_string(WTERMSIG(status)) + "]\n";
            break;
        }
        if(std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // Said, so a failure shows a hang apart from a crash.
            r.out += "[killed: no end within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s]\n";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        poll(&p, 1, 5);
    }
    close(out[0]);
    return r;
}

// `argv` inside the user and network namespaces of process `pid`.
inline std::vector<std::string> in_namespace_of(pid_t pid, const std::vector<std::string>& argv) {
    std::vector<std::string> a = {"nsenter", "-t", std::to_string(pid), "-U", "-n", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
}

// Polls `done` until it holds or the time runs out.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(std::chrono::steady_clock::now() < end) {
        if(done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Why a device cannot get a network namespace with a TAP here; "" when it
// can. K37_TEST_NO_NAMESPACES=1 makes the tests behave as on a machine
// without them, so their skips can be seen where everything is there.
inline std::string namespace_unavailable_reason() {
    const char* no_namespaces = std::getenv("K37_TEST_NO_NAMESPACES");
    if(no_namespaces != nullptr && std::string(no_namespaces) == "1")
        return "needs network namespaces with a TAP (K37_TEST_NO_NAMESPACES=1 says there are none)";
    if(access("/dev/net/tun", R_OK | W_OK) != 0) return "needs a usable /dev/net/tun (none here)";
    if(run_command({"unshare", "-rn", "--", "true"}, "", std::chrono::seconds(10)).status != 0)
        return "needs network namespaces (`unshare -rn true` fails here)";
    return "";
}

// Why the Matter controller (node) cannot run here, as `check` (the set-up's
// scripts/check_node.sh) says; "" when it can.
inline std::string controller_unavailable_reason(const std::string& check) {
    const CommandOutcome r = run_command({"bash", check}, "", std::chrono::seconds(30));
    if(r.status == 0) return "";
    std::string why = r.out.substr(0, r.out.find('\n'));
    return why.empty() ? check + " failed" : why;
}

// Removes a tree. A program leaving at the same time (a link holder that
// deletes its socket on its way out) can fail one pass; it tries again
// rather than throw from a destructor.
inline void remove_tree(const std::filesystem::path& path) {
    for(int attempt = 0; attempt < 50; attempt++) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if(!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class DeviceProcess {
public:
    explicit DeviceProcess(const std::string& name) : DeviceProcess(name, {}, {}) {}

    // `prefix` runs the device (a namespace wrapper such as unshare), `extra`
    // follows the run directory on its command line.
    DeviceProcess(const std::string& name, const std::vector<std::string>& prefix,
        const std::vector<std::string>& extra)
        : base_(std::filesystem::temp_directory_path() / ("k37_" + name + "_" + std::to_string(getpid()))),
          run_dir_((base_ / "run").string()), argv_(command(prefix, run_dir_, extra, base_)),
          child_(std::make_unique<ChildProcess>(argv_)) {}

    ~DeviceProcess() {
        child_->stop();
        remove_tree(base_);
    }

    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    // In a network namespace of its own; `extra` follows the run directory.
    static DeviceProcess in_new_namespace(const std::string& name, const std::vector<std::string>& extra) {
        return DeviceProcess(name, kNewNetworkNamespace, extra);
    }

    // `argv` inside the device's namespaces (started with in_new_namespace).
    std::vector<std::string> in_namespace(const std::vector<std::string>& argv) const {
        return in_namespace_of(child_->pid(), argv);
    }

    // Cuts the device's power and starts it again with the same arguments on
    // the same run directory (a namespace prefix gives it a fresh one); the
    // log goes on.
    void restart() {
        child_->stop();
        child_ = std::make_unique<ChildProcess>(argv_);
    }

    bool started() const { return child_->started(); }
    pid_t pid() const { return child_->pid(); }
    const std::string& run_dir() const { return run_dir_; }
    // What the device has printed so far, with whatever is waiting on the
    // pipe (a failure message then shows the latest lines).
    const std::string& log() const {
        while(child_->read_output(log_, 0) > 0) {
        }
        return log_;
    }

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
            if(child_->read_output(log_, static_cast<int>(std::min<long>(left.count(), 10))) < 0) return false;
        }
        return true;
    }

    // How often `text` shows in the log read so far.
    int occurrences(const std::string& text) const {
        int n = 0;
        for(size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) n++;
        return n;
    }

private:
    // The device's command line; a run directory left from before goes first.
    static std::vector<std::string> command(const std::vector<std::string>& prefix, const std::string& run_dir,
        const std::vector<std::string>& extra, const std::filesystem::path& base) {
        remove_tree(base);
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {K37_DEVICE_PATH, "--run-dir", run_dir});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    std::filesystem::path base_;
    std::string run_dir_;
    std::vector<std::string> argv_;
    std::unique_ptr<ChildProcess> child_;
    mutable std::string log_;
};

} // namespace fw_test
