#include "line_server.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool LineServer::start(const std::string& path, LineFn on_line, ConnectFn on_connect) {
    if(thread_.joinable()) return false;
    sockaddr_un addr{};
    if(path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return false;
    if(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 2) != 0 ||
       pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    on_line_ = std::move(on_line);
    on_connect_ = std::move(on_connect);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void LineServer::stop() {
    if(!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
    listen_fd_ = wake_[0] = wake_[1] = -1;
    unlink(path_.c_str());
    stopping_ = false;
}

void LineServer::wake() {
    const char byte = 1;
    if(wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
}

void LineServer::send(uint64_t client, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if(client == 0 || client != client_ || out_.size() + text.size() > max_pending_) return;
        out_ += text;
    }
    wake();
}

void LineServer::send(const std::string& text) {
    uint64_t client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = client_;
    }
    send(client, text);
}

void LineServer::serve() {
    int fd = -1;
    uint64_t client = 0;
    std::string in;
    for(;;) {
        bool want_write = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(stopping_) break;
            want_write = fd >= 0 && !out_.empty();
        }
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
        if(want_write) fds[2].events |= POLLOUT;
        if(poll(fds, fd >= 0 ? 3 : 2, -1) < 0) {
            if(errno == EINTR) continue;
            break;
        }
        if(fds[0].revents & POLLIN) {
            char drain[64];
            (void)!read(wake_[0], drain, sizeof drain);
        }
        if(fds[1].revents & POLLIN) {
            const int accepted = accept(listen_fd_, nullptr, nullptr);
            if(accepted >= 0) {
                if(fd >= 0) close(fd);
                fd = accepted;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                in.clear();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    out_.clear();
                    client = client_ = ++clients_;
                }
                if(on_connect_) on_connect_(client);
            }
        }
        if(fd < 0) continue;
        bool drop = (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && !(fds[2].revents & POLLIN);
        if(fds[2].revents & POLLIN) {
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if(n <= 0) {
                drop = n == 0 || (errno != EAGAIN && errno != EINTR);
            } else {
                in.append(buf, static_cast<size_t>(n));
                for(size_t nl; (nl = in.find('\n')) != std::string::npos; in.erase(0, nl + 1)) {
                    on_line_(client, in.substr(0, nl));
                }
                if(in.size() > max_line_) {
                    on_line_(client, in);
                    in.clear();
                }
            }
        }
        if(!drop) {
            std::lock_guard<std::mutex> lock(mutex_);
            if(!out_.empty()) {
                const ssize_t n = ::send(fd, out_.data(), out_.size(), MSG_NOSIGNAL);
                if(n > 0) out_.erase(0, static_cast<size_t>(n));
                else if(n < 0 && errno != EAGAIN && errno != EINTR) drop = true;
            }
        }
        if(drop) {
            close(fd);
            fd = -1;
            std::lock_guard<std::mutex> lock(mutex_);
            out_.clear();
            client_ = 0;
        }
    }
    if(fd >= 0) close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = 0;
    out_.clear();
}
