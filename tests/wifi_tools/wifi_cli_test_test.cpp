// `wifi_cli_test` typed into the main shell over the link: its modes, its
// usage and its scans against the world of the radio model.
#include "wifi_tool_fixture.h"

#include "system/wifi_cli_test/wifi_cli_define.h"

#include "cli/shell/cli_tool_slot.h"

#include <cstdio>
#include <cstring>

using namespace wifi_tools_test;
using nwp_sim_wifi::Call;

namespace {

// The `wifi_init` usage line appears in both the full usage and the illegal-option message.
const std::string kInitUsage = "wifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", "
                               "\"client_ipv6\", \"eap-3\", \"transmit_test-6\"";
// This usage is printed for a missing command word and for any word not in the list.
const std::string kUsage = "Usage:\r\n"
                           "wifi_cli_test <cmd> <args>\r\n"
                           "Cmd list:\r\n"
                           "\t" + kInitUsage + "\r\n"
                           "\twifi_deinit Deinit Wi-Fi interface\r\n"
                           "\twifi_scan Start Wi-Fi scanning\r\n";

// Builds world text for the radio model with n networks: `Net i`, security i % 3 and rssi 40 + i.
// For example, i = 4 gives security 1 and rssi 44.
std::string world_of(int n) {
    std::string text;
    for(int i = 0; i < n; i++) {
        text += "ssid=\"Net " + std::to_string(i) + "\" security=" + std::to_string(i % 3) +
                " rssi=" + std::to_string(40 + i) + "\n";
    }
    return text;
}

// What the printout shows for the world's network `i` of `n`, by the
// command's own formats.
std::string row(int i) {
    // Follows the shape of `world_of`: the network column is always 1, the last two BSSID bytes
    // are i's high and low byte, and the channel is 1 + (i * 5) % 13. For example, i = 4 gives
    // channel 8. The RSSI is printed negated.
    char ssid[40];
    std::snprintf(ssid, sizeof(ssid), "Net %d", i);
    char text[160];
    std::snprintf(text, sizeof(text), "%-24s %4u,  %4u, ", ssid, unsigned(i % 3), 1u);
    std::string out = text;
    std::snprintf(text, sizeof(text), "  %02x:%02x:%02x:%02x:%02x:%02x, %4u,  -%u\r\n", 0x02, 0x37, 0xa9, 0x00,
                  unsigned(i >> 8), unsigned(i & 0xFF), unsigned(1 + (i * 5) % 13), unsigned(40 + i));
    return out + text;
}

// The SSID title starts the column line only when there are results. The BSSID, CHANNEL and RSSI
// titles are always printed, and the text ends with "End" and no line break.
std::string printout(int shown) {
    char head[64];
    std::snprintf(head, sizeof(head), "%lu scan results:\r\n", static_cast<unsigned long>(shown));
    std::string out = head;
    if(shown > 0) out += "\r\n   SSID                 SECURITY NETWORK";
    char columns[64];
    std::snprintf(columns, sizeof(columns), "%12s %12s %s\r\n", "BSSID", "CHANNEL", "RSSI");
    out += columns;
    for(int i = 0; i < shown; i++) out += row(i);
    return out + "End";
}

// Pairs the argument appended to `wifi_init` with its started line and the boot configuration
// fields that must follow.
struct ModeRow {
    const char* argument;
    const char* started;
    sl_wifi_region_code_t region;
    sl_wifi_operation_mode_t oper_mode;
    uint32_t feature, tcp_ip, ext_custom, bt, ext_tcp_ip, config;
};

// An empty argument gives the same line and configuration as " 2", the STA + AP mode.
const ModeRow kModeRows[] = {
    {" 0", "Started client mode", SL_WIFI_REGION_US, SL_WIFI_CLIENT_MODE, 0x81, 0x80020D0C, 0x28480000, 0,
        0x8000A100, 0x04000001},
    {" 1", "Started AP mode", SL_WIFI_REGION_US, SL_WIFI_ACCESS_POINT_MODE, 0x1, 0x10, 0x80000, 0, 0, 0},
    {" 2", "Started STA + AP mode", SL_WIFI_REGION_US, SL_WIFI_CONCURRENT_MODE, 0x4, 0x80000814, 0x20480000, 0,
        0x80000000, 0x1},
    {"", "Started STA + AP mode", SL_WIFI_REGION_US, SL_WIFI_CONCURRENT_MODE, 0x4, 0x80000814, 0x20480000, 0,
        0x80000000, 0x1},
    {" 3", "Started enterprise client mode", SL_WIFI_REGION_US, SL_WIFI_ENTERPRISE_CLIENT_MODE, 0x5, 0x80000804,
        0x28480000, 0, 0xA100, 0},
    {" 6", "Started Transmit Test mode", SL_WIFI_REGION_WORLD_DOMAIN, SL_WIFI_TRANSMIT_TEST_MODE, 0x81, 0x80000004,
        0x20000000, 0x40000000, 0x80000000, 0x1},
};

class WifiCliTest : public WifiToolFixture {
protected:
    void SetUp() override { boot(); }
};

TEST_F(WifiCliTest, UsageForNoWordOrAnUnlistedOne) {
    EXPECT_EQ(line("wifi_cli_test"), kUsage);
    EXPECT_EQ(line("wifi_cli_test wifi_start"), kUsage);
}

TEST_F(WifiCliTest, RefusedWhileAnotherToolRunsAndTheSlotFreeAfter) {
    // The tool slot is taken on the device, so `wifi_init` is refused and nothing is booted.
    on_device([] { EXPECT_TRUE(cli_tool_slot_take()); });
    EXPECT_EQ(line("wifi_cli_test wifi_init 0"), red("Another tool is running") + "\r\n");
    EXPECT_FALSE(nwp_sim::is_up());
    on_device([] { cli_tool_slot_release(); });
    EXPECT_EQ(line("wifi_cli_test wifi_init 0"), "Started client mode");
    // After a completed init the slot is not held.
    on_device([] { EXPECT_FALSE(cli_tool_slot_is_taken()); });
}

TEST_F(WifiCliTest, EachModeBootsWithItsConfiguration) {
    for(const ModeRow& m : kModeRows) {
        SCOPED_TRACE(m.started);
        EXPECT_EQ(line(std::string("wifi_cli_test wifi_init") + m.argument), m.started);
        ASSERT_TRUE(nwp_sim::is_up());
        expect_boot_config(device_config(m.region, {m.oper_mode, SL_WIFI_SYSTEM_WLAN_MODE, m.feature, m.tcp_ip,
                                                     0x80000000, m.ext_custom, m.bt, m.ext_tcp_ip, 0, 0, m.config}));
        // Deinit prints nothing, and it takes the radio down so the next row can boot again.
        EXPECT_EQ(line("wifi_cli_test wifi_deinit"), "");
        EXPECT_FALSE(nwp_sim::is_up());
    }
}

TEST_F(WifiCliTest, RefusedModesWordsAndTheSdkAnswers) {
    // Modes 4, 5 and 7 get the unsupported message followed directly by the 0xb36 failure, with no
    // line break between them.
    for(const char* mode : {"4", "5", "7"}) {
        EXPECT_EQ(line(std::string("wifi_cli_test wifi_init ") + mode),
                  "Selected Wi-Fi mode is not supported. Try 'help'Failed to start Wi-Fi interface: 0xb36\r\n");
    }
    EXPECT_FALSE(nwp_sim::is_up());
    // A word is refused with the outer shell's usage and the default mode is brought up.
    EXPECT_EQ(line("wifi_cli_test wifi_init client"), "wifi_cli_test wifi_init: illegal option -- client\r\n"
                                                       "usage: wifi_cli_test wifi_init " + kInitUsage + "\r\n"
                                                       "Started STA + AP mode");
    // After refusing the word, the default boot still uses concurrent mode.
    EXPECT_EQ(nwp_sim::boot_config().boot_config.oper_mode, SL_WIFI_CONCURRENT_MODE);
    // An init while the radio is already up fails with 0x12, and a second deinit fails with 0x11.
    EXPECT_EQ(line("wifi_cli_test wifi_init 0"), "Failed to start Wi-Fi interface: 0x12\r\n");
    EXPECT_EQ(line("wifi_cli_test wifi_deinit"), "");
    EXPECT_EQ(line("wifi_cli_test wifi_deinit"), "Failed to stop Wi-Fi interface: 0x11\r\n");
    nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21);
    EXPECT_EQ(line("wifi_cli_test wifi_init 0"), "Failed to start Wi-Fi interface: 0x21\r\n");
}

