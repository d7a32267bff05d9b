#pragma once
// `k37_peer ble ...`: the BLE service from the main processor's side.

#include "intercom_peer/channel_port.h"

#include <vector>

namespace intercom_peer {

// `args` follow the word "ble". Returns the exit status of the program
// (2 for arguments ble_args_valid refuses).
int ble_command(ChannelPort& peer, const std::vector<const char*>& args);
bool ble_args_valid(const std::vector<const char*>& args);

} // namespace intercom_peer
