// The device as the Wi-Fi tools meet it: the link service, the main shell
// registry and the terminal service, driven through the main processor's
// terminal on virtual time; the radio scripted through the NWP model.
#pragma once

#include "fw_test.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"
#include "intercom_peer/terminal.h"
#include "nwp_sim.h"
#include "nwp_sim_wifi.h"

#include "cli/cli.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/cli_intercom/cli_intercom.h"
#include "services/intercom/intercom.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wifi_tools_test {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kLineTimeout = 60 * kS;

const std::string kRed = "\033[31m";
const std::string kOff = "\033[0m";

inline std::string red(const std::string& text) {
    return kRed + text + kOff;
}

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for(size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The notifications shown above the prompt `prompt` (without ">: "), in order.
inline std::vector<std::string> notifications(const std::string& text, const std::string& prompt) {
    const std::string head = "\033[96m[" + prompt + "]\033[0m ";
    const std::string tail = "\033[0m\033[0K\r\n";
    std::vector<std::string> out;
    for(size_t at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
        at += head.size();
        const size_t end = text.find(tail, at);
        if(end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

class WifiToolFixture : public ::testing::Test {
protected:
    std::unique_ptr<intercom_peer::SimDevice> device;
    std::unique_ptr<intercom_peer::Peer> peer;
    std::unique_ptr<intercom_peer::Terminal> term;

    // `before`: model settings made on the device before any service starts.
    void boot(std::function<void()> before = nullptr) {
        fw_test::BootOptions options;
        options.before_scheduler = [] { mivo_hal_init_early(); };
        fw_test::boot(
            [before] {
                if(before) before();
                mivo_log_set_level(MivoLogLevelDebug);
                mivo_hal_init();
                mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
                cli_on_system_start();
                mivo_thread_start(mivo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
                for(;;) mivo_delay_ms(1000);
            },
            options);
        device = std::make_unique<intercom_peer::SimDevice>();
        peer = std::make_unique<intercom_peer::Peer>(*device, device.get());
        term = std::make_unique<intercom_peer::Terminal>(*peer);
        ASSERT_TRUE(peer->wait_sync(2 * kS));
        peer->run_until([] { return false; }, 150 * kMs);
    }

    void TearDown() override {
        if(!term) return;
        EXPECT_FALSE(sim::is_halted()) << fw_test::log_text();
        EXPECT_TRUE(term->faults.empty()) << term->faults.front();
    }

    void run(uint64_t ns) { term->run(ns); }

    // A tool's nested shell, typed into a fresh main shell. `open` returns
    // false when its prompt did not come.
    struct Tool {
        WifiToolFixture& f;
        std::string prompt; // "<prompt>>: " as printed
        size_t begin = 0;   // where the main shell's output began

        std::string& text() { return f.term->text; }
        // Everything since the tool was typed.
        std::string transcript() { return text().substr(begin); }
        // A subcommand's output: after its echo, up to the next prompt.
        std::string run(const std::string& line, uint64_t timeout_ns = kLineTimeout) {
            const size_t from = text().size();
            f.term->type(line + "\r");
            size_t start = std::string::npos, end = std::string::npos;
            const bool done = f.term->run_until(
                [&] {
                    if(start == std::string::npos) {
                        const size_t echo = text().find(line + "\r\n", from);
                        if(echo == std::string::npos) return false;
                        start = echo + line.size() + 2;
                    }
                    end = text().find("\r\n" + prompt, start);
                    return end != std::string::npos;
                },
                timeout_ns);
            EXPECT_TRUE(done) << line << "\n" << transcript();
            return done ? text().substr(start, end - start) : std::string();
        }
        // Leaves the nested shell; true once the main prompt is back.
        bool exit(uint64_t timeout_ns = kLineTimeout) {
            const size_t from = text().size();
            f.term->type("exit\r");
            return f.term->wait_for(intercom_peer::kShellPrompt, timeout_ns, from);
        }
        void close() {
            f.term->disconnect();
            f.term->run(200 * kMs);
        }
    };

    Tool open_tool(const std::string& command, const std::string& prompt, bool* opened = nullptr,
                   uint64_t timeout_ns = kLineTimeout) {
        Tool tool{*this, prompt + ">: "};
        const std::optional<size_t> at = term->open(timeout_ns);
        EXPECT_TRUE(at.has_value());
        tool.begin = at.value_or(term->text.size());
        term->type(command + "\r");
        const bool ok = term->wait_for("\r\n" + tool.prompt, timeout_ns, tool.begin);
        if(opened) *opened = ok;
        EXPECT_TRUE(ok || opened) << term->text.substr(tool.begin);
        return tool;
    }

    // One line in a fresh shell; the shell is gone again when it returns.
    std::string line(const std::string& text, uint64_t timeout_ns = kLineTimeout) {
        intercom_peer::LineResult result = intercom_peer::run_shell_line(*term, text, timeout_ns);
        EXPECT_TRUE(result.complete) << text << "\n" << term->text << fw_test::log_text();
        term->run(200 * kMs);
        return result.output;
    }
};

} // namespace wifi_tools_test
