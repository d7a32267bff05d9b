/*
 * Backs an in-memory flash image with a file on disk. attach opens or creates the file without
 * following links, fills the caller's buffer from it (or erases the buffer and writes it out when
 * the file is new), and returns the descriptor. write_through then copies each changed range to
 * the same offset in that file. attach_run_file_once binds an attach function to a file in the
 * device's run directory the first time it runs in device mode.
 */
#include "sim_flash_file.h"

#include <device_env.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim_flash_file {

int attach(const char* path, std::span<uint8_t> bytes, std::string* error) {
    // Prefixes the path to the reason and yields -1, so each failure sets *error and returns in
    // one statement; error must not be null.
    auto refuse = [&](const std::string& why) {
        *error = std::string(path) + ": " + why;
        return -1;
    };
    // Never through a link: as root, a link to a system file would have it
    // truncated and overwritten.
    bool created = false;
    int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing file is created; O_EXCL makes creation fail, rather than open, if a file
    // appears in between.
    if(fd < 0 && errno == ENOENT) {
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    if(fd < 0) {
        if(errno == ELOOP) return refuse("a symbolic link, not the flash file");
        return refuse(std::strerror(errno));
    }
    struct stat st {};
    if(fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("not a regular file");
    }
    // Any other size is not this flash: it is left as it is rather than
    // erased (what it holds may still be wanted).
    if(!created && st.st_size != static_cast<off_t>(bytes.size())) {
        ::close(fd);
        return refuse(std::to_string(st.st_size) + " bytes, not " + std::to_string(bytes.size()));
    }
    if(created) {
        // A new file starts erased: the buffer is filled with 0xFF here and written whole below,
        // so file and memory agree from the start.
        std::fill(bytes.begin(), bytes.end(), uint8_t{0xFF});
    } else if(pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return refuse("cannot be read: " + why);
    }
    (void)fchmod(fd, 0600);
    if(created) write_through(fd, bytes, 0, bytes.size(), path);
    return fd;
}

void write_through(int fd, std::span<const uint8_t> bytes, size_t at, size_t length, const char* what) {
    // fd < 0 means no file is attached and the image lives in memory only.
    if(fd < 0) return;
    if(pwrite(fd, bytes.data() + at, length, static_cast<off_t>(at)) != static_cast<ssize_t>(length)) {
        std::fprintf(stderr, "%s: flash file: %s\n", what, std::strerror(errno));
    }
}

void attach_run_file_once(bool& attached, const char* name, bool (*attach)(const char* path, std::string* error)) {
    // attached is set before the attempt, so a failing attach is not retried at later resets.
    if(attached || !device_mode()) return;
    attached = true;
    std::string error;
    if(!attach((std::string(device_run_dir()) + "/" + name).c_str(), &error)) device_fail("%s", error.c_str());
}

} // namespace sim_flash_file
