// Device mode: USART0's far end is a Unix stream socket of raw bytes,
// <run dir>/link.sock. One client at a time; whom it serves is told on the
// pins socket. See LINK.md for the flow control that stands in for RTS and
// CTS.
//
// Toward the device, a host thread reads the socket into a window of bytes
// in flight (posted to the core, where they wait in the far end's
// transmitter until our RTS lets them onto the wire). Toward the client, the
// core batches the bytes its transmitter finished and hands them to the host
// thread, which sends them; our CTS drops while a few frames' worth of them
// are still unread by the client.
//
// A peer's pauses keep their length for the device, up to a second: when
// the host falls behind, simulated time runs slower than wall time, so bytes
// the client wrote 100 ms of wall time after it last heard from the device
// reach the receiver 100 ms of simulated time after that, never earlier.
// The pause runs from when the host thread sent the client our bytes to
// when the client's came, which it tells by looking every few milliseconds:
// time the device program itself stood still is no pause of the client's.
#include "chip_uart_internal.h"

#include <device_env.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>

namespace chip_uart_internal {

bool device_mode_on() {
    return device_mode();
}

namespace {

constexpr uint64_t kFlushDelayNs = 20000; // batching of transmitted bytes
constexpr size_t kLinkRefillAt = kLinkReadWindow - 1024; // read again below this
// A client's pause keeps its length up to this, the quiet time a peer
// program keeps after a synchronisation: the device settles for 100 ms and
// then drops what came meanwhile, and a busy device's threads may take as
// long again, so that margin must stay whole. A longer silence is a client
// with nothing to say, and its next bytes must not wait seconds for a
// slowed device.
constexpr uint64_t kPauseKeptNs = 1000000000;
// While a pause may still count, the host thread looks at the socket this
// often: bytes it finds later than that came while the device program
// itself stood still, which is no pause of the client's.
constexpr int kLookMs = 5;
constexpr int64_t kLookNs = int64_t{kLookMs} * 1000000;

struct LinkSocket {
    int listen_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    // Toward the client.
    std::mutex out_lock;
    std::vector<uint8_t> out;         // handed over by the core, not yet taken to send
    std::atomic<size_t> queued{0};    // on the core's side or ours, not yet sent
    std::atomic<size_t> unread{0};    // sent, not yet read by the client
    std::atomic<bool> connected{false};
    std::atomic<bool> tx_held{false};  // our transmitter waits for CTS
    std::vector<uint8_t> batch;       // core only: finished bytes not yet handed over
    bool flush_scheduled = false;     // core only

    // Toward the device.
    std::mutex in_lock;               // in_flight's increments and the generation
    std::atomic<size_t> in_flight{0}; // read from the socket, not yet in the receive FIFO
    uint64_t generation = 0;          // bumped by a reset, which drops what was in flight
    std::atomic<bool> in_waiting{false};

    // Core only: when the client last heard from the device (or connected),
    // in simulated and in wall time, and what it wrote since that is not due.
    uint64_t heard_sim_ns = 0;
    int64_t heard_wall_ns = 0;
    // When the client's last bytes came, in both times.
    uint64_t came_sim_ns = 0;
    int64_t came_wall_ns = 0;
    // A job of the far end (a pin it moved) waits behind the bytes it wrote
    // before: `bytes` is then empty.
    struct Pending {
        std::vector<uint8_t> bytes;
        uint64_t due_ns;
        std::function<void()> job;
    };
    std::deque<Pending> pending;
    bool delivery_scheduled = false;

