// The raw log output of the core.
#include <cstdio>

#include "core.h"
#include "sim_console.h"

// In Device mode output goes straight to stdout, flushed on each write; otherwise it accumulates
// in g.console and reaches stdout only while g.echo is set.
extern "C" void sim_console_write(const char* data, size_t length) {
    using simk::g;
    if(!data || length == 0) return;
    if(g.mode == simk::Mode::Device) {
        std::fwrite(data, 1, length, stdout);
        std::fflush(stdout);
        return;
    }
    g.console.append(data, length);
    if(g.echo) {
        std::fwrite(data, 1, length, stdout);
        std::fflush(stdout);
    }
}
