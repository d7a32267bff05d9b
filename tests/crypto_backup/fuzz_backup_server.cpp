// Fuzz target: the back-up server's handling of whatever arrives on its
// channel, from the receive callback through the worker, among the checking
// stand-ins of backup_server_stubs.
#include "backup_server_stubs.h"

#include "system/crypto_backup_server/crypto_backup_server.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size == 0) return 0;
    backup_stubs::State& s = backup_stubs::state();
    // The first byte sets the NWP's state; the rest is the message, in the
    // link's frame buffer as received messages are (never null).
    s.nwp_up = data[0] & 1;
    static uint8_t frame[1019];
    const size_t length = std::min(size - 1, sizeof(frame));
    memcpy(frame, data + 1, length);
    s.replies = 0;
    s.reads = 0;
    uint32_t cmd = 0xFFFFFFFF;
    if(length >= 4) memcpy(&cmd, frame, 4);
    const bool nwp_up = s.nwp_up;
    backup_stubs::deliver(frame, length);
    if(s.locks != 0 || s.semaphore != 1) abort();
    const bool stream = length >= kCryptoBackupHeaderSize && cmd == CryptoBackupCmdRead && nwp_up;
    if(s.replies != (stream ? 41u : 1u)) abort();
    if(!stream && s.reads != 0) abort();
    return 0;
}
