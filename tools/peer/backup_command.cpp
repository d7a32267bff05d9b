#include "backup_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace intercom_peer {

namespace {

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for(int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(std::span<const uint8_t> in, size_t at) {
    uint32_t v = 0;
    for(int i = 0; i < 4; i++) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    return v;
}

const char* name_of(uint32_t cmd) {
    switch(static_cast<BackupCmd>(cmd)) {
    case BackupCmd::Ask: return "Ask";
    case BackupCmd::Nack: return "Nack";
    case BackupCmd::Error: return "Error";
    case BackupCmd::Read: return "Read";
    default: return "unexpected";
    }
}

BackupMessage request_of(BackupCmd cmd) {
    BackupMessage m;
    m.cmd = static_cast<uint32_t>(cmd);
    return m;
}

// An image to restore: at most one byte more than an image is read, so
// that a device or a file that never ends is refused, not swallowed.
bool read_image(const char* path, std::vector<uint8_t>* image, std::string* error) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if(fd < 0) {
        *error = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if(fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *error = std::string(path) + " is a directory, not an image";
        ::close(fd);
        return false;
    }
    image->assign(kBackupImageSize + 1, 0);
    size_t got = 0;
    while(got < image->size()) {
        const ssize_t n = ::read(fd, image->data() + got, image->size() - got);
        if(n < 0 && errno == EINTR) continue;
        if(n < 0) {
            *error = std::string("cannot read ") + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if(n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    image->resize(got);
    if(got > kBackupImageSize) {
        *error = std::string(path) + " is larger than an image (" + std::to_string(kBackupImageSize) + " bytes)";
        return false;
    }
    if(got != kBackupImageSize) {
        *error = std::string(path) + " is " + std::to_string(got) + " bytes, an image is " +
                 std::to_string(kBackupImageSize);
        return false;
    }
    return true;
}

// Where a back-up goes, checked before the store is read: a destination
// that cannot be written costs no read. A back-up holds every unwrapped
// secret of the store: only its owner may read it, and it is never written
// through a link. The image goes to a file of its own beside FILE (created
// afresh, mode 0600), synced, and is renamed over FILE only once whole: a
// back-up that fails (a full disk) leaves the previous one as it was.
class ImageFile {
public:
    ~ImageFile() { discard(); }

    bool open(const char* path, std::string* error) {
        path_ = path;
        const size_t slash = path_.rfind('/');
        dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        // An existing FILE is replaced only when it is a file this user may
        // write; never an open that waits, as a FIFO's would.
        struct stat st {};
        if(lstat(path, &st) == 0) {
            const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if(fd < 0) return failed(error);
            const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            ::close(fd);
            if(!regular) {
                *error = std::string("cannot write ") + path + ": not a regular file";
                return false;
            }
        } else if(errno != ENOENT) {
            return failed(error);
        }
        if(faccessat(AT_FDCWD, dir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return failed(error);
        return true;
    }

    bool write(std::span<const uint8_t> image, std::string* error) {
        // A Ctrl+C meanwhile ends the program once FILE is whole, old or new,
        // and the new file is gone or has become FILE.
        sigset_t stops, before;
        sigemptyset(&stops);
        for(int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
        sigprocmask(SIG_BLOCK, &stops, &before);
        const bool ok = write_whole(image, error);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return ok;
    }

private:
    bool write_whole(std::span<const uint8_t> image, std::string* error) {
        const size_t slash = path_.rfind('/');
        temp_ = dir_ + "/." + path_.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
        // mkostemp creates it exclusively, mode 0600: never through a link.
        const int fd = mkostemp(temp_.data(), O_CLOEXEC);
        if(fd < 0) {
            temp_.clear();
            return failed(error);
        }
        int e = 0;
        for(size_t done = 0; e == 0 && done < image.size();) {
            const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
            if(n < 0 && errno == EINTR) continue;
            if(n > 0) {
                done += static_cast<size_t>(n);
            } else {
                e = n < 0 ? errno : EIO;
            }
        }
        if(e == 0 && ::fsync(fd) != 0) e = errno;
        ::close(fd);
        if(e == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) e = errno;
        if(e != 0) {
            errno = e;
            failed(error);
            discard();
            return false;
        }
        temp_.clear();
        // The rename itself kept across a power cut.
        const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if(dir_fd >= 0) {
            ::fsync(dir_fd);
            ::close(dir_fd);
        }
        return true;
    }

    bool failed(std::string* error) const {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The new image that did not become FILE is not left behind.
    void discard() {
        if(!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }

    std::string path_;
    std::string dir_;
    std::string temp_;
};

} // namespace

std::vector<uint8_t> encode_backup(const BackupMessage& message) {
    std::vector<uint8_t> out(kBackupMessageSize, 0);
    put32(out, 0, message.cmd);
    put32(out, 4, message.address);
    put32(out, 8, message.data_size);
    std::memcpy(out.data() + 12, message.data.data(), message.data.size());
    return out;
}

std::optional<BackupMessage> decode_backup(std::span<const uint8_t> bytes) {
    if(bytes.size() != kBackupMessageSize) return std::nullopt;
    BackupMessage m;
    m.cmd = get32(bytes, 0);
    m.address = get32(bytes, 4);
    m.data_size = get32(bytes, 8);
    std::memcpy(m.data.data(), bytes.data() + 12, m.data.size());
    return m;
}

void BackupClient::send(const BackupMessage& message) {
    peer_.send(kBackupChannel, encode_backup(message));
}

std::optional<BackupMessage> BackupClient::receive() {
    return receive_within(timeout_ns_);
}

std::optional<BackupMessage> BackupClient::receive_within(uint64_t timeout_ns) {
    auto frame = peer_.recv_channel(kBackupChannel, timeout_ns);
    if(!frame) return std::nullopt;
    return decode_backup(frame->data);
}

bool BackupClient::hold(uint64_t timeout_ns, std::string* error) {
    // A freshly synchronised device drops frames until its server listens,
    // and a loaded one may answer late: the request is sent again until one
    // is answered. Each one answered Ask is a hold of ours.
    uint32_t sent = 0;
    std::optional<BackupMessage> reply;
    for(uint64_t waited = 0; waited < timeout_ns && !reply; waited += retry_ns_) {
        send(request_of(BackupCmd::NwpInit));
        sent++;
        reply = receive_within(retry_ns_);
    }
    if(!reply) {
        *error = "the back-up server does not answer";
        return false;
    }
    if(reply->cmd == static_cast<uint32_t>(BackupCmd::Ask)) holds_++;
    if(sent > 1) count_late_holds();
    if(holds_ == 0) {
        *error = std::string("NWP hold: the device answered ") + name_of(reply->cmd);
        return false;
    }
    if(reply->cmd != static_cast<uint32_t>(BackupCmd::Ask)) {
        // A later ask was taken after this one was refused: give it back.
        *error = std::string("NWP hold: the device answered ") + name_of(reply->cmd);
        std::string ignored;
        release(&ignored);
        return false;
    }
    return true;
}

void BackupClient::count_late_holds() {
    // The answers still to come look like any other: a back-up stream after
    // them tells them apart. The Ask just before its first block is the
    // stream's; every Ask before that one answered a hold request.
    send(request_of(BackupCmd::Read));
    uint32_t asks = 0;
    size_t blocks = 0;
    while(blocks < kBackupImageSize / kBackupBlockSize) {
        const auto m = receive();
        if(!m) break;
        if(m->cmd == static_cast<uint32_t>(BackupCmd::Ask)) asks++;
        if(m->cmd == static_cast<uint32_t>(BackupCmd::Read)) blocks++;
    }
    // With a hold the stream is answered Ask (also when a block read fails).
    if(asks > 0) holds_ += asks - 1;
}

bool BackupClient::release(std::string* error) {
    bool ok = true;
    for(; holds_ > 0; holds_--) ok = simple(BackupCmd::NwpDeinit, error) && ok;
    return ok;
}

bool BackupClient::simple(BackupCmd cmd, std::string* error) {
    send(request_of(cmd));
    const auto reply = receive();
    if(!reply) {
        *error = "no reply";
        return false;
    }
    if(reply->cmd != static_cast<uint32_t>(BackupCmd::Ask)) {
        *error = std::string("the device answered ") + name_of(reply->cmd);
        return false;
    }
    return true;
}

bool BackupClient::read(std::vector<uint8_t>* image, std::string* error) {
    if(!simple(BackupCmd::Read, error)) return false;
    image->clear();
    while(image->size() < kBackupImageSize) {
        const auto block = receive();
        if(!block) {
            *error = "the stream was cut after " + std::to_string(image->size()) + " bytes";
            return false;
        }
        if(block->cmd != static_cast<uint32_t>(BackupCmd::Read) || block->data_size != kBackupBlockSize) {
            *error = std::string("the device sent ") + name_of(block->cmd) + " inside the stream";
            return false;
        }
        image->insert(image->end(), block->data.begin(), block->data.end());
    }
    return true;
}

bool BackupClient::write(std::span<const uint8_t> image, std::string* error) {
    if(image.size() != kBackupImageSize) {
        *error = "an image is " + std::to_string(kBackupImageSize) + " bytes";
        return false;
    }
    for(size_t at = 0; at < image.size(); at += kBackupBlockSize) {
        BackupMessage m = request_of(BackupCmd::Write);
        m.address = static_cast<uint32_t>(at);
        m.data_size = kBackupBlockSize;
        std::memcpy(m.data.data(), image.data() + at, kBackupBlockSize);
        send(m);
        const auto reply = receive();
        if(!reply || reply->cmd != static_cast<uint32_t>(BackupCmd::Ask)) {
            *error = "write at " + std::to_string(at) + ": " + (reply ? name_of(reply->cmd) : "no reply");
            return false;
        }
    }
    return true;
}

bool backup_args_valid(const std::vector<const char*>& args) {
    if(args.empty()) return false;
    const std::string what = args[0];
    if(what == "wipe") return args.size() == 1;
    return (what == "read" || what == "write") && args.size() == 2;
}

int backup_command(ChannelPort& peer, const std::vector<const char*>& args, uint64_t reply_timeout_ns) {
    if(!backup_args_valid(args)) return 2;
    const std::string what = args[0];

    std::vector<uint8_t> image;
    std::string error;
    if(what == "write" && !read_image(args[1], &image, &error)) {
        std::fprintf(stderr, "k37_peer: %s\n", error.c_str());
        return 1;
    }

    ImageFile file;
    if(what == "read" && !file.open(args[1], &error)) {
        std::fprintf(stderr, "k37_peer: %s\n", error.c_str());
        return 1;
    }

    BackupClient client(peer, reply_timeout_ns);
    if(!client.hold(reply_timeout_ns, &error)) {
        std::fprintf(stderr, "k37_peer: %s\n", error.c_str());
        return 1;
    }
    bool ok = false;
    if(what == "read") {
        ok = client.read(&image, &error) && file.write(image, &error);
    } else if(what == "write") {
        // Programming only clears bits: onto a store that was not erased the
        // flash ends up unlike the image, which only a read-back shows.
        std::vector<uint8_t> back;
        ok = client.write(image, &error) && client.read(&back, &error);
        if(ok && back != image) {
            error = "the store does not hold the image after writing; wipe it first (backup wipe)";
            ok = false;
        }
    } else {
        ok = client.simple(BackupCmd::UserDataWipe, &error);
    }
    std::string drop_error;
    const bool dropped = client.release(&drop_error);
    if(!ok) {
        std::fprintf(stderr, "k37_peer: backup %s: %s\n", what.c_str(), error.c_str());
        return 1;
    }
    if(!dropped) {
        std::fprintf(stderr, "k37_peer: NWP drop: %s\n", drop_error.c_str());
        return 1;
    }
    return 0;
}

} // namespace intercom_peer
