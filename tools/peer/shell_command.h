#pragma once
// `k37_peer shell`: the co-processor's shell in this terminal, over the
// link's terminal channel.

#include "intercom_peer/channel_port.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace intercom_peer {

inline constexpr uint8_t kShellLeaveKey = 0x1D; // Ctrl+]

// Packs typed bytes into terminal payloads of at most 63 bytes (Data's) without
// cutting an escape sequence, so that the device's key parser, which gives
// up on a sequence after a short pause, always sees one whole. The usual
// variants of the keys the shell reads (Home and End as ESC [ 1 ~, ESC [ 4 ~,
// ESC O H, ESC O F, application-mode arrows, rxvt Ctrl+arrows) go out in the
// shell's own forms.
class TerminalKeys {
public:
    // False once the leave key came; nothing after it is taken.
    bool feed(std::span<const uint8_t> bytes);
    // The payloads ready to send; an unfinished sequence stays behind.
    std::vector<std::vector<uint8_t>> take();
    // The keyboard went quiet inside a sequence (a lone Esc): send it as it is.
    void flush();
    bool holding() const { return !sequence_.empty(); }
    bool left() const { return left_; }

private:
    void add_token(std::span<const uint8_t> token);
    void end_sequence();

    std::vector<uint8_t> sequence_;
    std::vector<uint8_t> current_;
    std::vector<std::vector<uint8_t>> ready_;
    bool left_ = false;
};

// The line `k37_peer shell` prints once when the terminal is narrower than
// the device shell's layout; empty when it is wide enough (or unknown, 0).
std::string narrow_terminal_warning(unsigned columns);

// Writes all of `data` to `fd`, retrying after signals; stops at an error.
void write_all(int fd, const void* data, size_t size);

struct ShellOptions {
    int in_fd = 0;
    int out_fd = 1;
    // Raw mode when the input is a terminal: Enter stays CR, Ctrl+C and
    // Ctrl+Z go to the device.
    bool raw = true;
};

// Opens a shell on the synchronised device and relays until the leave key,
// the end of the input, or the device closing the shell. A device that
// starts afresh meanwhile (the board's reset) gets a new shell, as a serial
// console shows the new banner. Returns the exit status of the program.
// `gone` tells that the device is known to be gone: the session ends.
int shell_session(ChannelPort& port, const ShellOptions& options = {}, const std::function<bool()>& gone = {});

// What a session shows when the device started afresh under it.
inline constexpr const char* kDeviceRestarted = "\r\n[device restarted]\r\n";

} // namespace intercom_peer
