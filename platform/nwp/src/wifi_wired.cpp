// The wired side of the station's L2 segment in the device program: none, a
// Unix stream socket (a u16 LE length before each frame, both ways; one
// client at a time) or a TAP interface the device creates.
#include "nwp_sim_wifi.h"

#include <device_env.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxFrame = 1518;

struct Wired {
    int listen_fd = -1;
    int client_fd = -1; // socket mode
    int tap_fd = -1;
    std::mutex lock;    // client_fd, pending and writes
    // Socket mode: what the client's socket has not taken yet of the last
    // frame (a frame is never cut short, the stream would lose its lengths).
    std::vector<uint8_t> pending;
    std::atomic<bool> stop{false};
    // Wakes the reader, which otherwise sleeps until its socket moves: to
    // stop, or to hand the client a frame's rest.
    int wake_fd = -1;
    std::thread reader;
};

Wired& wired() {
    static Wired w;
    return w;
}

// Sends what the client's socket takes now, never waiting: the sink runs
// on the simulated core. False when the client is gone. Under the lock.
bool send_pending(Wired& w) {
    while(!w.pending.empty()) {
        const ssize_t n = ::send(w.client_fd, w.pending.data(), w.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if(n < 0 && errno == EINTR) continue;
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if(n <= 0) return false;
        w.pending.erase(w.pending.begin(), w.pending.begin() + n);
    }
    return true;
}

void wake_reader(Wired& w) {
    const uint64_t one = 1;
    (void)!::write(w.wake_fd, &one, sizeof(one));
}

// Waits until `fd` has `events` or the reader is woken (false: stopping).
bool wait_for(Wired& w, pollfd& p) {
    for(;;) {
        pollfd fds[2] = {p, {w.wake_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if(w.stop) return false;
        if(r < 0) {
            if(errno == EINTR) continue;
            return false;
        }
        if(fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!::read(w.wake_fd, &count, sizeof(count));
        }
        p.revents = fds[0].revents;
        return !(p.revents & POLLNVAL);
    }
}

// The reader, asleep on the socket, sees it end and closes it.
void drop_client(Wired& w) {
    ::shutdown(w.client_fd, SHUT_RDWR);
    w.client_fd = -1;
    w.pending.clear();
}

void socket_sink(std::span<const uint8_t> frame) {
    Wired& w = wired();
    std::lock_guard<std::mutex> guard(w.lock);
    if(w.client_fd < 0) return;
    if(!send_pending(w)) return drop_client(w);
    // A client that does not read loses frames, as a full TAP queue does.
    if(!w.pending.empty()) return;
    w.pending = {static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8)};
    w.pending.insert(w.pending.end(), frame.begin(), frame.end());
    if(!send_pending(w)) return drop_client(w);
    if(!w.pending.empty()) wake_reader(w); // it waits for room from now on
}

// Also hands the client the rest of a frame its socket could not take.
bool read_exact(int fd, uint8_t* out, size_t size) {
    Wired& w = wired();
    while(size > 0) {
        short events = POLLIN;
        {
            std::lock_guard<std::mutex> guard(w.lock);
            if(!w.pending.empty()) events |= POLLOUT;
        }
        struct pollfd p {fd, events, 0};
        if(!wait_for(w, p)) return false;
        if(p.revents & POLLOUT) {
            std::lock_guard<std::mutex> guard(w.lock);
            if(w.client_fd == fd && !send_pending(w)) return false;
        }
        if(!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fd, out, size, 0);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void socket_reader() {
    Wired& w = wired();
    while(!w.stop) {
        struct pollfd p {w.listen_fd, POLLIN, 0};
        if(!wait_for(w, p) || !(p.revents & POLLIN)) continue;
        const int fd = ::accept4(w.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) continue;
        {
            std::lock_guard<std::mutex> guard(w.lock);
            w.client_fd = fd;
            w.pending.clear();
        }
        std::vector<uint8_t> frame;
        for(;;) {
            uint8_t header[2];
            if(!read_exact(fd, header, 2)) break;
            const size_t length = static_cast<size_t>(header[0] | header[1] << 8);
            if(length == 0 || length > kMaxFrame) break;
            frame.resize(length);
            if(!read_exact(fd, frame.data(), length)) break;
            nwp_sim_wifi::inject_frame(frame);
        }
        std::lock_guard<std::mutex> guard(w.lock);
        if(w.client_fd == fd) {
            w.client_fd = -1;
            w.pending.clear();
        }
        ::close(fd);
    }
}

void tap_sink(std::span<const uint8_t> frame) {
    // A full TAP queue loses the frame, as a busy wire would.
    (void)!::write(wired().tap_fd, frame.data(), frame.size());
}

void tap_reader() {
    Wired& w = wired();
    uint8_t frame[2048];
    while(!w.stop) {
        struct pollfd p {w.tap_fd, POLLIN, 0};
        if(!wait_for(w, p) || !(p.revents & POLLIN)) continue;
        const ssize_t n = ::read(w.tap_fd, frame, sizeof(frame));
        if(n <= 0 || static_cast<size_t>(n) > kMaxFrame) continue;
        nwp_sim_wifi::inject_frame(std::span<const uint8_t>(frame, static_cast<size_t>(n)));
    }
}

bool make_wake(Wired& w, std::string* error) {
    if(w.wake_fd < 0) w.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if(w.wake_fd >= 0) return true;
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
}

bool start_socket(const char* run_dir, std::string* error) {
    const std::string path = std::string(run_dir ? run_dir : ".") + "/" + kWifiWiredSocket;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if(path.size() >= sizeof(addr.sun_path)) {
        *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if(fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
        *error = path + ": " + std::strerror(errno);
        if(fd >= 0) ::close(fd);
        return false;
    }
    Wired& w = wired();
    if(!make_wake(w, error)) {
        ::close(fd);
        return false;
    }
    w.listen_fd = fd;
    nwp_sim_wifi::set_sent_sink(socket_sink);
    w.reader = std::thread(socket_reader);
    return true;
}

bool start_tap(const std::string& name, std::string* error) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if(fd < 0) {
        *error = std::string("/dev/net/tun: ") + std::strerror(errno);
        return false;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if(name.empty() || name.size() >= IFNAMSIZ || ::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        *error = "TAP " + name + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    Wired& w = wired();
    if(!make_wake(w, error)) {
        ::close(fd);
        return false;
    }
    w.tap_fd = fd;
    nwp_sim_wifi::set_sent_sink(tap_sink);
    w.reader = std::thread(tap_reader);
    return true;
}

} // namespace

namespace nwp_sim_wifi {

bool start_wired(std::string_view mode, const char* run_dir, std::string* error) {
    std::string ignored;
    if(!error) error = &ignored;
    if(mode == "none") {
        // Frames the station sends leave into nothing.
        set_sent_sink([](std::span<const uint8_t>) {});
        return true;
    }
    if(mode == "socket") return start_socket(run_dir, error);
    if(mode.rfind("tap:", 0) == 0) return start_tap(std::string(mode.substr(4)), error);
    *error = "unknown wired side: " + std::string(mode);
    return false;
}

void stop_wired() {
    Wired& w = wired();
    w.stop = true;
    if(w.wake_fd >= 0) wake_reader(w);
    if(w.reader.joinable()) w.reader.join();
    set_sent_sink(nullptr);
    std::lock_guard<std::mutex> guard(w.lock);
    for(int* fd : {&w.client_fd, &w.listen_fd, &w.tap_fd}) {
        if(*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    w.stop = false;
}

} // namespace nwp_sim_wifi
