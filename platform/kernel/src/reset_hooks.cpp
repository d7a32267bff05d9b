/*
 * Keeps one process-wide list of callback and context pairs, and runs every pair in the order it
 * was added.
 */
#include "sim_reset.h"

#include <utility>
#include <vector>

namespace {

std::vector<std::pair<void (*)(void*), void*>>& hooks() {
    static std::vector<std::pair<void (*)(void*), void*>> list;
    return list;
}

} // namespace

extern "C" void sim_reset_hook_add(void (*fn)(void*), void* ctx) {
    hooks().emplace_back(fn, ctx);
}

extern "C" void sim_reset_hooks_run(void) {
    for(auto& [fn, ctx] : hooks()) fn(ctx);
}
