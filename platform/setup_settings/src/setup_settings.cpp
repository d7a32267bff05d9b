#include "setup_settings.h"

#include "device_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string g_memory_text;
bool g_memory_set = false;

bool copy_out(const std::string& text, char* out, size_t capacity) {
    if(text.size() + 1 > capacity) return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

namespace setup_settings {

bool read_file(const char* path, const char* default_text, char* out, size_t capacity) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if(fd < 0) {
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if(fd < 0) return false;
        (void)fchmod(fd, 0600);
        const size_t length = strlen(default_text);
        const bool written = ::write(fd, default_text, length) == static_cast<ssize_t>(length);
        ::close(fd);
        return written && copy_out(default_text, out, capacity);
    }
    std::string text;
    char buffer[512];
    ssize_t n;
    while((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return n == 0 && copy_out(text, out, capacity);
}

void set_memory_text(const char* text) {
    g_memory_set = text != nullptr;
    g_memory_text = text ? text : "";
}

} // namespace setup_settings

bool setup_settings_read(const char* default_text, char* out, size_t capacity) {
    if(device_mode()) {
        const std::string path = std::string(device_run_dir()) + "/matter_setup.txt";
        return setup_settings::read_file(path.c_str(), default_text, out, capacity);
    }
    if(!g_memory_set) setup_settings::set_memory_text(default_text);
    return copy_out(g_memory_text, out, capacity);
}