struct ScanRow {
    const char* name;
    int networks;
    int shown;
};

TEST_F(WifiCliTest, ScansPrintTheNetworksFoundUpToSixteen) {
    // Twenty networks show only 16, and an empty world gives the empty printout.
    const ScanRow rows[] = {{"two", 2, 2}, {"twenty", 20, 16}, {"none", 0, 0}};
    for(const ScanRow& r : rows) {
        SCOPED_TRACE(r.name);
        nwp_sim_wifi::set_world(world_of(r.networks));
        EXPECT_EQ(line("wifi_cli_test wifi_init 0"), "Started client mode");
        EXPECT_EQ(line("wifi_cli_test wifi_scan"), "Scanning...\r\n" + printout(r.shown));
        EXPECT_EQ(line("wifi_cli_test wifi_deinit"), "");
    }
}

TEST_F(WifiCliTest, ScanFailures) {
    nwp_sim_wifi::set_world(world_of(2));
    // A scan before any init fails with 0x11.
    EXPECT_EQ(line("wifi_cli_test wifi_scan"), "Failed to scan Wi-Fi: 0x11\r\n");
    EXPECT_EQ(line("wifi_cli_test wifi_init 0"), "Started client mode");
    nwp_sim_wifi::fail_next(Call::StartScan, 0x4321);
    EXPECT_EQ(line("wifi_cli_test wifi_scan"), "Failed to scan Wi-Fi: 0x4321\r\n");
    nwp_sim_wifi::fail_next(Call::ScanEnd, 0x1234);
    // The extra argument is reported but ignored. The empty printout comes before the `ScanEnd`
    // failure.
    EXPECT_EQ(line("wifi_cli_test wifi_scan extra"),
              "wifi_cli_test wifi_scan not used arg\r\nScanning...\r\n" + printout(0) +
                  "Failed to scan Wi-Fi: 0x1234\r\n");
}

