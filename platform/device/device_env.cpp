#include "device_env.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

struct Env {
    std::string run_dir = "run";
    bool device = false;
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

void device_env::set(const char* run_dir, bool device_mode) {
    env().run_dir = run_dir;
    env().device = device_mode;
}

void device_fail(const char* format, ...) {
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
