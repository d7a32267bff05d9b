/*
 * Flushes output, then aborts with default SIGABRT handling, else exits 134.
 */
#include "sim_fatal.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

extern "C" void sim_fatal(void) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
    _exit(134);
}
