// The BLE radio tools as a factory user drives them: typed into the device's
// shell from the main processor's terminal over the simulated link, the
// scripted central on the simulated air, virtual time throughout.
#pragma once

#include "tool_shell.h"

#include "nwp_sim.h"
#include "nwp_sim_ble.h"

#include <functional>
#include <string>
#include <vector>

namespace ble_tools {

using tool_shell::kDeadline;
using tool_shell::kMs;
using tool_shell::kS;

inline const std::string R = "\033[31m";
inline const std::string O = "\033[0m";

// What a nested shell prints for a command it lacks.
std::string unknown_command(const std::string& name);

class ToolFixture : public tool_shell::ToolShellTest {
protected:
    std::string prompt;   // the nested shell's, e.g. "ibeacon"
    size_t tool_from = 0; // where the tool's output starts

    // The device's log level, as its main sets it.
    void SetUp() override;

    void run(uint64_t ns) { term->run(ns); }
    bool run_until(const std::function<bool()>& done, uint64_t timeout_ns = kDeadline) {
        return term->run_until(done, timeout_ns);
    }

    void enter(const std::string& command, const std::string& nested_prompt);
    std::string line(const std::string& text) { return nested(text); }

    // Notification lines shown in the nested shell since `from` (tool start
    // when 0), without their tag.
    std::vector<std::string> notes(size_t from = 0) const;
    bool has_note(const std::string& text) const { return note_count(text) > 0; }
    size_t note_count(const std::string& text) const;
    // Waits until the note `text` has been shown `count` times.
    bool wait_note(const std::string& text, size_t count = 1, uint64_t timeout_ns = kDeadline);
    // The terminal text since the tool started, without notifications.
    std::string plain() const { return tool_shell::without_notifications(term->text, tool_from).text; }
    const std::string& log() const { return fw_test::log_text(); }

    // "exit" typed while `storm` runs every `period_ns`; true when the main
    // prompt came back.
    bool leave_during(const std::function<void()>& storm, uint64_t period_ns);
};

// The latest boot's configuration is the BLE tools' shape with these values.
void expect_ble_tool_configuration(
    sl_wifi_system_coex_mode_t coex, uint32_t tcp_ip_feature_bit_map, uint32_t config_feature_bit_map);

} // namespace ble_tools
