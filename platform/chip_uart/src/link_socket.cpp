// Device mode: USART0's far end is a Unix stream socket of raw bytes,
// <run dir>/link.sock. One client at a time. The socket is read only while
// the UART can take more (standing in for our RTS), and the UART transmits
// only as fast as the socket accepts (its CTS).
#include "chip_uart_internal.h"

#include <device_env.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>


namespace chip_uart_internal {

bool device_mode_on() {
    return device_mode();
}

namespace {

constexpr size_t kReadWindow = 16;   // bytes in flight toward the receiver
constexpr size_t kWriteWindow = 256; // bytes waiting for the socket
constexpr size_t kDropLimit = 65536;  // without flow control

struct LinkSocket {
    int listen_fd = -1;
    int wake_fd = -1;
    std::mutex lock;
    std::deque<uint8_t> out; // core -> socket
    std::atomic<bool> connected{false};
    std::atomic<size_t> in_flight{0}; // socket -> core, not yet in the receiver
    std::thread thread;
};

LinkSocket& link() {
    static LinkSocket instance;
    return instance;
}

void wake() {
    const uint64_t one = 1;
    if(write(link().wake_fd, &one, sizeof(one)) < 0) {
    }
}

bool core_ready() {
    LinkSocket& l = link();
    if(!l.connected.load()) return false;
    std::lock_guard<std::mutex> guard(l.lock);
    return l.out.size() < kWriteWindow;
}

// Without flow control the UART sends regardless; bytes nobody can take are
// lost, as on a wire.
void core_deliver(uint8_t byte) {
    LinkSocket& l = link();
    if(!l.connected.load()) return;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        if(l.out.size() >= kDropLimit) return;
        l.out.push_back(byte);
    }
    wake();
}

const LinkPeer kPeer = {core_ready, core_deliver};
std::atomic<bool> g_started{false};

// Moves bytes from the host side into the receiver, and tells the host
// thread when the receiver took them.
void post_input(std::string bytes) {
    sim_inbox_post([bytes = std::move(bytes)] {
        usart0_peer_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
}

void serve_client(int fd) {
    LinkSocket& l = link();
    l.connected = true;
    sim_inbox_post([] { usart0_peer_ready_changed(); });
    while(true) {
        bool want_out;
        {
            std::lock_guard<std::mutex> guard(l.lock);
            want_out = !l.out.empty();
        }
        // The pending count is refreshed on the core; poll it coarsely.
        const bool want_in = l.in_flight.load() < kReadWindow;
        pollfd fds[2] = {
            {fd, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0},
            {l.wake_fd, POLLIN, 0},
        };
        if(poll(fds, 2, want_in ? -1 : 1) < 0 && errno != EINTR) break;
        if(fds[1].revents & POLLIN) {
            uint64_t count;
            if(read(l.wake_fd, &count, sizeof(count)) < 0) {
            }
        }
        if(fds[0].revents & (POLLHUP | POLLERR)) break;
        if(fds[0].revents & POLLIN) {
            char buf[kReadWindow];
            const ssize_t n = read(fd, buf, kReadWindow - l.in_flight.load());
            if(n <= 0) break;
            l.in_flight += static_cast<size_t>(n);
            post_input(std::string(buf, static_cast<size_t>(n)));
        }
        if(fds[0].revents & POLLOUT) {
            uint8_t buf[kWriteWindow];
            size_t n = 0;
            {
                std::lock_guard<std::mutex> guard(l.lock);
                while(n < sizeof(buf) && !l.out.empty()) {
                    buf[n++] = l.out.front();
                    l.out.pop_front();
                }
            }
            if(n > 0) {
                const ssize_t w = send(fd, buf, n, MSG_NOSIGNAL);
                if(w < 0) break;
                if(static_cast<size_t>(w) < n) { // put back what the socket refused
                    std::lock_guard<std::mutex> guard(l.lock);
                    for(size_t i = n; i > static_cast<size_t>(w); i--) l.out.push_front(buf[i - 1]);
                }
                sim_inbox_post([] { usart0_peer_ready_changed(); });
            }
        }
        if(!want_in) {
            sim_inbox_post([] { link().in_flight = usart0_peer_input_pending(); });
        }
    }
    l.connected = false;
    close(fd);
}

void run() {
    LinkSocket& l = link();
    while(true) {
        const int fd = accept(l.listen_fd, nullptr, nullptr);
        if(fd < 0) {
            if(errno == EINTR) continue;
            return;
        }
        serve_client(fd);
    }
}

void start() {
    if(g_started.exchange(true)) return;
    LinkSocket& l = link();
    const std::string path = std::string(device_run_dir()) + "/link.sock";
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if(path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "link socket path too long: %s\n", path.c_str());
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    l.listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    l.wake_fd = eventfd(0, 0);
    if(l.listen_fd < 0 || l.wake_fd < 0 ||
        bind(l.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || listen(l.listen_fd, 1) < 0) {
        std::fprintf(stderr, "link socket %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    l.thread = std::thread(run);
    l.thread.detach();
}

struct Registration {
    Registration() {
        sim_reset_hook_add(
            [](void*) {
                if(device_mode_on()) start();
            },
            nullptr);
    }
};
const Registration registration;

} // namespace

const LinkPeer* link_socket_peer() {
    return g_started.load() ? &kPeer : nullptr;
}

} // namespace chip_uart_internal
