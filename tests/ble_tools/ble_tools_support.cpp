/*
 * Helpers behind ToolFixture. Entering a tool records its nested prompt and the offset where its
 * output begins. The note readers scan the terminal text from that offset for tagged lines
 * carrying that prompt. wait_note and leave_during advance virtual time through run_until until
 * their condition holds or the timeout passes. expect_ble_tool_configuration checks, field by
 * field, the boot configuration the simulator last recorded.
 */
#include "ble_tools_support.h"

#include "mivo/core/log.h"

#include <algorithm>
#include <regex>

namespace ble_tools {

// The nested shell's refusal, wrapped in the same red and reset sequences as R and O, so callers
// compare it to whole lines.
std::string unknown_command(const std::string& name) {
    return "\033[31mcould not find command `" + name + "`, try `help`\033[0m";
}

void ToolFixture::SetUp() {
    // Each test boots the device with debug logging, so log() can find lines such as "Worker Stop"
    // or "Giving up on".
    boot([] { mivo_log_set_level(MivoLogLevelDebug); });
}

void ToolFixture::enter(const std::string& command, const std::string& nested_prompt) {
    // prompt must be set before any note is read, because notes() keeps only lines tagged with it.
    prompt = nested_prompt;
    // The base enter returns the terminal offset where the tool's output starts; notes() and
    // plain() ignore everything before it.
    tool_from = ToolShellTest::enter(command, nested_prompt);
}

std::vector<std::string> ToolFixture::notes(size_t from) const {
    // A note is a cyan "[tag]", a reset, then the message up to the first CR, two resets, an
    // erase-line sequence and CRLF; group 1 is the tag and group 2 the message.
    static const std::regex note(R"(\x1b\[96m\[([^\]]*)\]\x1b\[0m ([^\r]*)\x1b\[0m\x1b\[0K\r\n)");
    // from can move the scan later but never before the tool's start, so from 0 means tool_from.
    const size_t start = std::max(from, tool_from);
    std::vector<std::string> out;
    const std::string& t = term->text;
    for(std::sregex_iterator it(t.begin() + static_cast<std::ptrdiff_t>(start), t.end(), note), done; it != done;
        ++it) {
        // Notes tagged by other shells are dropped, so a line from the main shell never satisfies
        // a wait.
        if((*it)[1] == prompt) out.push_back((*it)[2]);
    }
    return out;
}

size_t ToolFixture::note_count(const std::string& text) const {
    const auto n = notes();
    // Only whole messages equal to text are counted; a message that merely contains it does not
    // count.
    return static_cast<size_t>(std::count(n.begin(), n.end(), text));
}

bool ToolFixture::wait_note(const std::string& text, size_t count, uint64_t timeout_ns) {
    return run_until([&] { return note_count(text) >= count; }, timeout_ns);
}

bool ToolFixture::leave_during(const std::function<void()>& storm, uint64_t period_ns) {
    // next starts at 0, so storm runs on the first check and then once per period_ns of device
    // time.
    uint64_t next = 0;
    // The main prompt is searched for only after this offset, so a prompt printed before "exit"
    // was typed cannot end the wait.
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

// Fields every BLE tool boots with; only the coexistence mode and two feature maps differ from
// tool to tool.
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
