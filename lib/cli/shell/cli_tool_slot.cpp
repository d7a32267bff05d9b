/*
 * Keeps one flag that marks the tool slot as taken. Take and release change it under the kernel
 * lock, so when two shells race for the slot exactly one take returns true.
 */
#include "cli/shell/cli_tool_slot.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"

#include <cstdio>

namespace {

bool slot_taken = false;

} // namespace

bool cli_tool_slot_take() {
    const int32_t lock = mivo_kernel_lock();
    const bool free = !slot_taken;
    slot_taken = true;
    mivo_kernel_restore_lock(lock);
    if(!free) puts("\033[31mAnother tool is running\033[0m\r");
    return free;
}

void cli_tool_slot_release() {
    const int32_t lock = mivo_kernel_lock();
    mivo_check(slot_taken);
    slot_taken = false;
    mivo_kernel_restore_lock(lock);
}

bool cli_tool_slot_is_taken() {
    return slot_taken;
}
