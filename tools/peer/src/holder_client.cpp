// A program the link's holder serves, and the start of a holder when none
// runs (link_holder.h).
#include "intercom_peer/link_holder.h"

#include "holder_protocol.h"

#include <run_dir_check.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace intercom_peer {

namespace {

using holder::Msg;

constexpr uint64_t kMs = 1000000;
// A holder that is leaving lets go of the link within seconds.
constexpr uint64_t kAttachNs = 90000 * kMs;
// A holder answers once it has reached the device's sockets, which may
// take it a while when another program holds the link.
constexpr uint64_t kWelcomeNs = 60000 * kMs;

uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool unix_address(const std::string& path, sockaddr_un* addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    if(path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The holder's files are ours: anything else in their place is left alone.
std::string refusal(const std::string& path, const struct stat& st) {
    return path + " is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a file k37_peer made") +
           "; k37_peer leaves it as it is and goes no further (remove it to go on)";
}

// The holder serves what this user sends to the device (a passphrase too):
// one another user runs is not spoken to. "" when its server is ours.
std::string foreign_server(const std::string& path, int fd) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return path + ": whose server it is cannot be told: " + std::strerror(errno);
    }
    if(cred.uid == geteuid()) return "";
    return path + " is served by pid " + std::to_string(cred.pid) + " of another user (" +
           run_dir_check::user_name(cred.uid) + "); k37_peer does not use it";
}

enum class Start : uint8_t { Started, Busy, Failed };

// Becomes the link's holder unless another program is (its lock): binds the
// socket, then hands it to a process of its own, which outlives this program
// while others use it, in a process group of its own that ignores the
// terminal's signals (a terminal's Ctrl+C or hang-up is not for it). It
// stays in its caller's session: the scheduler gives a session of its own a
// share by that session's recent use, and a holder that mostly waits then
// finds no CPU for seconds on a busy host, missing the device's 1 s
// synchronisation phase.
Start start_holder(const std::string& run_dir, std::string* error) {
    const std::string lock = run_dir + "/peer.lock";
    const int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if(lock_fd < 0) {
        *error = errno == ELOOP && lstat(lock.c_str(), &st) == 0 ? refusal(lock, st)
                                                                    : lock + ": " + std::strerror(errno);
        return Start::Failed;
    }
    if(fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *error = refusal(lock, st);
        close(lock_fd);
        return Start::Failed;
    }
    if(flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(lock_fd);
        if(e == EWOULDBLOCK) return Start::Busy;
        *error = lock + ": " + std::strerror(e);
        return Start::Failed;
    }
    // We hold the lock: a socket left there is a dead holder's.
    const std::string path = run_dir + "/peer.sock";
    if(lstat(path.c_str(), &st) == 0) {
        if(!S_ISSOCK(st.st_mode)) {
            *error = refusal(path, st);
            close(lock_fd);
            return Start::Failed;
        }
        unlink(path.c_str());
    }
    sockaddr_un addr;
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Made 0600: the device answers whoever connects.
    const mode_t mask = umask(0177);
    const bool bound = unix_address(path, &addr) && listen_fd >= 0 &&
                       bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    umask(mask);
    if(!bound || listen(listen_fd, 16) != 0) {
        *error = "cannot serve " + path + ": " + std::strerror(errno);
        if(listen_fd >= 0) close(listen_fd);
        close(lock_fd);
        return Start::Failed;
    }
    std::fflush(nullptr);
    const pid_t first = fork();
    if(first == 0) {
        if(fork() != 0) _exit(0);
        setpgid(0, 0);
        for(int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_IGN);
        const int null = open("/dev/null", O_RDWR);
        for(int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
        // Nothing of whoever started us stays open (a caller's pipe would
        // not see its end while we live); the lock lives as long as we do.
        const int keep_low = std::min(listen_fd, lock_fd);
        const int keep_high = std::max(listen_fd, lock_fd);
        close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep_low) - 1, 0);
        close_range(static_cast<unsigned>(keep_low) + 1, static_cast<unsigned>(keep_high) - 1, 0);
        close_range(static_cast<unsigned>(keep_high) + 1, ~0U, 0);
        _exit(serve_link(run_dir, listen_fd));
    }
    if(first > 0) waitpid(first, nullptr, 0);
    close(listen_fd);
    close(lock_fd);
    if(first < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return Start::Failed;
    }
    return Start::Started;
}

} // namespace

