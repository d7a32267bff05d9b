#include "intercom_peer/sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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

// Blocks until everything is written: the device's flow control may hold us.
void write_all(int fd, const uint8_t* data, size_t size) {
    while(size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if(n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if(n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return; // the device went away
        }
    }
}

} // namespace

DeviceSockets::~DeviceSockets() {
    if(link_fd_ >= 0) close(link_fd_);
    if(pins_fd_ >= 0) close(pins_fd_);
}

bool DeviceSockets::connect(const std::string& run_dir, std::string* error) {
    link_fd_ = connect_unix(run_dir + "/link.sock", error);
    if(link_fd_ < 0) return false;
    pins_fd_ = connect_unix(run_dir + "/pins.sock", error);
    return pins_fd_ >= 0;
}

void DeviceSockets::write(std::span<const uint8_t> bytes) {
    if(link_fd_ >= 0) write_all(link_fd_, bytes.data(), bytes.size());
}

size_t DeviceSockets::read(std::span<uint8_t> out) {
    if(link_fd_ < 0 || !reading_) return 0;
    const ssize_t n = recv(link_fd_, out.data(), out.size(), 0);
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
    write_all(pins_fd_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::vector<std::string> DeviceSockets::read_lines() {
    std::vector<std::string> lines;
    if(pins_fd_ < 0) return lines;
    char buffer[1024];
    for(;;) {
        const ssize_t n = recv(pins_fd_, buffer, sizeof(buffer), 0);
        if(n <= 0) break;
        pins_buffer_.append(buffer, static_cast<size_t>(n));
    }
    size_t start = 0;
    for(size_t eol; (eol = pins_buffer_.find('\n', start)) != std::string::npos; start = eol + 1) {
        std::string line = pins_buffer_.substr(start, eol - start);
        if(!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    pins_buffer_.erase(0, start);
    return lines;
}

} // namespace intercom_peer
