// Fuzz target: the messages on DIR/peer.sock, both ways, through the real
// programs' code. The first byte chooses the side:
// - even: the link's holder (serve_link) on a stand-in device's sockets,
//   serving three programs; the rest is pieces {program, length, bytes},
//   each program's stream beginning with its Hello. The holder takes what
//   they send in any cut and order, and lets them go once they have left.
// - odd: a program (HolderClient) served by a stand-in holder that welcomes
//   it and then sends the rest; the program's calls end once it hangs up.
// Either way the framing is checked on its own: what take_all takes is the
// messages it returns, written out again, and it leaves less than one.
#include "intercom_peer/link_holder.h"

#include "holder_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000;
constexpr int kPrograms = 3;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// Non-blocking, as the holder's own listening socket is.
int listening_at(const std::string& path) {
    unlink(path.c_str());
    const sockaddr_un addr = address_of(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if(fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) abort();
    return fd;
}

int connected_to(const std::string& path) {
    const sockaddr_un addr = address_of(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) abort();
    return fd;
}

int accept_within(int listen_fd, int ms) {
    pollfd p{listen_fd, POLLIN, 0};
    if(poll(&p, 1, ms) != 1) abort();
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void drain(int fd) {
    char buffer[4096];
    while(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

void send_all(int fd, std::string_view bytes) {
    while(!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if(n <= 0) return; // the holder may hang up on a program first
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// A directory of this process's, removed when it exits.
std::string new_dir() {
    static std::vector<std::string> made;
    char name[] = "/tmp/k37_fuzz_holder_XXXXXX";
    if(!mkdtemp(name)) abort();
    if(made.empty()) {
        atexit([] {
            for(const std::string& dir : made) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        });
    }
    made.push_back(name);
    return name;
}

// The holder's run directory, with the device's two sockets.
struct StandIn {
    std::string dir = new_dir();
    int link_listen = listening_at(dir + "/link.sock");
    int pins_listen = listening_at(dir + "/pins.sock");
};

StandIn& stand_in() {
    static StandIn s;
    return s;
}

void check_framing(std::string_view bytes) {
    std::string in(bytes);
    const std::vector<holder::Message> messages = holder::take_all(in);
    std::string again;
    for(const holder::Message& m : messages) holder::append(again, m.type, m.channel, m.payload);
    if(again + in != bytes) abort();
    if(in.size() >= holder::kHeaderSize) {
        const size_t n = static_cast<uint8_t>(in[2]) | static_cast<size_t>(static_cast<uint8_t>(in[3])) << 8;
        if(in.size() >= holder::kHeaderSize + n) abort();
    }
}

// One holder for the whole run, kept by a program of the harness's own
// (the anchor) that never leaves: starting one costs it tens of
// milliseconds. The stand-in device takes what the holder sends it.
class HeldLink {
public:
    HeldLink() { start(); }

    // Each input's programs have left, and the holder has let them go,
    // before the next comes. A holder that went is started again.
    void serve(const uint8_t* data, size_t size) {
        if(done_) {
            stop();
            start();
        }
        std::array<int, kPrograms> programs{};
        std::string hello;
        holder::append(hello, holder::Msg::Hello, holder::kVersion, "fuzz");
        for(int& fd : programs) {
            fd = connected_to(peer_sock_);
            send_all(fd, hello);
        }
        for(size_t at = 0; at + 2 <= size;) {
            const int to = programs[data[at] % kPrograms];
            const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
            send_all(to, std::string_view(reinterpret_cast<const char*>(data + at + 2), n));
            at += 2 + n;
            for(int fd : programs) drain(fd);
            take_device();
        }
        for(int fd : programs) close(fd);
        // The holder reads its programs in turn and lets go of the ones
        // that left after its answers of that turn: three answers to the
        // anchor, each asked after the last came, come after that.
        for(int i = 0; i < 3 && !done_; i++) round_trip();
    }

private:
    void start() {
        StandIn& s = stand_in();
        peer_sock_ = s.dir + "/peer.sock";
        const int listen_fd = listening_at(peer_sock_);
        done_ = false;
        holder_ = std::thread([this, dir = s.dir, listen_fd] {
            serve_link(dir, listen_fd);
            done_ = true;
        });
        link_ = accept_within(s.link_listen, 10000);
        pins_ = accept_within(s.pins_listen, 10000);
        send_all(pins_, "link " + std::to_string(getpid()) + "\n");
        anchor_ = connected_to(peer_sock_);
        std::string hello;
        holder::append(hello, holder::Msg::Hello, holder::kVersion, "anchor");
        send_all(anchor_, hello);
    }

    void stop() {
        close(anchor_);
        while(!done_) take_device(5);
        holder_.join();
        close(link_);
        close(pins_);
    }

    void take_device(int wait_ms = 0) {
        pollfd p[2] = {{link_, POLLIN, 0}, {pins_, POLLIN, 0}};
        if(wait_ms > 0) poll(p, 2, wait_ms);
        drain(link_);
        drain(pins_);
    }

    // The LED channel is granted to anyone at once.
    void round_trip() {
        const uint8_t how = static_cast<uint8_t>(ChannelUse::Send);
        std::string use;
        holder::append(use, holder::Msg::Use, 3, std::span<const uint8_t>(&how, 1));
        send_all(anchor_, use);
        for(;;) {
            pollfd p[3] = {{anchor_, POLLIN, 0}, {link_, POLLIN, 0}, {pins_, POLLIN, 0}};
            if(poll(p, 3, 10000) <= 0) abort(); // the holder does not answer
            take_device();
            char buffer[4096];
            const ssize_t n = recv(anchor_, buffer, sizeof buffer, MSG_DONTWAIT);
            if(n == 0) abort(); // the holder left its anchor
            if(n < 0) continue;
            in_.append(buffer, static_cast<size_t>(n));
            for(const holder::Message& m : holder::take_all(in_)) {
                if(m.type == holder::Msg::Granted && m.channel == 3) return;
            }
        }
    }

    std::string peer_sock_;
    std::thread holder_;
    std::atomic<bool> done_{false};
    int link_ = -1;
    int pins_ = -1;
    int anchor_ = -1;
    std::string in_;
};

void fuzz_holder(const uint8_t* data, size_t size) {
    // Kept to the end of the process, its holder still running then.
    static HeldLink* held = new HeldLink;
    held->serve(data, size);
}

void fuzz_client(const uint8_t* data, size_t size) {
    // A directory of its own: the held link's is in use.
    static const std::string dir = new_dir();
    const std::string peer_sock = dir + "/peer.sock";
    const int listen_fd = listening_at(peer_sock);
    std::thread served([&] {
        const int fd = accept_within(listen_fd, 10000);
        std::string out;
        holder::append(out, holder::Msg::Welcome);
        out.append(reinterpret_cast<const char*>(data), size);
        send_all(fd, out);
        shutdown(fd, SHUT_WR);
        // What the program sends is taken until it hangs up.
        char buffer[4096];
        while(recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        close(fd);
    });
    {
        HolderClient client;
        std::string error;
        if(client.attach(dir, "fuzz", &error)) {
            client.wait_ready(100 * kMs, &error);
            client.use(1, ChannelUse::Own, 100 * kMs, &error);
            while(client.recv(10 * kMs)) {
            }
            client.reset(100 * kMs, &error);
        }
    }
    served.join();
    close(listen_fd);
    unlink(peer_sock.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    check_framing(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if(data[0] % 2 == 0) {
        fuzz_holder(data + 1, size - 1);
    } else {
        fuzz_client(data + 1, size - 1);
    }
    return 0;
}
