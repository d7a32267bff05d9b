#pragma once
// Tools in nested shells, typed into over the simulated link from the main
// processor's terminal on virtual time: a booted device with the link and
// its shell, and the helpers that read a nested shell's transcript.
#include "fw_test.h"

#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"
#include "intercom_peer/terminal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tool_shell {

inline constexpr uint64_t kMs = 1000000;
inline constexpr uint64_t kS = 1000 * kMs;
inline constexpr uint64_t kDeadline = 10 * kS;

// The terminal text from `from` on without the notification blocks (tagged
// lines and the redrawn input line after them), so a typed line reads as
// typed; `raw` maps each kept byte to its place in the original.
struct Plain {
    std::string text;
    std::vector<size_t> raw;
};
Plain without_notifications(const std::string& text, size_t from);

// Occurrences of `needle` in `text` from `from` on.
size_t count(const std::string& text, const std::string& needle, size_t from = 0);

// The device as it starts the link and its shell; `extra` runs on the
// scenario thread after the main registry exists, before the terminal
// service starts.
class ToolShellTest : public ::testing::Test {
protected:
    std::unique_ptr<intercom_peer::SimDevice> device;
    std::unique_ptr<intercom_peer::Peer> peer;
    std::unique_ptr<intercom_peer::Terminal> term;

    void boot(std::function<void()> extra = nullptr);
    void TearDown() override;

    // Opens the main shell and types `command`; waits for "\r\n<prompt>>: ".
    // Where the command's output starts.
    size_t enter(const std::string& command, const std::string& prompt);
    // A line at the nested prompt: what it printed between its echo and the
    // next prompt (worker lines are printed only between commands). `end`:
    // where that prompt ends in the raw text.
    std::string nested(const std::string& line, size_t* end = nullptr);
    // "exit" at the nested prompt, waiting for the main prompt: where the
    // nested shell's output ended (after the echo), in the raw text.
    size_t leave();
    // Runs `job` on a firmware thread and waits until it returned.
    void on_device(std::function<void()> job);

private:
    std::string nested_prompt_;
};

} // namespace tool_shell
