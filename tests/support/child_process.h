// A program started by a test or benchmark, its standard output on a pipe;
// killed and reaped at the end.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fw_test {

class ChildProcess {
public:
    // `argv[0]` is looked up on PATH.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if(argv.empty() || pipe(fds) != 0) return;
        pid_ = fork();
        if(pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<const char*> args;
            for(const std::string& a : argv) args.push_back(a.c_str());
            args.push_back(nullptr);
            execvp(args[0], const_cast<char* const*>(args.data()));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }

    ~ChildProcess() { stop(); }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Kills and reaps the child (once).
    void stop() {
        if(pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if(out_ >= 0) close(out_);
        out_ = -1;
    }

    // Appends what the child wrote, waiting at most `wait_ms` for the first
    // of it: the bytes appended, 0 when none came in time, -1 at the end of
    // its output.
    long read_output(std::string& into, int wait_ms) {
        pollfd p{out_, POLLIN, 0};
        if(poll(&p, 1, wait_ms) <= 0) return 0;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof(buf));
        if(n <= 0) return -1;
        into.append(buf, static_cast<size_t>(n));
        return n;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

} // namespace fw_test