TEST_F(WifiCliTest, AnAnswerAfterTheTimeOutWritesNothing) {
    nwp_sim_wifi::set_world(world_of(20));
    EXPECT_EQ(line("wifi_cli_test wifi_init 0"), "Started client mode");
    // The scan answer is delayed 12 s. The command gives up after at least 10 s with 0x7, before
    // `ScanEnd` is reached.
    nwp_sim_wifi::set_scan_answer(12 * kS);
    const uint64_t before = device->now_ns();
    EXPECT_EQ(line("wifi_cli_test wifi_scan"), "Scanning...\r\nFailed to scan Wi-Fi: 0x7\r\n");
    EXPECT_GE(device->now_ns() - before, 10 * kS);
    EXPECT_EQ(nwp_sim_wifi::call_count(Call::ScanEnd), 0u);
    // The late answer comes while the heap has moved on.
    run(3 * kS);
    EXPECT_EQ(nwp_sim_wifi::call_count(Call::ScanEnd), 1u);
    nwp_sim_wifi::set_scan_answer(1300 * kMs);
    // With a 1.3 s answer the scan completes and is capped at 16 results.
    EXPECT_EQ(line("wifi_cli_test wifi_scan"), "Scanning...\r\n" + printout(16));
}

// The callback and the printout with what no world file can give: more than
// the buffer holds, a length shorter than the count claims, full-length SSIDs.
TEST(WifiCliScanCallback, CopiesNoMoreThanTheLengthAndTheBufferHold) {
    // Holds a result header and 20 entries, each filled with its own letter, so any copied byte
    // shows which entry it came from.
    std::vector<uint8_t> sdk(sizeof(sl_wifi_scan_result_t) + 20 * sizeof(sl_wifi_scan_info_t), 0);
    auto* in = reinterpret_cast<sl_wifi_scan_result_t*>(sdk.data());
    in->scan_count = 20;
    for(int i = 0; i < 20; i++) std::memset(&in->scan_info[i], 'A' + i, sizeof(in->scan_info[i]));
    // The destination runs 64 bytes past `kWifiCliScanBufferSize`, and a 0xEE byte at that
    // boundary proves that nothing was written past it.
    std::vector<uint8_t> buffer(kWifiCliScanBufferSize + 64, 0xEE);
    auto* out = reinterpret_cast<sl_wifi_scan_result_t*>(buffer.data());

    EXPECT_EQ(scan_callback_handler(SL_WIFI_SCAN_RESULT_EVENT, in, static_cast<uint32_t>(sdk.size()), out), 0u);
    // The callback caps the count at 16 in the input as well as in the output.
    EXPECT_EQ(in->scan_count, 16u);
    EXPECT_EQ(out->scan_count, 16u);
    EXPECT_EQ(buffer[kWifiCliScanBufferSize], 0xEE);

    std::fill(buffer.begin(), buffer.end(), 0xEE);
    in->scan_count = 20;
    const uint32_t three = sizeof(sl_wifi_scan_result_t) + 3 * sizeof(sl_wifi_scan_info_t);
    // The length covers three entries plus 10 bytes, so only 3 whole entries are copied and the
    // byte after them keeps 0xEE.
    scan_callback_handler(SL_WIFI_SCAN_RESULT_EVENT, in, three + 10, out);
    EXPECT_EQ(out->scan_count, 3u);
    EXPECT_EQ(buffer[three], 0xEE);

    std::string shown;
    // Runs the printout on the booted device and captures the log it writes.
    ASSERT_TRUE(fw_test::run_booted([&] {
        fw_test::log_clear();
        show_scan_results(out);
        fflush(stdout);
        shown = fw_test::log_text();
    }));
    // The third entry is filled with 'C'. Its SSID is printed as at most 34 characters followed by
    // a space.
    EXPECT_NE(shown.find(std::string(34, 'C') + " "), std::string::npos) << shown;
    EXPECT_EQ(shown.find(std::string(35, 'C')), std::string::npos) << shown;
}

} // namespace
