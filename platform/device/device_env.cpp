/*
 * Keeps process-wide run settings in a singleton built on first use: the run directory, device
 * mode, a far-end job poster, the link client's pid and a sink told when that pid changes. It also
 * provides a hard-exit error reporter and helpers for reading small run files or creating them
 * from defaults. load_run_file relies on read_run_file and writes the defaults only when the file
 * does not exist.
 */
#include "device_env.h"

#include <sim_time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

struct Env {
    std::string run_dir = "run";
    bool device = false;
    // These three are atomic, so they can be set and read without a lock.
    std::atomic<FarEndOrder> far_end_order{nullptr};
    std::atomic<long> link_client{0};
    std::atomic<LinkClientSink> link_client_sink{nullptr};
};

Env& env() {
    static Env e;
    return e;
}

} // namespace

const char* device_run_dir() {
    return env().run_dir.c_str();
}

bool device_mode() {
    return env().device;
}

void device_set_far_end_order(FarEndOrder order) {
    env().far_end_order = order;
}

void device_far_end_post(std::function<void()> job) {
    // Loading once means the null check and the call use the same function, even if another one is
    // installed meanwhile.
    const FarEndOrder order = env().far_end_order.load();
    if(order) {
        order(std::move(job));
    } else {
        sim_inbox_post(std::move(job));
    }
}

void device_set_link_client(long pid) {
    env().link_client = pid;
    // The sink runs after the pid is stored, so it sees the new value.
    if(const LinkClientSink sink = env().link_client_sink.load()) sink();
}

long device_link_client() {
    return env().link_client;
}

void device_set_link_client_sink(LinkClientSink sink) {
    env().link_client_sink = sink;
}

void device_env::set(const char* run_dir, bool device_mode) {
    env().run_dir = run_dir;
    env().device = device_mode;
}

void device_fail(const char* format, ...) {
    // _exit skips stdio flushing, so both streams are flushed by hand first.
    std::fflush(stdout);
    std::fputs("k37_device: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    _exit(1);
}

RunFile read_run_file(const std::string& path, size_t limit, std::string* content, std::string* why) {
    // O_NONBLOCK keeps the open from blocking on a FIFO; O_NOFOLLOW makes a final symbolic link
    // fail with ELOOP, which is reported below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if(fd < 0) {
        if(errno == ENOENT) return RunFile::Missing;
        if(errno == ELOOP) {
            *why = "a symbolic link, not a file";
            return RunFile::Refused;
        }
        *why = std::strerror(errno);
        return RunFile::Refused;
    }
    struct stat st {};
    if(fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        close(fd);
        return RunFile::Refused;
    }
    content->clear();
    char buffer[4096];
    for(;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if(n < 0 && errno == EINTR) continue;
        if(n < 0) {
            *why = std::strerror(errno);
            close(fd);
            return RunFile::Refused;
        }
        if(n == 0) break;
        content->append(buffer, static_cast<size_t>(n));
        // The limit is checked after each chunk, so a file of exactly limit bytes is read; with
        // limit 10, an 11-byte file is refused.
        if(content->size() > limit) {
            *why = "larger than " + std::to_string(limit) + " bytes";
            close(fd);
            return RunFile::Refused;
        }
    }
    close(fd);
    return RunFile::Read;
}

std::string shown_word(std::string_view word) {
    std::string out;
    // Keeps at most 32 chars and turns spaces, control chars and non-ASCII bytes into '?', so "a
    // b" becomes "a?b".
    for(char c : word.substr(0, 32)) out += c > ' ' && c < 0x7F ? c : '?';
    return out;
}

bool load_run_file(const std::string& path, size_t limit, std::string_view defaults, unsigned mode,
    std::string* content, std::string* error) {
    std::string why;
    switch(read_run_file(path, limit, content, &why)) {
    case RunFile::Read: return true;
    case RunFile::Refused: *error = path + ": " + why; return false;
    case RunFile::Missing: break;
    }
    // O_EXCL makes the create fail instead of overwriting a file that appeared after the read.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // fchmod sets the exact mode, since the mode given to open is reduced by the umask.
    bool written = fd >= 0 && fchmod(fd, mode) == 0;
    for(size_t done = 0; written && done < defaults.size();) {
        const ssize_t n = write(fd, defaults.data() + done, defaults.size() - done);
        if(n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as a failure, so the loop cannot spin forever.
        written = n > 0;
        if(written) done += static_cast<size_t>(n);
    }
    if(!written) {
        *error = path + ": cannot be created: " + std::strerror(errno);
        if(fd >= 0) close(fd);
        return false;
    }
    close(fd);
    content->assign(defaults);
    return true;
}
