/*
 * Implements LineServer with one host thread. start binds and listens on the Unix socket path,
 * then spawns serve. Each pass of serve polls a self-pipe, the listener and every live client,
 * reads their bytes into lines, flushes queued output, accepts a newcomer, and closes clients
 * marked gone. Other threads touch a client's output only under mutex_, then write a byte to the
 * wake pipe so that poll rebuilds its set with POLLOUT. stop sets stopping_, wakes and joins the
 * thread, and only then closes descriptors and unlinks the path.
 */
#include "line_server.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool LineServer::start(const std::string& path, LineFn on_line, ConnectFn on_connect) {
    // A second start is refused while the thread runs, so stop must come first.
    if(thread_.joinable()) return false;
    sockaddr_un addr{};
    // sun_path needs room for the terminating NUL, so a path exactly its size is refused too.
    if(path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file left at the path would make bind fail, so it is removed first.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return false;
    if(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
       pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // errno is kept across close so the caller sees why bind, listen or pipe2 failed.
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    on_line_ = std::move(on_line);
    on_connect_ = std::move(on_connect);
    // Every field is set before the thread exists, so serve reads them without the lock.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void LineServer::stop() {
    if(!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // poll waits with no timeout, so without this byte the join could wait forever.
    wake();
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
    // Setting -1 turns a later wake() into a no-op.
    listen_fd_ = wake_[0] = wake_[1] = -1;
    unlink(path_.c_str());
    // Cleared so that the same server can be started again.
    stopping_ = false;
}

void LineServer::wake() {
    const char byte = 1;
    // The pipe is nonblocking. When it is full the write fails, which does no harm because unread
    // bytes already wake poll.
    if(wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
}

void LineServer::append(Client& c, const std::string& text) {
    // The text is dropped whole, never cut. With a 64 KiB limit and 60 KiB queued, a 5 KiB text is
    // dropped.
    if(c.gone || c.out.size() + text.size() > max_pending_) return;
    c.out += text;
}

void LineServer::send(uint64_t client, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for(Client& c : clients_) {
            if(c.id == client) append(c, text);
        }
    }
    // Waking after unlocking lets serve add POLLOUT for the new output on its next pass.
    wake();
}

void LineServer::send(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for(Client& c : clients_) append(c, text);
    }
    wake();
}

void LineServer::accept_client() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if(fd < 0) return;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Older clients are only marked here; serve closes them at the end of its pass.
        if(max_clients_ == 1) {
            for(Client& c : clients_) c.gone = true; // replaced
        } else if(clients_.size() >= max_clients_) {
            const char* text = "error too many clients\n";
            (void)!::send(fd, text, strlen(text), MSG_NOSIGNAL);
            close(fd);
            return;
        }
        Client& c = clients_.emplace_back();
        c.fd = fd;
        c.id = id = next_id_++;
    }
    // on_connect_ runs outside the lock, so it may call send for the new id.
    if(on_connect_) on_connect_(id);
}

bool LineServer::read_from(Client& c) {
    char buf[512];
    const ssize_t n = read(c.fd, buf, sizeof buf);
    // A return of 0 means the peer closed, and false marks the client gone. EAGAIN and EINTR keep
    // it.
    if(n == 0) return false;
    if(n < 0) return errno == EAGAIN || errno == EINTR;
    for(ssize_t i = 0; i < n; i++) {
        const char ch = buf[i];
        if(ch == '\n') {
            if(!c.discarding) on_line_(c.id, c.in);
            c.in.clear();
            c.discarding = false;
        } else if(!c.discarding) {
            c.in.push_back(ch);
            // With max_line_ 1024, the 1025th byte hands over 1025 bytes, and the rest up to the
            // newline is dropped.
            if(c.in.size() > max_line_) {
                on_line_(c.id, c.in);
                c.in.clear();
                c.discarding = true;
            }
        }
    }
    return true;
}

void LineServer::serve() {
    for(;;) {
        std::vector<pollfd> fds;
        std::vector<Client*> polled;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(stopping_) break;
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for(Client& c : clients_) {
                if(c.gone) continue;
                fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
                polled.push_back(&c);
            }
        }
        // No timeout is set: only the wake pipe, the listener or a client ends the wait.
        if(poll(fds.data(), fds.size(), -1) < 0) {
            if(errno == EINTR) continue;
            break;
        }
        if(fds[0].revents & POLLIN) {
            char drain[64];
            (void)!read(wake_[0], drain, sizeof drain);
        }
        // Only this thread adds or removes clients: the pointers hold.
        for(size_t i = 0; i < polled.size(); i++) {
            Client& c = *polled[i];
            // Client i sits at fds[i + 2], after the wake pipe and the listener.
            const short revents = fds[i + 2].revents;
            bool gone = (revents & (POLLERR | POLLNVAL)) != 0;
            if(!gone && (revents & (POLLIN | POLLHUP))) gone = !read_from(c);
            // The lock is taken per client because other threads may append to out meanwhile.
            std::lock_guard<std::mutex> lock(mutex_);
            if(!gone && !c.out.empty()) {
                const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if(n > 0) c.out.erase(0, static_cast<size_t>(n));
                else if(n < 0 && errno != EAGAIN && errno != EINTR) gone = true;
            }
            if(gone) c.gone = true;
        }
        // A newcomer is polled on the next pass. std::list never moves elements, and erasure
        // happens only below, so polled stays valid.
        if(fds[1].revents & POLLIN) accept_client();
        std::lock_guard<std::mutex> lock(mutex_);
        for(auto it = clients_.begin(); it != clients_.end();) {
            if(it->gone) {
                close(it->fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // On exit every remaining client is closed, gone or not.
    for(Client& c : clients_) close(c.fd);
    clients_.clear();
}