HolderClient::~HolderClient() {
    if(fd_ >= 0) close(fd_);
}

bool HolderClient::attach(const std::string& run_dir, const std::string& who, std::string* error) {
    const std::string path = run_dir + "/peer.sock";
    const std::string link = run_dir + "/link.sock";
    path_ = path;
    *error = run_dir_check::refusal(run_dir, "k37_peer");
    if(!error->empty()) return false;
    const uint64_t end = steady_ns() + kAttachNs;
    for(;;) {
        if(steady_ns() > end) {
            *error = "no program serves " + path + ", yet one holds " + run_dir + "/peer.lock";
            return false;
        }
        struct stat st {};
        if(lstat(path.c_str(), &st) == 0) {
            if(!S_ISSOCK(st.st_mode)) {
                *error = refusal(path, st);
                return false;
            }
            *error = run_dir_check::foreign(path, st, "k37_peer");
            if(!error->empty()) return false;
            sockaddr_un addr;
            fd_ = unix_address(path, &addr) ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
            if(fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
                *error = foreign_server(path, fd_);
                if(!error->empty()) {
                    close(fd_);
                    fd_ = -1;
                    return false;
                }
                fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
                if(handshake(who)) return true;
                if(!refused_.empty()) {
                    *error = refused_;
                    return false;
                }
            }
            // The holder was leaving: the next one is this program or another.
            if(fd_ >= 0) close(fd_);
            fd_ = -1;
            lost_ = false;
            in_.clear();
        } else if(errno != ENOENT) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        // No device, no holder to start.
        if(lstat(link.c_str(), &st) != 0) {
            *error = "cannot connect: " + link + ": " + std::strerror(errno);
            return false;
        }
        const Start started = start_holder(run_dir, error);
        if(started == Start::Failed) return false;
        if(started == Start::Started) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool HolderClient::handshake(const std::string& who) {
    write_message(static_cast<uint8_t>(Msg::Hello), holder::kVersion,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(who.data()), who.size()));
    if(!run_until([&] { return welcomed_ || lost_; }, kWelcomeNs) || !welcomed_) return false;
    if(holder_version_ == holder::kVersion) return true;
    refused_ = holder::other_build(path_, holder_version_, holder::kVersion);
    return false;
}

void HolderClient::write_message(uint8_t type, uint8_t channel, std::span<const uint8_t> payload) {
    std::string out;
    holder::append(out, static_cast<Msg>(type), channel, payload);
    size_t at = 0;
    while(!lost_ && at < out.size()) {
        const ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if(n > 0) {
            at += static_cast<size_t>(n);
        } else if(n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The holder is busy with the device: take what it sends meanwhile.
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 10);
            pump();
        } else {
            lost_ = true;
        }
    }
}

