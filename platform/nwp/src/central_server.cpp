// The central socket of the device program (CENTRAL.md): one client at a
// time on DIR/central.sock, one command a line, each answered by lines that
// end with "ok" or "error ...". A host thread reads the lines; every command
// runs on the core (inbox job), which queues its answer.
#include "nwp_sim_ble.h"

#include "device_env.h"
#include "sim_reset.h"
#include "sim_time.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxPending = 256 * 1024;

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char t[3];
    for(uint8_t b : bytes) {
        std::snprintf(t, sizeof t, "%02x", b);
        out += t;
    }
    return out;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
    if(text.size() % 2) return false;
    out.clear();
    for(size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if(std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(text[i]) ||
           !std::isxdigit(text[i + 1]))
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool parse_handle(const std::string& text, uint16_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if(text.empty() || *end || v == 0 || v > 0xFFFF) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

std::string address_text(const nwp_sim_ble::Address& a) {
    char t[18];
    std::snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return t;
}

// One command, on the core; returns its answer lines.
std::string run_command(const std::string& line) {
    using namespace nwp_sim_ble;
    std::istringstream in(line);
    std::string verb, a1, a2;
    in >> verb >> a1 >> a2;
    std::ostringstream out;
    uint16_t handle = 0;
    std::vector<uint8_t> value;
    if(verb == "scan") {
        const auto result = central_scan();
        if(!result) return "error not advertising\n";
        out << "adv " << address_text(result->address) << " " << hex(result->data) << "\nok\n";
    } else if(verb == "connect") {
        CentralConfig config;
        config.enhanced = a1 == "enhanced";
        if(!central_connect(config)) return "error not advertising\n";
        out << "ok\n";
    } else if(verb == "disconnect") {
        if(!central_disconnect()) return "error not connected\n";
        out << "ok\n";
    } else if(verb == "link") {
        const Link l = central_link();
        if(!central_connected()) return "error not connected\n";
        out << "link mtu " << l.mtu << " interval " << l.interval << " latency " << l.latency << " timeout "
            << l.timeout << " octets " << l.tx_octets << " phy " << unsigned(l.tx_phy) << "\nok\n";
    } else if(verb == "discover") {
        if(!central_connected()) return "error not connected\n";
        for(const Service& s : central_discover()) {
            out << "service " << s.start << " " << s.end << " " << s.uuid << "\n";
            for(const Characteristic& c : s.characteristics) {
                char props[5];
                std::snprintf(props, sizeof props, "0x%02x", c.properties);
                out << "char " << c.declaration << " " << c.value << " " << c.cccd << " " << props << " " << c.uuid
                    << "\n";
            }
        }
        out << "ok\n";
    } else if(verb == "read") {
        if(!parse_handle(a1, handle)) return "error bad handle\n";
        const auto v = central_read(handle);
        if(!v) return "error cannot read\n";
        out << "value " << hex(*v) << "\nok\n";
    } else if(verb == "write") {
        if(!parse_handle(a1, handle) || !parse_hex(a2, value)) return "error usage: write HANDLE HEX\n";
        if(!central_write(handle, value)) return "error cannot write\n";
        out << "ok\n";
    } else if(verb == "subscribe") {
        if(!parse_handle(a1, handle)) return "error bad handle\n";
        if(!central_subscribe(handle)) return "error cannot subscribe\n";
        out << "ok\n";
    } else if(verb == "notifications") {
        // Those received since the last ask.
        for(const Notification& n : central_notifications()) {
            out << "notify " << n.handle << " " << hex(n.value) << "\n";
        }
        central_clear_notifications();
        out << "ok\n";
    } else {
        return "error unknown command\n";
    }
    return out.str();
}

struct Server {
    std::mutex mutex;
    std::string out;
    uint64_t client_epoch = 0; // answers for an earlier client are dropped
    int wake[2] = {-1, -1};
    int listen_fd = -1;
    std::thread thread;
    std::string path;

    void queue(uint64_t epoch, const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if(epoch != client_epoch || out.size() + text.size() > kMaxPending) return;
            out += text;
        }
        const char byte = 1;
        (void)!write(wake[1], &byte, 1);
    }

    void handle_line(uint64_t epoch, std::string line) {
        if(!line.empty() && line.back() == '\r') line.pop_back();
        if(line.size() > kMaxLine) {
            queue(epoch, "error line too long\n");
            return;
        }
        sim_inbox_post([this, epoch, line] { queue(epoch, run_command(line)); });
    }

    void serve() {
        int client = -1;
        std::string in;
        uint64_t epoch = 0;
        for(;;) {
            bool want_write = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                want_write = client >= 0 && !out.empty();
            }
            pollfd fds[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {client, POLLIN, 0}};
            if(want_write) fds[2].events |= POLLOUT;
            if(poll(fds, client >= 0 ? 3 : 2, -1) < 0) {
                if(errno == EINTR) continue;
                return;
            }
            if(fds[0].revents & POLLIN) {
                char drain[64];
                (void)!read(wake[0], drain, sizeof drain);
            }
            if(fds[1].revents & POLLIN) {
                const int fd = accept(listen_fd, nullptr, nullptr);
                if(fd >= 0) {
                    if(client >= 0) close(client);
                    client = fd;
                    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
                    in.clear();
                    std::lock_guard<std::mutex> lock(mutex);
                    out.clear();
                    epoch = ++client_epoch;
                }
            }
            if(client < 0) continue;
            bool drop = (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[2].revents & POLLIN);
            if(fds[2].revents & POLLIN) {
                char buf[512];
                const ssize_t n = read(client, buf, sizeof buf);
                if(n <= 0) {
                    drop = n == 0 || (errno != EAGAIN && errno != EINTR);
                } else {
                    in.append(buf, static_cast<size_t>(n));
                    for(size_t nl; (nl = in.find('\n')) != std::string::npos; in.erase(0, nl + 1)) {
                        handle_line(epoch, in.substr(0, nl));
                    }
                    if(in.size() > kMaxLine) {
                        handle_line(epoch, in);
                        in.clear();
                    }
                }
            }
            if(!drop) {
                std::lock_guard<std::mutex> lock(mutex);
                if(!out.empty()) {
                    const ssize_t n = send(client, out.data(), out.size(), MSG_NOSIGNAL);
                    if(n > 0) out.erase(0, static_cast<size_t>(n));
                    else if(n < 0 && errno != EAGAIN && errno != EINTR) drop = true;
                }
            }
            if(drop) {
                close(client);
                client = -1;
                std::lock_guard<std::mutex> lock(mutex);
                out.clear();
                ++client_epoch;
            }
        }
    }

    bool start(const std::string& socket_path) {
        sockaddr_un addr{};
        if(socket_path.size() >= sizeof addr.sun_path) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
        unlink(socket_path.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(fd < 0) return false;
        if(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 2) != 0 ||
           pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(fd);
            return false;
        }
        listen_fd = fd;
        path = socket_path;
        thread = std::thread([this] { serve(); });
        // Lives as long as the device process.
        thread.detach();
        return true;
    }
};

void start_in_device_mode(void*) {
    static Server* server = nullptr;
    if(!device_mode() || server) return;
    server = new Server;
    const std::string path = std::string(device_run_dir()) + "/central.sock";
    if(!server->start(path)) std::fprintf(stderr, "central: cannot serve %s\n", path.c_str());
}

struct Registration {
    Registration() { sim_reset_hook_add(start_in_device_mode, nullptr); }
} registration;

} // namespace
