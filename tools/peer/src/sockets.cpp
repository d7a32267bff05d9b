#include "intercom_peer/sockets.h"
#include "intercom_peer/wall_budgets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace intercom_peer {

namespace {

int connect_unix(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if(path.size() >= sizeof(addr.sun_path)) {
        if(error) *error = "path too long: " + path;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
        if(error) *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if(error) *error = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

constexpr std::string_view kLinkLine = "link ";
// The device takes the next client as soon as the one before has hung up;
// a client it keeps serving is another program.
constexpr auto kServedWait = budget::kLinkClientTaken.wall();

// "pid N: its command line", as far as it can be read.
std::string process_name(long pid) {
    std::string text = "pid " + std::to_string(pid);
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0) return text;
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    close(fd);
    std::string command;
    for(ssize_t i = 0; i < n; i++) {
        const char c = buffer[i];
        command += c >= 0x21 && c < 0x7F ? c : ' ';
    }
    while(!command.empty() && command.back() == ' ') command.pop_back();
    if(n == static_cast<ssize_t>(sizeof(buffer))) command += "...";
    return command.empty() ? text : text + ": " + command;
}

// Blocks until everything is written: the device's flow control may hold
// us. `idle` runs while we wait.
bool write_all(int fd, const uint8_t* data, size_t size, const std::function<void()>& idle) {
    while(size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if(n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if(n < 0 && (errno == EAGAIN || errno == EINTR)) {
            idle();
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1);
        } else {
            return false; // the device went away
        }
    }
    return true;
}

} // namespace

DeviceSockets::~DeviceSockets() {
    disconnect();
}

bool DeviceSockets::connect(const std::string& run_dir, std::string* error) {
    disconnect();
    link_fd_ = connect_unix(run_dir + "/link.sock", error);
    if(link_fd_ < 0) return false;
    // A UART driver's transmit buffer, not the host's far larger default:
    // the device's flow control then holds our writes as RTS would.
    const int send_buffer = kLinkSendBuffer;
    setsockopt(link_fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    pins_fd_ = connect_unix(run_dir + "/pins.sock", error);
    if(pins_fd_ >= 0 && wait_served(run_dir, error)) return true;
    // The device serves one link client at a time: a half-made connection
    // left open would hold the link from the next attempt.
    disconnect();
    return false;
}

// A link connection the device has not taken waits, unanswered, until the
// one it serves hangs up; whatever we sent meanwhile (a sync request on the
// pins) would be for the program it serves. The pins socket's "link PID"
// lines say whom it serves.
bool DeviceSockets::wait_served(const std::string& run_dir, std::string* error) {
    const long me = getpid();
    long serving = -1; // not said yet
    size_t scanned = 0;
    const auto end = std::chrono::steady_clock::now() + kServedWait;
    for(;;) {
        for(size_t eol; (eol = pins_buffer_.find('\n', scanned)) != std::string::npos; scanned = eol + 1) {
            const std::string line = pins_buffer_.substr(scanned, eol - scanned);
            if(line.rfind(kLinkLine, 0) != 0) continue;
            serving = std::strtol(line.c_str() + kLinkLine.size(), nullptr, 10);
            // Taken once is taken for good: the device drops a client only
            // when it hangs up.
            if(serving == me) return true;
        }
        if(std::chrono::steady_clock::now() > end || !read_pins()) break;
        pollfd p{pins_fd_, POLLIN, 0};
        poll(&p, 1, 20);
    }
    const std::string link = run_dir + "/link.sock";
    if(serving > 0) {
        *error = link + " is held by another program (" + process_name(serving) +
                 "): the device serves one program at a time, and k37_peer leaves it to that one "
                 "(the device needs no reset): end that program first";
    } else if(closed_) {
        *error = "the device closed its pins socket";
    } else if(serving < 0) {
        *error = "the device does not say on its pins socket whom " + link + " serves";
    } else {
        *error = "the device does not take the connection to " + link;
    }
    return false;
}

bool DeviceSockets::read_pins() {
    char buffer[1024];
    for(;;) {
        const ssize_t n = recv(pins_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if(n == 0) closed_ = true;
        if(n <= 0) break;
        pins_buffer_.append(buffer, static_cast<size_t>(n));
    }
    return !closed_;
}

void DeviceSockets::disconnect() {
    // What we wrote stays on the wire after we hang up and would reach the
    // device in the middle of the next peer's synchronisation: let the
    // device take it first (bounded: a stopped device takes nothing).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unsent = 0;
    while(link_fd_ >= 0 && !closed_ && ioctl(link_fd_, SIOCOUTQ, &unsent) == 0 && unsent > 0 &&
          std::chrono::steady_clock::now() < end) {
        inbox_.clear();
        take_input();
        pollfd p{link_fd_, POLLIN, 0};
        poll(&p, 1, 1);
    }
    if(link_fd_ >= 0) close(link_fd_);
    if(pins_fd_ >= 0) close(pins_fd_);
    link_fd_ = pins_fd_ = -1;
    closed_ = false;
    inbox_.clear();
    pins_buffer_.clear();
}

void DeviceSockets::write(std::span<const uint8_t> bytes) {
    if(link_fd_ < 0) return;
    // While the device holds our bytes, its own keep coming: take them, or
    // its transmitter would wait on us as we wait on its receiver.
    if(!write_all(link_fd_, bytes.data(), bytes.size(), [&] { take_input(); })) closed_ = true;
}

void DeviceSockets::take_input() {
    if(!reading_ || inbox_.size() >= kInboxLimit) return;
    uint8_t buffer[4096];
    const ssize_t n = recv(link_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if(n > 0) inbox_.insert(inbox_.end(), buffer, buffer + n);
    else if(n == 0) closed_ = true;
}

size_t DeviceSockets::read(std::span<uint8_t> out) {
    if(link_fd_ < 0 || !reading_) return 0;
    if(!inbox_.empty()) {
        const size_t n = std::min(out.size(), inbox_.size());
        std::copy_n(inbox_.begin(), n, out.begin());
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    const ssize_t n = recv(link_fd_, out.data(), out.size(), MSG_DONTWAIT);
    if(n == 0) closed_ = true;
    return n > 0 ? static_cast<size_t>(n) : 0;
}

uint64_t DeviceSockets::now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void DeviceSockets::wait(uint64_t ns) {
    pollfd p[2] = {{link_fd_, static_cast<short>(reading_ ? POLLIN : 0), 0}, {pins_fd_, POLLIN, 0}};
    const int ms = static_cast<int>(std::min<uint64_t>((ns + 999999) / 1000000, 1000));
    poll(p, 2, ms);
}

void DeviceSockets::write_line(std::string_view line) {
    if(pins_fd_ < 0) return;
    std::string text(line);
    text += '\n';
    if(!write_all(pins_fd_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), [&] { take_input(); })) {
        closed_ = true;
    }
}

std::vector<std::string> DeviceSockets::read_lines() {
    std::vector<std::string> lines;
    if(pins_fd_ < 0) return lines;
    read_pins();
    size_t start = 0;
    for(size_t eol; (eol = pins_buffer_.find('\n', start)) != std::string::npos; start = eol + 1) {
        std::string line = pins_buffer_.substr(start, eol - start);
        if(!line.empty() && line.back() == '\r') line.pop_back();
        // Whom the link serves is this class's business (connect).
        if(line.rfind(kLinkLine, 0) == 0) continue;
        lines.push_back(std::move(line));
    }
    pins_buffer_.erase(0, start);
    return lines;
}

} // namespace intercom_peer
