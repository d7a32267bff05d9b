#pragma once
// The main processor's end of the shell channel: opens a shell on the
// device, types into it and collects what it prints. Works over any link
// the peer runs on (the in-process device or a running device program).

#include "intercom_peer/channel_port.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace intercom_peer {

inline constexpr const char* kShellPrompt = "\r\n917>: ";

class Terminal {
public:
    explicit Terminal(ChannelPort& peer) : peer_(peer) {}

    void send(std::initializer_list<uint8_t> message);
    void spawn() { send({kTerminalSpawn}); }
    void disconnect() { send({kTerminalDisconnect}); }
    // As Data messages of at most 63 bytes.
    void type(const std::string& text);

    bool run_until(const std::function<bool()>& done, uint64_t timeout_ns);
    void run(uint64_t ns) {
        run_until([] { return false; }, ns);
    }
    // Output since `from` holds `needle`.
    bool wait_for(const std::string& needle, uint64_t timeout_ns, size_t from = 0);
    bool wait_disconnect(uint64_t timeout_ns);
    // Spawns and waits for the first prompt; where the new shell's output
    // starts, or nothing when no prompt came in time.
    std::optional<size_t> open(uint64_t timeout_ns);

    std::string text;        // every Data byte, in order
    std::vector<char> kinds; // 'D' per Data message, 'X' per Disconnect
    size_t disconnects = 0;
    // What the device sent that a terminal never gets (bad frames, a status
    // other than Data or Disconnect, a wrong length), one line each.
    std::vector<std::string> faults;

private:
    void collect();

    ChannelPort& peer_;
};

// What one line printed in a fresh shell: from after its echo up to and
// with the "RET:" line, or up to the next prompt when there is none.
struct LineResult {
    bool complete = false; // the next prompt came in time: the command ended
    std::string output;
    std::optional<bool> ok; // "RET: 0" or "RET: 1", when there was one
    bool unknown = false;   // a shell said it has no such command
    // The prompt of a tool's own shell the line left waiting for more lines
    // (each Enter of the line had its prompt, the last one the tool's);
    // `output` is what came before it.
    std::string nested;
};

// Opens a shell, runs `line` in it and closes it again. A CR in `line` is
// an Enter: it may type on into a tool's own shell.
LineResult run_shell_line(Terminal& terminal, const std::string& line, uint64_t timeout_ns);

} // namespace intercom_peer
