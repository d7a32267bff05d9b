#include "run_dir_lock.h"

#include "device_env.h"
#include "run_dir_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace run_dir_lock {

namespace {

// The lock's holder as the kernel tells it; the pid it wrote when the kernel
// cannot name it (another pid namespace); 0 when neither knows.
long holder(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if(fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) return probe.l_pid;
    char text[24] = {};
    if(pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
    return std::strtol(text, nullptr, 10);
}

// Sockets of a device that ended, and of the holder that went with it:
// their servers would replace them anyway, but until then they would pass
// for the new device's. Only these, by name: any other socket in the
// directory is another program's.
void remove_stale_sockets(const std::string& dir) {
    for(const char* name : kRunSockets) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if(lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)unlink(path.c_str());
    }
}

} // namespace

bool take(const std::string& dir, std::string* error) {
    const std::string path = dir + "/" + kFile;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if(fd < 0) {
        *error = path + ": " + (errno == ELOOP ? "a symbolic link, not a file" : std::strerror(errno));
        return false;
    }
    struct stat st {};
    if(fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        close(fd);
        return false;
    }
    // Another user's lock (made or held) is no lock of ours.
    *error = run_dir_check::foreign(path, st, "k37_device");
    if(!error->empty()) {
        close(fd);
        return false;
    }
    // A record lock: the kernel drops it when the process ends, however.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if(fcntl(fd, F_SETLK, &lock) != 0) {
        if(errno == EACCES || errno == EAGAIN) {
            const long pid = holder(fd);
            *error = "run directory " + dir + " is in use by " +
                     (pid > 0 ? "pid " + std::to_string(pid) : std::string("another process"));
        } else {
            *error = path + ": cannot be locked: " + std::strerror(errno);
        }
        close(fd);
        return false;
    }
    remove_stale_sockets(dir);
    const std::string pid = std::to_string(getpid()) + "\n";
    if(ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        *error = path + ": cannot be written: " + std::strerror(errno);
        close(fd);
        return false;
    }
    // Left open for the process's life: closing any descriptor of the file
    // would release the lock.
    return true;
}

} // namespace run_dir_lock
