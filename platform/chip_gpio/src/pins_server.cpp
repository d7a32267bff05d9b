// The pins socket: one client at a time on a Unix stream socket, lines both
// ways. A host thread reads and parses the client's lines, posts the commands
// into the core and writes out the lines the models emit (queued by the sink
// on the core's thread). It never touches model state itself.
#include "chip_gpio.h"

#include <device_env.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace chip_gpio {

namespace {

constexpr size_t kMaxPending = 64 * 1024; // output kept for a slow client
constexpr size_t kMaxInputLine = 1024;

struct Server {
    std::mutex mutex;
    std::string out;       // bytes waiting for the client
    bool connected = false;
    int wake[2] = {-1, -1};
    int listen_fd = -1;
    std::thread thread;
    bool stopping = false;
    std::string path;

    ~Server() { stop(); }

    void queue(const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if(!connected || out.size() + text.size() > kMaxPending) return;
            out += text;
        }
        const char byte = 1;
        if(wake[1] >= 0) (void)!write(wake[1], &byte, 1);
    }

    void stop() {
        if(!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        const char byte = 0;
        (void)!write(wake[1], &byte, 1);
        thread.join();
        set_output_sink(nullptr);
        close(listen_fd);
        close(wake[0]);
        close(wake[1]);
        listen_fd = wake[0] = wake[1] = -1;
        unlink(path.c_str());
        stopping = false;
    }

    void handle_line(const std::string& line) {
        std::string error;
        std::optional<PinsCommand> command = pins_parse(line, &error);
        if(!command) {
            std::lock_guard<std::mutex> lock(mutex);
            out += "error " + error + "\n";
            return;
        }
        sim_inbox_post([c = *command] { pins_apply(c); });
    }

    void serve() {
        int client = -1;
        std::string in;
        for(;;) {
            bool want_write = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if(stopping) break;
                want_write = client >= 0 && !out.empty();
            }
            pollfd fds[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {client, POLLIN, 0}};
            if(want_write) fds[2].events |= POLLOUT;
            if(poll(fds, client >= 0 ? 3 : 2, -1) < 0) {
                if(errno == EINTR) continue;
                break;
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
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        out.clear();
                        connected = true;
                    }
                    // The current outputs, read on the core's thread.
                    sim_inbox_post([this] { queue(state_lines()); });
                }
            }
            if(client < 0) continue;
            bool drop = (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && !(fds[2].revents & POLLIN);
            if(fds[2].revents & POLLIN) {
                char buf[512];
                const ssize_t n = read(client, buf, sizeof buf);
                if(n <= 0) {
                    drop = n == 0 || (errno != EAGAIN && errno != EINTR);
                } else {
                    in.append(buf, static_cast<size_t>(n));
                    size_t nl;
                    while((nl = in.find('\n')) != std::string::npos) {
                        handle_line(in.substr(0, nl));
                        in.erase(0, nl + 1);
                    }
                    if(in.size() > kMaxInputLine) {
                        handle_line(in); // reported as too long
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
                connected = false;
                out.clear();
            }
        }
        if(client >= 0) close(client);
    }
};

Server& server() {
    static Server instance;
    return instance;
}

void start_in_device_mode(void*) {
    if(!device_mode() || server().thread.joinable()) return;
    const std::string path = std::string(device_run_dir()) + "/pins.sock";
    if(!pins_server_start(path)) std::fprintf(stderr, "pins: cannot serve %s\n", path.c_str());
}

struct Registration {
    Registration() { sim_reset_hook_add(start_in_device_mode, nullptr); }
};
const Registration registration;

} // namespace

bool pins_server_start(const std::string& path) {
    Server& s = server();
    if(s.thread.joinable()) return false;
    sockaddr_un addr{};
    if(path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return false;
    if(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 2) != 0) {
        close(fd);
        return false;
    }
    if(pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd);
        return false;
    }
    s.listen_fd = fd;
    s.path = path;
    set_output_sink([](const std::string& line) { server().queue(line + "\n"); });
    s.thread = std::thread([] { server().serve(); });
    return true;
}

void pins_server_stop() {
    server().stop();
}

} // namespace chip_gpio
