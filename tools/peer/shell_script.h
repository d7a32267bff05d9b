#pragma once
// `k37_peer shell` with its standard input not a terminal: each line of the
// input is a command line for the device's shell.

#include "intercom_peer/channel_port.h"
#include "intercom_peer/wall_budgets.h"

#include <cstdint>
#include <functional>

namespace intercom_peer {

struct ScriptOptions {
    int in_fd = 0;
    int out_fd = 1;
    // How long the shell may take to show its prompt again.
    uint64_t answer_timeout_ns = budget::kShellPrompt.ns();
    // True once the device is known to be gone (its socket closed).
    std::function<bool()> gone;
};

// Opens a shell, sends each line (LF or CRLF) with the shell's Enter once
// the prompt is back, copies the shell's output, and leaves with a
// Disconnect after the last line. A device that starts afresh meanwhile
// gets a new shell (the line it was running is not sent again). While the
// input is idle the shell's output is relayed, and a device that goes away
// ends the script at once. Returns 0, or 1 when the device stopped
// answering or went away, or a line of the input is longer than the shell
// could take (said on standard error; a closed shell before the end is not
// an error).
int shell_script(ChannelPort& peer, const ScriptOptions& options = {});

} // namespace intercom_peer
