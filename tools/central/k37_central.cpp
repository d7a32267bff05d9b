// Plays the Bluetooth LE central of a running device through DIR/central.sock.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
        "usage: k37_central [--run-dir DIR] COMMAND\n"
        "  scan                      the advertising record, if the device advertises\n"
        "  connect [enhanced]        connect to the advertising device\n"
        "  disconnect\n"
        "  link                      the connection's MTU, interval, data length and PHY\n"
        "  discover                  services and characteristics with their handles\n"
        "  read HANDLE | write HANDLE HEX | subscribe VALUE_HANDLE\n"
        "  watch [SECONDS]           print notifications as they arrive\n"
        "DIR defaults to ./run (the device's --run-dir).\n");
    return 2;
}

class Central {
public:
    ~Central() {
        if(fd_ >= 0) close(fd_);
    }

    bool open(const std::string& path) {
        sockaddr_un addr{};
        if(path.size() >= sizeof addr.sun_path) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    // Sends one command; its answer lines, the last "ok" or "error ...".
    bool ask(const std::string& command, std::vector<std::string>& lines) {
        const std::string line = command + "\n";
        if(send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
        lines.clear();
        for(;;) {
            const size_t nl = in_.find('\n');
            if(nl != std::string::npos) {
                lines.push_back(in_.substr(0, nl));
                in_.erase(0, nl + 1);
                if(lines.back() == "ok" || lines.back().rfind("error", 0) == 0) return true;
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if(poll(&p, 1, 10000) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if(n <= 0) return false;
            in_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

} // namespace

int main(int argc, char** argv) {
    std::string run_dir = "run";
    int i = 1;
    if(i + 1 < argc && std::strcmp(argv[i], "--run-dir") == 0) {
        run_dir = argv[i + 1];
        i += 2;
    }
    if(i >= argc) return usage();
    const std::string verb = argv[i];
    std::string command = verb;
    for(int k = i + 1; k < argc; k++) command += std::string(" ") + argv[k];

    Central central;
    if(!central.open(run_dir + "/central.sock")) {
        std::fprintf(stderr, "k37_central: cannot connect to %s/central.sock\n", run_dir.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    if(verb == "watch") {
        const long seconds = i + 1 < argc ? std::strtol(argv[i + 1], nullptr, 10) : -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while(seconds < 0 || std::chrono::steady_clock::now() < end) {
            if(!central.ask("notifications", lines)) return 1;
            for(const std::string& l : lines) {
                if(l != "ok") std::printf("%s\n", l.c_str());
            }
            std::fflush(stdout);
            usleep(20000);
        }
        return 0;
    }
    if(!central.ask(command, lines)) {
        std::fprintf(stderr, "k37_central: no answer\n");
        return 1;
    }
    for(const std::string& l : lines) {
        if(l == "ok") continue;
        std::printf("%s\n", l.c_str());
    }
    return lines.back() == "ok" ? 0 : 1;
}