    // Jobs of the far end, queued for the host thread while a client is
    // served: they go to the core behind what it reads of the socket next.
    std::mutex order_lock;
    bool ordering = false;
    std::vector<std::function<void()>> ordered;
};

// The host thread serves the socket until the process is gone, also while
// exit() destroys the statics: its state is never destroyed.
LinkSocket& link() {
    static LinkSocket& instance = *new LinkSocket;
    return instance;
}

void wake() {
    const uint64_t one = 1;
    if(write(link().wake_fd, &one, sizeof(one)) < 0) {
    }
}

int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void heard_now() {
    LinkSocket& l = link();
    l.heard_sim_ns = sim_time_ns();
    l.heard_wall_ns = wall_ns();
}

bool core_ready() {
    LinkSocket& l = link();
    // Nobody at the far end: the bytes go out onto a wire nobody listens to,
    // so a transmitter waiting for its FIFO to empty is not held for good.
    if(!l.connected.load(std::memory_order_relaxed)) return true;
    if(l.queued.load(std::memory_order_relaxed) + l.unread.load(std::memory_order_relaxed) < kLinkUnreadLimit) {
        return true;
    }
    // The host thread tells the transmitter when the client caught up.
    if(!l.tx_held.exchange(true)) wake();
    return false;
}

void flush(void*) {
    LinkSocket& l = link();
    l.flush_scheduled = false;
    if(l.batch.empty()) return;
    bool handed = false;
    {
        std::lock_guard<std::mutex> guard(l.out_lock);
        handed = l.connected.load();
        if(handed) l.out.insert(l.out.end(), l.batch.begin(), l.batch.end());
    }
    if(handed) heard_now();
    if(!handed) l.queued.fetch_sub(l.batch.size());
    l.batch.clear();
    if(handed) wake();
}

// A byte is on the wire. Without a client (or without flow control, when
// the client lags) it reaches nobody, as on a wire.
void core_deliver(uint8_t byte) {
    LinkSocket& l = link();
    if(!l.connected.load(std::memory_order_relaxed)) return;
    if(l.queued.load(std::memory_order_relaxed) + l.unread.load(std::memory_order_relaxed) >= kLinkDropLimit) return;
    l.queued.fetch_add(1, std::memory_order_relaxed);
    l.batch.push_back(byte);
    if(l.batch.size() >= kLinkUnreadLimit / 4) {
        flush(nullptr);
    } else if(!l.flush_scheduled) {
        l.flush_scheduled = true;
        sim_event_after(kFlushDelayNs, flush, nullptr);
    }
}

// Bytes left the far end's transmitter for our receive FIFO.
void core_taken(size_t count) {
    LinkSocket& l = link();
    const size_t before = l.in_flight.fetch_sub(count, std::memory_order_relaxed);
    if(before - count <= kLinkRefillAt && l.in_waiting.exchange(false)) wake();
}

const LinkPeer kPeer = {core_ready, core_deliver, core_taken};
std::atomic<bool> g_started{false};

// What the client has not read yet. The socket counts its queue in buffer
// sizes, not bytes, so each send is remembered with the size it takes there;
// the client frees them in order.
class Unread {
public:
    // Size the socket charges for a send of `n` bytes (n <= kMaxSend).
    size_t charge(size_t n) {
        if(charges_.empty()) charges_.assign(kMaxSend + 1, 0);
        if(charges_[n] == 0) charges_[n] = measure(n);
        return charges_[n];
    }
    void sent(size_t n, size_t charged) {
        sends_.push_back({n, charged});
        charged_ += charged;
        bytes_ += n;
    }
    // Bytes still unread, given the socket's queue size now.
    size_t update(int fd) {
        int queued = 0;
        if(ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) {
            clear();
            return 0;
        }
        while(!sends_.empty() && charged_ - sends_.front().charged >= static_cast<size_t>(queued)) {
            charged_ -= sends_.front().charged;
            bytes_ -= sends_.front().bytes;
            sends_.pop_front();
        }
        return bytes_;
    }
    void clear() {
        sends_.clear();
        charged_ = bytes_ = 0;
    }

