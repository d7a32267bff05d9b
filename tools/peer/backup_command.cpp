#include "backup_command.h"

#include <fcntl.h>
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

// A back-up holds every unwrapped secret of the store: only its owner may
// read it, and it is never written through a link.
bool write_image(const char* path, std::span<const uint8_t> image, std::string* error) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if(fd < 0) {
        *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    for(size_t done = 0; ok && done < image.size();) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if(n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if(ok) done += static_cast<size_t>(n);
    }
    if(!ok) *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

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
    for(;;) {
        auto frame = peer_.recv_channel(kBackupChannel, timeout_ns_);
        if(!frame) return std::nullopt;
        auto message = decode_backup(frame->data);
        if(probes_pending_ > 0 && message && message->cmd == static_cast<uint32_t>(BackupCmd::Error)) {
            probes_pending_--;
            continue;
        }
        return message;
    }
}

bool BackupClient::wait_ready(uint64_t timeout_ns) {
    // A freshly synchronised device takes frames only once it settled, which
    // a loaded host stretches: probe with a command that changes nothing
    // (answered Error) until one is answered. Probes sent too early are
    // dropped; the others' answers may come late and are skipped then.
    constexpr uint64_t kMs = 1000ull * 1000;
    constexpr uint64_t kProbeNs = 1000 * kMs;
    for(uint64_t waited = 0; waited < timeout_ns; waited += kProbeNs) {
        send(request_of(BackupCmd::Probe));
        probes_pending_++;
        if(!peer_.recv_channel(kBackupChannel, kProbeNs)) continue;
        probes_pending_--;
        return true;
    }
    return false;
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

    BackupClient client(peer, reply_timeout_ns);
    if(!client.wait_ready(reply_timeout_ns)) {
        std::fprintf(stderr, "k37_peer: the back-up server does not answer\n");
        return 1;
    }
    if(!client.simple(BackupCmd::NwpInit, &error)) {
        std::fprintf(stderr, "k37_peer: NWP hold: %s\n", error.c_str());
        return 1;
    }
    bool ok = false;
    if(what == "read") {
        ok = client.read(&image, &error) && write_image(args[1], image, &error);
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
    const bool dropped = client.simple(BackupCmd::NwpDeinit, &drop_error);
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
