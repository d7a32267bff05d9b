// The device as the Wi-Fi tools meet it: the link service, the main shell
// registry and the terminal service, driven through the main processor's
// terminal on virtual time; the radio scripted through the NWP model.
#pragma once

#include "text.h"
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
#include "mivo_hal_nwp.h"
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

// The configuration of the NWP's latest boot, member by member.
inline void expect_boot_config(const sl_wifi_device_configuration_t& expected) {
    const sl_wifi_device_configuration_t& c = nwp_sim::boot_config();
    const sl_wifi_system_boot_configuration_t& b = c.boot_config;
    const sl_wifi_system_boot_configuration_t& e = expected.boot_config;
    EXPECT_EQ(c.boot_option, expected.boot_option);
    EXPECT_EQ(c.mac_address, expected.mac_address);
    EXPECT_EQ(c.band, expected.band);
    EXPECT_EQ(c.region_code, expected.region_code);
    EXPECT_EQ(b.oper_mode, e.oper_mode);
    EXPECT_EQ(b.coex_mode, e.coex_mode);
    EXPECT_EQ(b.feature_bit_map, e.feature_bit_map);
    EXPECT_EQ(b.tcp_ip_feature_bit_map, e.tcp_ip_feature_bit_map);
    EXPECT_EQ(b.custom_feature_bit_map, e.custom_feature_bit_map);
    EXPECT_EQ(b.ext_custom_feature_bit_map, e.ext_custom_feature_bit_map);
    EXPECT_EQ(b.bt_feature_bit_map, e.bt_feature_bit_map);
    EXPECT_EQ(b.ext_tcp_ip_feature_bit_map, e.ext_tcp_ip_feature_bit_map);
    EXPECT_EQ(b.ble_feature_bit_map, e.ble_feature_bit_map);
    EXPECT_EQ(b.ble_ext_feature_bit_map, e.ble_ext_feature_bit_map);
    EXPECT_EQ(b.config_feature_bit_map, e.config_feature_bit_map);
    EXPECT_EQ(c.ta_pool.tx_ratio_in_buffer_pool, expected.ta_pool.tx_ratio_in_buffer_pool);
    EXPECT_EQ(c.ta_pool.rx_ratio_in_buffer_pool, expected.ta_pool.rx_ratio_in_buffer_pool);
    EXPECT_EQ(c.ta_pool.global_ratio_in_buffer_pool, expected.ta_pool.global_ratio_in_buffer_pool);
    EXPECT_EQ(c.efuse_data_type, expected.efuse_data_type);
    EXPECT_EQ(c.nwp_fw_image_number, expected.nwp_fw_image_number);
}

// A 2.4 GHz configuration without its own MAC address, pools at 0.
inline sl_wifi_device_configuration_t device_config(sl_wifi_region_code_t region,
                                                    sl_wifi_system_boot_configuration_t boot) {
    sl_wifi_device_configuration_t c{};
    c.boot_option = 0x31;
    c.band = SL_WIFI_BAND_MODE_2_4GHZ;
    c.region_code = region;
    c.boot_config = boot;
    return c;
}

using fw_test::count_of;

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
                for(;;) {
                    if(device_job() && !device_job_done()) {
                        device_job()();
                        device_job_done() = true;
                    }
                    mivo_delay_ms(1);
                }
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

    // Runs `job` on the device's "Test" thread and waits for it.
    void on_device(std::function<void()> job) {
        device_job_done() = false;
        device_job() = std::move(job);
        ASSERT_TRUE(term->run_until([] { return device_job_done(); }, 10 * kS));
        device_job() = nullptr;
    }
    static std::function<void()>& device_job() {
        static std::function<void()> job;
        return job;
    }
    static bool& device_job_done() {
        static bool done = false;
        return done;
    }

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

    // A start that fails at one step: the step's line is the last shown, the
    // radio is down again, the nested shell knows only its built-ins
    // (`probe` is one of the tool's subcommands) and closes without a second
    // stop (logged "Stopping" under `tag`).
    struct StartFailure {
        const char* name;
        std::function<void()> arm;
        std::string line;
    };
    void expect_failed_starts(const std::string& command, const std::string& prompt, const std::string& tag,
                              const std::string& probe, const std::vector<StartFailure>& rows) {
        for(const StartFailure& row : rows) {
            SCOPED_TRACE(row.name);
            boot();
            row.arm();
            Tool tool = open_tool(command, prompt);
            ASSERT_TRUE(term->wait_for(row.line, 5 * kS, tool.begin));
            run(500 * kMs);
            const std::vector<std::string> shown = notifications(tool.transcript(), prompt);
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back(), row.line);
            EXPECT_FALSE(nwp_sim::is_up());
            EXPECT_EQ(tool.run(probe), red("could not find command `" + probe + "`, try `help`"));
            ASSERT_TRUE(tool.exit());
            EXPECT_EQ(count_of(fw_test::log_text(), "[" + tag + "] \033[0mStopping"), 1u);
            tool.close();
        }
    }

    // Another user holds the processor (the Wi-Fi service's station): the
    // tool refuses to start with `line` (status 18), knows only its shell's
    // built-ins, and neither its start nor its exit boots or shuts down the
    // processor, which stays up for its holder.
    void expect_refused_while_held(const std::string& command, const std::string& prompt, const std::string& probe,
                                   const std::string& line) {
        on_device([] { ASSERT_TRUE(mivo_hal_nwp_init()); });
        const uint32_t boots = nwp_sim::boot_count();
        Tool tool = open_tool(command, prompt);
        ASSERT_TRUE(term->wait_for(line, 5 * kS, tool.begin)) << tool.transcript();
        run(500 * kMs);
        const std::vector<std::string> shown = notifications(tool.transcript(), prompt);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), line);
        EXPECT_EQ(tool.transcript().find("Wi-Fi initialization successful"), std::string::npos);
        EXPECT_EQ(tool.run(probe), red("could not find command `" + probe + "`, try `help`"));
        ASSERT_TRUE(tool.exit());
        tool.close();
        EXPECT_TRUE(nwp_sim::is_up());
        EXPECT_EQ(nwp_sim::boot_count(), boots);
        EXPECT_EQ(nwp_sim::shutdown_count(), 0u);
        bool released = false;
        on_device([&] { released = mivo_hal_nwp_deinit(); });
        EXPECT_TRUE(released);
        EXPECT_FALSE(nwp_sim::is_up());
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