    static constexpr size_t kMaxSend = 4096;

private:
    static size_t measure(size_t n) {
        int pair[2];
        if(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return n;
        std::vector<uint8_t> bytes(n);
        int queued = 0;
        if(send(pair[0], bytes.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n) ||
            ioctl(pair[0], SIOCOUTQ, &queued) != 0 || queued < static_cast<int>(n)) {
            queued = static_cast<int>(n);
        }
        close(pair[0]);
        close(pair[1]);
        return static_cast<size_t>(queued);
    }

    struct Send {
        size_t bytes;
        size_t charged;
    };
    std::deque<Send> sends_;
    std::vector<size_t> charges_;
    size_t charged_ = 0;
    size_t bytes_ = 0;
};

void deliver_due(void*) {
    LinkSocket& l = link();
    l.delivery_scheduled = false;
    const uint64_t now = sim_time_ns();
    while(!l.pending.empty() && l.pending.front().due_ns <= now) {
        LinkSocket::Pending next = std::move(l.pending.front());
        l.pending.pop_front();
        if(next.job) {
            next.job();
        } else {
            usart0_peer_input(next.bytes.data(), next.bytes.size());
        }
    }
    if(!l.pending.empty()) {
        l.delivery_scheduled = true;
        sim_event_at(l.pending.front().due_ns, deliver_due, nullptr);
    }
}

// Moves bytes from the socket toward the receiver, unless a reset came
// between the read and the core taking them. `came_wall_ns` is when they
// came into the socket, as near as the host thread saw; `sent_wall_ns` when
// it last sent the client anything (the core's hand-over may be earlier);
// `waited_for_us` when they were in the socket while our window was full:
// the client was held then, not pausing. A pause counts from the later of
// when the client last heard from the device and when its last bytes came.
void post_input(std::vector<uint8_t> bytes, uint64_t generation, int64_t came_wall_ns, int64_t sent_wall_ns,
    bool waited_for_us) {
    sim_inbox_post([bytes = std::move(bytes), generation, came_wall_ns, sent_wall_ns, waited_for_us]() mutable {
        LinkSocket& l = link();
        {
            std::lock_guard<std::mutex> guard(l.in_lock);
            if(generation != l.generation) return;
        }
        uint64_t due = sim_time_ns();
        if(!waited_for_us) {
            uint64_t since_sim = l.heard_sim_ns;
            int64_t since_wall = std::max(l.heard_wall_ns, sent_wall_ns);
            if(l.came_wall_ns > since_wall) {
                since_sim = l.came_sim_ns;
                since_wall = l.came_wall_ns;
            }
            const uint64_t paused = static_cast<uint64_t>(std::max<int64_t>(0, came_wall_ns - since_wall));
            due = since_sim + std::min(paused, kPauseKeptNs);
        }
        // Bytes keep their order on the wire.
        if(!l.pending.empty()) due = std::max(due, l.pending.back().due_ns);
        l.came_sim_ns = std::max(due, sim_time_ns());
        l.came_wall_ns = came_wall_ns;
        if(l.pending.empty() && due <= sim_time_ns()) {
            usart0_peer_input(bytes.data(), bytes.size());
            return;
        }
        l.pending.push_back({std::move(bytes), due, nullptr});
        if(!l.delivery_scheduled) {
            l.delivery_scheduled = true;
            sim_event_at(l.pending.front().due_ns, deliver_due, nullptr);
        }
    });
}

// On the core: a job of the far end runs once the bytes it wrote before are
// on the wire.
void after_input(std::function<void()> job) {
    LinkSocket& l = link();
    if(l.pending.empty()) {
        job();
        return;
    }
    l.pending.push_back({{}, l.pending.back().due_ns, std::move(job)});
}

void post_after_input(std::function<void()> job) {
    sim_inbox_post([job = std::move(job)]() mutable { after_input(std::move(job)); });
}

// Any host thread. Without a client nothing is on its way in.
void order_far_end(std::function<void()> job) {
    LinkSocket& l = link();
    {
        std::lock_guard<std::mutex> guard(l.order_lock);
        if(l.ordering) {
            l.ordered.push_back(std::move(job));
            job = nullptr;
        }
    }
    if(job) {
        post_after_input(std::move(job));
    } else {
        wake();
    }
}

void post_ordered(std::vector<std::function<void()>>& jobs) {
    for(std::function<void()>& job : jobs) post_after_input(std::move(job));
    jobs.clear();
}

void sleep_ns(long ns) {
    const timespec t = {0, ns};
    nanosleep(&t, nullptr);
}

void serve_client(int fd) {
    LinkSocket& l = link();
    Unread unread;
    std::vector<uint8_t> sending;
    size_t sending_at = 0;
    l.unread = 0;
    l.connected = true;
    {
        std::lock_guard<std::mutex> guard(l.order_lock);
        l.ordering = true;
    }
    // Jobs taken before a poll, posted once what the poll found was read.
    std::vector<std::function<void()>> ordered;
    sim_inbox_post([] {
        heard_now();
        usart0_peer_ready_changed();
    });
    bool reading = true;
    unsigned held_polls = 0;
    bool backlog = false;         // the last read left bytes in the socket
    bool window_was_full = false; // since the last read
    // When the client last heard from us, when its last bytes came, and when
    // the socket was last seen with nothing to read.
    int64_t sent_at = wall_ns();
    int64_t came_at = sent_at;
    int64_t empty_at = sent_at;
    while(reading) {
        // Toward the client: take what the core handed over.
        if(sending_at == sending.size()) {
            sending.clear();
            sending_at = 0;
            std::lock_guard<std::mutex> guard(l.out_lock);
            sending.swap(l.out);
        }
        bool refused = false;
        while(sending_at < sending.size()) {
            const size_t n = std::min(sending.size() - sending_at, Unread::kMaxSend);
            const size_t charged = unread.charge(n);
            const ssize_t w = send(fd, sending.data() + sending_at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if(w < 0) {
                refused = errno == EAGAIN || errno == EINTR;
                if(!refused) reading = false;
                break;
            }
            const size_t done = static_cast<size_t>(w);
            if(done > 0) sent_at = wall_ns();
            unread.sent(done, done == n ? charged : unread.charge(done));
            sending_at += done;
            l.unread = unread.update(fd);
            l.queued.fetch_sub(done);
        }
        if(!reading) break;
        l.unread = unread.update(fd);
        bool held = l.tx_held.load();
        if(held && l.queued.load() + l.unread.load() < kLinkUnreadLimit) {
            l.tx_held = false;
            held = false;
            sim_inbox_post([] { usart0_peer_ready_changed(); });
        }

        // Toward the device: read while the window has room. Only this
        // thread adds to in_flight, so the room cannot shrink meanwhile.
        // Reads wait until a frame's worth of the window is free, so they
        // come in pieces worth a system call, while what is left of it
        // covers a busy host's delay in reading again.
        size_t room = 0;
        {
            const size_t in_flight = l.in_flight.load();
            if(in_flight <= kLinkRefillAt) {
                room = kLinkReadWindow - in_flight;
            } else {
                l.in_waiting = true;
                if(l.in_flight.load() <= kLinkRefillAt) {
                    l.in_waiting = false;
                    continue;
                }
                window_was_full = true;
            }
        }
        {
            std::lock_guard<std::mutex> guard(l.order_lock);
            ordered.swap(l.ordered);
        }
        const short events = static_cast<short>((room > 0 ? POLLIN : 0) | (refused ? POLLOUT : 0));
        // With no room the client's hang-up waits too: it is polled for
        // again once its earlier bytes moved on.
        pollfd fds[2] = {
            {events ? fd : -1, events, 0},
            {l.wake_fd, POLLIN, 0},
        };
        // The client's reading is seen only by asking: while it holds our
        // CTS, look again soon (sooner at first, when it is likely busy).
        int timeout_ms = -1;
        if(held) {
            held_polls++;
            timeout_ms = held_polls < 5000 ? 0 : 2;
        } else {
            held_polls = 0;
        }
        // While the client's pause may still count (or it has yet to hear
        // what waits for it), look often enough to tell when its bytes came.
        const bool pause_counts = sending_at < sending.size() ||
                                  wall_ns() - std::max(sent_at, came_at) < static_cast<int64_t>(kPauseKeptNs);
        if(timeout_ms < 0 && room > 0 && pause_counts) timeout_ms = kLookMs;
        // Queued jobs only ask what is readable now.
        const bool jobs = !ordered.empty();
        if(jobs) timeout_ms = 0;
        int ready = 0;
        if(timeout_ms == 0) {
            ready = poll(fds, 2, 0);
            if(ready == 0) {
                if(room > 0) empty_at = wall_ns();
                post_ordered(ordered);
                if(!jobs) sleep_ns(200000);
                continue;
            }
        } else {
            ready = poll(fds, 2, timeout_ms);
            if(ready < 0 && errno != EINTR) break;
        }
        // Nothing readable at this look; an interrupted one says nothing, as
        // bytes may have come while this thread stood still.
        if(ready >= 0 && room > 0 && !(fds[0].revents & (POLLIN | POLLHUP))) empty_at = wall_ns();
        if(fds[1].revents & POLLIN) {
            uint64_t count;
            if(read(l.wake_fd, &count, sizeof(count)) < 0) {
            }
        }
        if(fds[0].revents & (POLLERR | POLLNVAL)) break;
        // A hang-up is acted on once everything the client wrote is read.
        if(room > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            std::vector<uint8_t> buf(room);
            const ssize_t n = read(fd, buf.data(), room);
            if(n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if(n > 0) {
                buf.resize(static_cast<size_t>(n));
                uint64_t generation;
                {
                    std::lock_guard<std::mutex> guard(l.in_lock);
                    l.in_flight += static_cast<size_t>(n);
                    generation = l.generation;
                }
                // Found much later than the look before, they came while
                // this thread stood still, soon after that look. Bytes that
                // waited for us come as we take them.
                const bool waited = backlog || window_was_full;
                const int64_t now = wall_ns();
                came_at = waited ? now : std::min(now, empty_at + kLookNs);
                post_input(std::move(buf), generation, came_at, sent_at, waited);
                int left = 0;
                backlog = ioctl(fd, FIONREAD, &left) == 0 && left > 0;
                if(!backlog) empty_at = wall_ns();
                window_was_full = false;
            }
        }
        post_ordered(ordered);
    }
    {
        std::lock_guard<std::mutex> guard(l.order_lock);
        l.ordering = false;
        for(std::function<void()>& job : l.ordered) ordered.push_back(std::move(job));
        l.ordered.clear();
    }
    post_ordered(ordered);
    {
        std::lock_guard<std::mutex> guard(l.out_lock);
        l.connected = false;
        l.queued.fetch_sub(l.out.size() + (sending.size() - sending_at));
        l.out.clear();
    }
    l.unread = 0;
    // A transmitter the client held goes on to nobody now, not only once
    // the next client comes.
    if(l.tx_held.exchange(false)) sim_inbox_post([] { usart0_peer_ready_changed(); });
    close(fd);
}

void run() {
    LinkSocket& l = link();
    while(true) {
        const int fd = accept4(l.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) {
            if(errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "link socket: accept: %s\n", std::strerror(errno));
            return;
        }
        // Who is served goes out on the pins socket: a client waiting
        // behind another learns it is not served.
        ucred cred{};
        socklen_t size = sizeof(cred);
        device_set_link_client(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 ? cred.pid : -1);
        serve_client(fd);
        device_set_link_client(0);
    }
}

void start() {
    if(g_started.load()) return;
    LinkSocket& l = link();
    const std::string path = std::string(device_run_dir()) + "/" + kLinkSocket;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if(path.size() >= sizeof(addr.sun_path)) device_fail("link socket path too long: %s", path.c_str());
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    l.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    l.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if(l.listen_fd < 0 || l.wake_fd < 0 ||
        bind(l.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || listen(l.listen_fd, 4) < 0) {
        device_fail("cannot serve the link socket %s: %s", path.c_str(), std::strerror(errno));
    }
    g_started = true;
    device_set_far_end_order(order_far_end);
    l.thread = std::thread(run);
    l.thread.detach();
}

struct Registration {
    Registration() {
        sim_reset_hook_add(
            [](void*) {
                LinkSocket& l = link();
                {
                    // What was on its way into the old core is gone with it.
                    std::lock_guard<std::mutex> guard(l.in_lock);
                    l.generation++;
                    l.in_flight = 0;
                }
                if(l.in_waiting.exchange(false)) wake();
                l.queued.fetch_sub(l.batch.size());
                l.batch.clear();
                l.flush_scheduled = false;
                // The far end's pins are not the link's: they still move.
                for(LinkSocket::Pending& p : l.pending) {
                    if(p.job) sim_inbox_post(std::move(p.job));
                }
                l.pending.clear();
                l.delivery_scheduled = false;
                l.heard_sim_ns = 0;
                l.heard_wall_ns = wall_ns();
                l.came_sim_ns = 0;
                l.came_wall_ns = 0;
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
