#pragma once
// `k37_peer wifi ...`: the Wi-Fi service from the main processor's side, and
// the bridge between its data channel and a TAP interface of the host.

#include "intercom_peer/channel_port.h"

#include <vector>

namespace intercom_peer {

// `args` follow the word "wifi"; the passphrase of a connect comes from
// standard input. Returns the exit status of the program (2 for arguments
// wifi_args_valid refuses).
int wifi_command(ChannelPort& peer, const std::vector<const char*>& args);
bool wifi_args_valid(const std::vector<const char*>& args);

} // namespace intercom_peer
