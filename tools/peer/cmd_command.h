#pragma once
// `k37_peer cmd LINE...`: each line in a fresh shell, for factory scripts.

#include "intercom_peer/channel_port.h"

#include <cstdint>
#include <vector>

namespace intercom_peer {

// Prints each line's output, each ending its own line; 1 after the first
// "RET: 1", a command the shell does not know, a line that leaves a tool's
// own shell waiting for more (`shell` drives one) or a line that does not
// finish in `timeout_ns` (the lines after it do not run), else 0.
int cmd_command(ChannelPort& peer, const std::vector<const char*>& lines, uint64_t timeout_ns);

} // namespace intercom_peer