void HolderClient::pump() {
    if(fd_ < 0 || lost_) return;
    char buffer[65536];
    for(;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if(n > 0) {
            in_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if(n == 0 || (errno != EAGAIN && errno != EINTR)) lost_ = true;
        break;
    }
    for(holder::Message& m : holder::take_all(in_)) {
        switch(m.type) {
        case Msg::Welcome:
            welcomed_ = true;
            holder_version_ = m.channel;
            break;
        case Msg::Ready: ready_ = true; break;
        case Msg::Failed: failed_ = m.payload.empty() ? "the link cannot be used" : m.text(); break;
        case Msg::Granted:
        case Msg::Waiting:
        case Msg::Refused: answers_[m.channel] = {static_cast<uint8_t>(m.type), m.text()}; break;
        case Msg::Frame: {
            Decoded d;
            d.frame.channel = m.channel;
            d.frame.data = std::move(m.payload);
            frames_.push_back(std::move(d));
            break;
        }
        case Msg::Restarted:
            startups_++;
            ready_ = true;
            break;
        case Msg::ResetDone:
            startups_++;
            reset_done_ = true;
            break;
        case Msg::Gone: device_gone_ = true; break;
        case Msg::Notice: std::fprintf(stderr, "k37_peer: %s\n", m.text().c_str()); break;
        default: break;
        }
    }
}

bool HolderClient::run_until(const std::function<bool()>& done, uint64_t timeout_ns, uint64_t step_ns) {
    const uint64_t end = now_ns() + timeout_ns;
    pump();
    while(!done()) {
        const uint64_t now = now_ns();
        if(now >= end) return false;
        // Everything that changes comes on the socket; a step is only the
        // longest sleep between two looks at `done`.
        const uint64_t wait = std::min(std::max<uint64_t>(step_ns, kMs), end - now);
        const timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        if(lost_ || fd_ < 0) {
            nanosleep(&ts, nullptr);
        } else {
            pollfd p{fd_, POLLIN, 0};
            ppoll(&p, 1, &ts, nullptr);
        }
        pump();
    }
    return true;
}

uint64_t HolderClient::now_ns() {
    return steady_ns();
}

void HolderClient::send(uint8_t channel, std::span<const uint8_t> message) {
    for(const auto piece : split_message(message)) write_message(static_cast<uint8_t>(Msg::Send), channel, piece);
}

std::optional<Decoded> HolderClient::recv(uint64_t timeout_ns) {
    run_until([&] { return !frames_.empty() || closed(); }, timeout_ns);
    if(frames_.empty()) return std::nullopt;
    Decoded d = std::move(frames_.front());
    frames_.pop_front();
    return d;
}

std::string HolderClient::why_not(const std::string& otherwise) const {
    if(!failed_.empty()) return failed_;
    if(device_gone_) return "the device is gone (its sockets closed)";
    if(lost_) return "the program that held the link went away";
    return otherwise;
}

bool HolderClient::wait_ready(uint64_t timeout_ns, std::string* error) {
    run_until([&] { return ready_ || !failed_.empty() || closed(); }, timeout_ns);
    if(ready_) return true;
    *error = why_not("the program that holds the link does not answer");
    return false;
}

bool HolderClient::use(uint8_t channel, ChannelUse use, uint64_t wait_ns, std::string* error) {
    answers_.erase(channel);
    const uint8_t how = static_cast<uint8_t>(use);
    write_message(static_cast<uint8_t>(Msg::Use), channel, std::span<const uint8_t>(&how, 1));
    const uint64_t end = now_ns() + wait_ns;
    std::string waiting;
    for(;;) {
        const uint64_t now = now_ns();
        run_until([&] { return answers_.count(channel) > 0 || closed(); }, now < end ? end - now : 0);
        const auto answer = answers_.find(channel);
        if(answer == answers_.end()) {
            *error = why_not(waiting.empty() ? "the program that holds the link does not answer"
                                             : waiting + "; k37_peer gave up waiting for it");
            return false;
        }
        const auto [type, text] = answer->second;
        answers_.erase(answer);
        if(type == static_cast<uint8_t>(Msg::Granted)) return true;
        if(type == static_cast<uint8_t>(Msg::Refused)) {
            *error = text;
            return false;
        }
        if(waiting.empty()) std::fprintf(stderr, "k37_peer: %s; waiting for it\n", text.c_str());
        waiting = text;
    }
}

bool HolderClient::reset(uint64_t timeout_ns, std::string* error) {
    write_message(static_cast<uint8_t>(Msg::Reset), 0, {});
    run_until([&] { return reset_done_ || !failed_.empty() || closed(); }, timeout_ns);
    if(reset_done_) return true;
    *error = why_not("the device does not synchronise after its reset");
    return false;
}

} // namespace intercom_peer
