#include "ble_tools_support.h"

#include "cli/cli.h"
#include "mivo/core/log.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/cli_intercom/cli_intercom.h"
#include "services/intercom/intercom.h"

#include <sim_harness.h>

#include <algorithm>
#include <regex>

namespace ble_tools {

namespace {

const std::regex& note_line() {
    static const std::regex line(R"(\x1b\[96m\[([^\]]*)\]\x1b\[0m ([^\r]*)\x1b\[0m\x1b\[0K\r\n)");
    return line;
}

// A notification block: its lines and the redrawn input line after them.
const std::regex& note_block() {
    static const std::regex block(R"(\x1b\[1G(\x1b\[96m\[[^\]]*\]\x1b\[0m [^\r]*\x1b\[0m\x1b\[0K\r\n)+)"
                                  R"(\x1b\[1G[^\x1b]*>: [^\x1b]*\x1b\[0K\x1b\[[0-9]+G)");
    return block;
}

std::string strip_blocks(const std::string& text) {
    return std::regex_replace(text, note_block(), "");
}

} // namespace

std::string unknown_command(const std::string& name) {
    return "\033[31mcould not find command `" + name + "`, try `help`\033[0m";
}

void ToolFixture::SetUp() {
    fw_test::BootOptions options;
    options.before_scheduler = [] { mivo_hal_init_early(); };
    fw_test::boot(
        [] {
            // As the device's main sets it.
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
    run(150 * kMs);
}

void ToolFixture::TearDown() {
    EXPECT_FALSE(sim::is_halted()) << log();
    EXPECT_TRUE(term->faults.empty()) << term->faults.front();
}

void ToolFixture::enter(const std::string& command, const std::string& nested_prompt) {
    prompt = nested_prompt;
    ASSERT_TRUE(term->open(kDeadline)) << term->text;
    tool_from = term->text.size();
    term->type(command + "\r");
    ASSERT_TRUE(term->wait_for("\r\n" + prompt + ">: ", kDeadline, tool_from)) << term->text.substr(tool_from);
}

std::string ToolFixture::line(const std::string& text) {
    const size_t from = term->text.size();
    term->type(text + "\r");
    const std::string echo = text + "\r\n";
    const std::string next = "\r\n" + prompt + ">: ";
    std::string out;
    const bool done = run_until([&] {
        const std::string p = strip_blocks(term->text.substr(from));
        const size_t start = p.find(echo);
        if(start == std::string::npos) return false;
        const size_t end = p.find(next, start + echo.size());
        if(end == std::string::npos) return false;
        out = p.substr(start + echo.size(), end - start - echo.size());
        return true;
    });
    EXPECT_TRUE(done) << text << ": " << term->text.substr(from) << log();
    return out;
}

void ToolFixture::leave() {
    const size_t from = term->text.size();
    term->type("exit\r");
    ASSERT_TRUE(term->wait_for(intercom_peer::kShellPrompt, kDeadline, from)) << term->text.substr(from) << log();
}

std::vector<std::string> ToolFixture::notes(size_t from) const {
    const size_t start = std::max(from, tool_from);
    std::vector<std::string> out;
    const std::string& t = term->text;
    for(std::sregex_iterator it(t.begin() + static_cast<std::ptrdiff_t>(start), t.end(), note_line()), done;
        it != done; ++it) {
        if((*it)[1] == prompt) out.push_back((*it)[2]);
    }
    return out;
}

bool ToolFixture::has_note(const std::string& text) const {
    return note_count(text) > 0;
}

size_t ToolFixture::note_count(const std::string& text) const {
    const auto n = notes();
    return static_cast<size_t>(std::count(n.begin(), n.end(), text));
}

bool ToolFixture::wait_note(const std::string& text, size_t count, uint64_t timeout_ns) {
    return run_until([&] { return note_count(text) >= count; }, timeout_ns);
}

std::string ToolFixture::plain() const {
    return strip_blocks(term->text.substr(tool_from));
}

bool ToolFixture::leave_during(const std::function<void()>& storm, uint64_t period_ns) {
    uint64_t next = 0;
    const size_t from = term->text.size();
    term->type("exit\r");
    return run_until([&] {
        const uint64_t now = device->now_ns();
        if(now >= next) {
            next = now + period_ns;
            storm();
        }
        return term->text.find(intercom_peer::kShellPrompt, from) != std::string::npos;
    });
}

void expect_ble_tool_configuration(
    sl_wifi_system_coex_mode_t coex, uint32_t tcp_ip_feature_bit_map, uint32_t config_feature_bit_map) {
    const sl_wifi_device_configuration_t& c = nwp_sim::boot_config();
    EXPECT_EQ(c.boot_option, 0x31);
    EXPECT_EQ(c.mac_address, nullptr);
    EXPECT_EQ(c.band, SL_WIFI_BAND_MODE_2_4GHZ);
    EXPECT_EQ(c.region_code, SL_WIFI_REGION_US);
    const sl_wifi_system_boot_configuration_t& b = c.boot_config;
    EXPECT_EQ(b.oper_mode, SL_WIFI_CLIENT_MODE);
    EXPECT_EQ(b.coex_mode, coex);
    EXPECT_EQ(b.feature_bit_map, 0xB0u);
    EXPECT_EQ(b.tcp_ip_feature_bit_map, tcp_ip_feature_bit_map);
    EXPECT_EQ(b.custom_feature_bit_map, 0x80000000u);
    EXPECT_EQ(b.ext_custom_feature_bit_map, 0xA0480000u);
    EXPECT_EQ(b.bt_feature_bit_map, 0xC0000000u);
    EXPECT_EQ(b.ext_tcp_ip_feature_bit_map, 0x80000000u);
    EXPECT_EQ(b.ble_feature_bit_map, 0xC81E1A50u);
    EXPECT_EQ(b.ble_ext_feature_bit_map, 0x802u);
    EXPECT_EQ(b.config_feature_bit_map, config_feature_bit_map);
    EXPECT_EQ(c.ta_pool.tx_ratio_in_buffer_pool, 0);
    EXPECT_EQ(c.ta_pool.rx_ratio_in_buffer_pool, 0);
    EXPECT_EQ(c.ta_pool.global_ratio_in_buffer_pool, 0);
    EXPECT_EQ(c.efuse_data_type, 0);
    EXPECT_EQ(c.nwp_fw_image_number, 0);
}

} // namespace ble_tools
