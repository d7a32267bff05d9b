// `wifi_rf_test` over the link: transmit tests, receive statistics runs from
// scripted reports, its guards, and stops under report storms.
#include "wifi_tool_fixture.h"

#include "system/wifi_rf_test/wifi_rf_test.h"

#include <algorithm>
#include <cstdio>

using namespace wifi_tools_test;
using nwp_sim_wifi::Call;
using nwp_sim_wifi::CallRecord;
using nwp_sim_wifi::StatsReport;

namespace {

// The tool's name doubles as the prompt that the notification parsing keys on.
const std::string kPrompt = "wifi_rf_test";
const std::string kNote =
    "NOTE: Receive stats testing should be done in a controlled environment (RF shield box or chamber).";
// A successful rx prints this. When the report fails to start, only kNote is printed.
const std::string kRxStarted = "Receive Statistics...\r\n" + kNote;
// When a rate is not recognised, the accepted rate names are listed in this order. Rate 7 is not
// among them.
const std::string kRateNames = "  1  2  5.5  11  6  9  12  18  24  36  48  54  MCS0  MCS1  MCS2  MCS3  MCS4  MCS5  "
                               "MCS6  MCS7  MCS7_SG  802.11b_1  802.11b_5.5  802.11g  802.11n\r\n";
const std::string kModeNames = "  burst  continuous  cw  cw_low  cw_high\r\n";

// Setters and rx are allowed in state 0 only. The tests show state 1 during a receive run and
// state 2 during a transmit test.
std::string state_refused(int state) {
    return red("invalid state " + std::to_string(state) + "; expected to be in state 0\r\n");
}

// Keeps the call log's order, so back() is the latest call of that kind.
std::vector<CallRecord> calls_of(Call call) {
    std::vector<CallRecord> out;
    for(const CallRecord& r : nwp_sim_wifi::calls()) {
        if(r.call == call) out.push_back(r);
    }
    return out;
}

// These are the five notification lines of one counted report, with the spelling the tool prints.
// The arguments are (packet, fail, pass, rssi), but the lines print fail before pass, and rssi is
// shown negated.
std::vector<std::string> block(int packet, int fail, int pass, int rssi) {
    return {"WIFI STATS Recieved packet# " + std::to_string(packet), "Rx Stats",
            "crc_fail_cnt: " + std::to_string(fail), "crc_pass_cnt: " + std::to_string(pass),
            "rssi: -" + std::to_string(rssi)};
}

class WifiRfTest : public WifiToolFixture {
protected:
    void SetUp() override { boot(); }

    // Waits up to 5 s for "start_app: 1", so that no command is sent before the app has finished
    // its startup.
    Tool open() {
        Tool tool = open_tool("wifi_rf_test", kPrompt);
        EXPECT_TRUE(term->wait_for("start_app: 1", 5 * kS, tool.begin)) << tool.transcript();
        return tool;
    }

    // Runs until the worker has stopped the report (or the time-out).
    bool until_report_stopped(size_t stops_before, uint64_t timeout_ns) {
        // Compares against the stops counted before the run, so a second run in the same test
        // waits for its own StatsStop.
        return term->run_until([&] { return calls_of(Call::StatsStop).size() > stops_before; }, timeout_ns);
    }
};

TEST_F(WifiRfTest, StartsOnItsOwnDeviceWithTheInternalAntenna) {
    Tool tool = open();
    const std::string t = tool.transcript();
    EXPECT_NE(t.find("wifi_rf_test\r\n\r\n+---------------------------------+\r\n"
                     "| Welcome to Wi-Fi RF test shell! |\r\n"
                     "+---------------------------------+\r\n\r\n"
                     "Read the manual: docs/tools/wifi_rf_test.md\r\n"),
              std::string::npos)
        << t;
    // Exactly two notifications follow startup: the Wi-Fi init and the app start.
    EXPECT_EQ(notifications(t, kPrompt), (std::vector<std::string>{"Wi-Fi initialization successful", "start_app: 1"}));
    expect_boot_config(device_config(SL_WIFI_REGION_WORLD_DOMAIN,
        {SL_WIFI_TRANSMIT_TEST_MODE, SL_WIFI_SYSTEM_WLAN_MODE, 0x81, 0x80000004, 0x80000000, 0x20000000, 0x40000000,
            0x80000000, 0, 0, 1}));
    // The antenna is set exactly once, to the internal one, and the stats callback is registered
    // once.
    const auto antenna = calls_of(Call::Antenna);
    ASSERT_EQ(antenna.size(), 1u);
    EXPECT_EQ(antenna[0].value, static_cast<uint32_t>(SL_WIFI_ANTENNA_INTERNAL));
    EXPECT_EQ(nwp_sim_wifi::call_count(Call::SetCallback), 1u);

    // The defaults, as the first start shows them.
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    const auto start = calls_of(Call::TransmitStart);
    ASSERT_EQ(start.size(), 1u);
    const auto r = start[0].as<sl_si91x_request_tx_test_info_t>();
    EXPECT_EQ(r.enable, 1);
    EXPECT_EQ(r.power, 127);
    EXPECT_EQ(r.rate, 139);
    EXPECT_EQ(r.length, 100);
    EXPECT_EQ(r.mode, 0);
    EXPECT_EQ(r.channel, 1);
    // Exit while transmitting stops the test once and takes the processor down.
    ASSERT_TRUE(tool.exit());
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_EQ(calls_of(Call::TransmitStop).size(), 1u);
}

TEST_F(WifiRfTest, ThreeReportsFirstDiscardedThenAveragesAndTotals) {
    // These are four one-second reports. The first, 50/50 with rssi 10, must not show. The next
    // three are numbered 1 to 3.
    nwp_sim_wifi::set_stats_script({{50, 50, 10, 1 * kS}, {90, 10, 40, 1 * kS}, {80, 20, 40, 1 * kS},
                                    {100, 0, 40, 1 * kS}});
    Tool tool = open();
    const size_t from = term->text.size();
    EXPECT_EQ(tool.run("rx 3"), kRxStarted);
    ASSERT_TRUE(until_report_stopped(0, 10 * kS));
    // The extra 100 ms lets the last notifications reach the terminal after the stop call.
    run(100 * kMs);
    std::vector<std::string> expected;
    for(const auto& b : {block(1, 10, 90, 40), block(2, 20, 80, 40), block(3, 0, 100, 40)}) {
        expected.insert(expected.end(), b.begin(), b.end());
    }
    // The averages are the mean of the per-report percentages: (90 + 80 + 100) / 3 = 90 pass and
    // (10 + 20 + 0) / 3 = 10 fail.
    expected.push_back("CRC Average pass% = 90.000000,         CRC Average fail% = 10.000000");
    // The totals are 90 + 80 + 100 = 270 passes and 10 + 20 + 0 = 30 fails.
    expected.push_back("Total : total_crc_pass 270, total_crc_fail 30");
    EXPECT_EQ(notifications(term->text.substr(from), kPrompt), expected);
    const auto start = calls_of(Call::StatsStart);
    ASSERT_EQ(start.size(), 1u);
    // One start is recorded, and its value is 1.
    EXPECT_EQ(start[0].value, 1u);
    // Four reports were delivered: the discarded one and the three counted.
    EXPECT_EQ(nwp_sim_wifi::stats_reports(), 4u);
    const std::string& log = fw_test::log_text();
    EXPECT_NE(log.find("Stop Statistics Report"), std::string::npos);
    EXPECT_NE(log.find("Start Statistic Report Success"), std::string::npos);
    // Idle again: a setter is taken, a second run starts.
    EXPECT_EQ(tool.run("set_power 10"), "Power set to 10\r\n");
    EXPECT_EQ(tool.run("rx 1"), kRxStarted);
    ASSERT_TRUE(until_report_stopped(1, 10 * kS));
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiRfTest, ARunOfThreeHundredEndsAfterReportThreeHundredAndOne) {
    nwp_sim_wifi::set_stats_script({{60, 40, 33, 100 * kMs}});
    Tool tool = open();
    const size_t from = term->text.size();
    EXPECT_EQ(tool.run("rx 300"), kRxStarted);
    ASSERT_TRUE(until_report_stopped(0, 60 * kS));
    run(1 * kS);
    // The first of 301 reports is discarded and 300 are counted, after which the worker stops.
    EXPECT_EQ(nwp_sim_wifi::stats_reports(), 301u);
    const std::vector<std::string> shown = notifications(term->text.substr(from), kPrompt);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(count_of(term->text.substr(from), "WIFI STATS Recieved packet# "), 300u);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "WIFI STATS Recieved packet# 300"), shown.end());
    EXPECT_EQ(shown[shown.size() - 2], "CRC Average pass% = 60.000000,         CRC Average fail% = 40.000000");
    // The packet totals are 16-bit: 300 x 60 and 300 x 40 wrap.
    EXPECT_EQ(shown.back(), "Total : total_crc_pass " + std::to_string((300 * 60) % 65536) +
                                ", total_crc_fail " + std::to_string(300 * 40));
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiRfTest, AReportWithoutPacketsAddsNothingToTheAverages) {
    // The first report is discarded. Of the two counted, one has no packets, so it gives 0 to each
    // percentage sum: (0 + 75) / 2 = 37.5 pass and (0 + 25) / 2 = 12.5 fail.
    nwp_sim_wifi::set_stats_script({{0, 0, 0, 1 * kS}, {0, 0, 30, 1 * kS}, {75, 25, 30, 1 * kS}});
    Tool tool = open();
    const size_t from = term->text.size();
    EXPECT_EQ(tool.run("rx 2"), kRxStarted);
    ASSERT_TRUE(until_report_stopped(0, 10 * kS));
    run(100 * kMs);
    const std::vector<std::string> shown = notifications(term->text.substr(from), kPrompt);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "CRC Average pass% = 37.500000,         CRC Average fail% = 12.500000");
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiRfTest, AFailureEventDoesNotEndTheRun) {
    nwp_sim_wifi::set_stats_script({{90, 10, 40, 1 * kS}});
    Tool tool = open();
    EXPECT_EQ(tool.run("rx 2"), kRxStarted);
    // At 1.5 s the discarded first report has arrived and the first counted one, due at 2 s, has
    // not.
    run(1500 * kMs);
    nwp_sim_wifi::stats_fail_event(0x99);
    run(100 * kMs);
    // The failure event does not stop the report.
    EXPECT_TRUE(calls_of(Call::StatsStop).empty());
    ASSERT_TRUE(until_report_stopped(0, 10 * kS));
    // Three reports were delivered: the discarded one and the two counted.
    EXPECT_EQ(nwp_sim_wifi::stats_reports(), 3u);
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiRfTest, RxArgumentsAndTheStatesTheyLeave) {
    Tool tool = open();
    // A refused argument prints the error followed by the note.
    const std::string invalid = red("invalid argument\r\n") + kNote;
    // A refused argument changes no state: Idle stays Idle, Transmit keeps
    // transmitting.
    EXPECT_EQ(tool.run("rx many"), invalid);
    EXPECT_EQ(tool.run("set_power 10"), "Power set to 10\r\n");
    // In Idle, tx_stop does nothing and says so.
    EXPECT_EQ(tool.run("tx_stop"), "Transmit test not started\r\n");
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    EXPECT_EQ(tool.run("rx abc"), invalid);
    EXPECT_TRUE(nwp_sim_wifi::transmitting());
    // During a transmit test the setter is refused with state 2.
    EXPECT_EQ(tool.run("set_channel 3"), state_refused(2));
    EXPECT_EQ(tool.run("tx_stop"), "Transmit test stop Success\r\n");
    // A run of no reports would never end.
    EXPECT_EQ(tool.run("rx 0"), invalid);
    // The channel frequency is 2407 + 5 × channel MHz, so channel 3 gives 2422.
    EXPECT_EQ(tool.run("set_channel 3"), "Channel set: 2422 MHz\r\n");
    EXPECT_TRUE(calls_of(Call::StatsStart).empty());
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    // rx in Transmit stops the test first.
    EXPECT_EQ(tool.run("rx 2"), "Transmit test stop Success\r\n" + kRxStarted);
    EXPECT_FALSE(nwp_sim_wifi::transmitting());
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    // A report that does not start leaves the state Receive, without a worker.
    nwp_sim_wifi::fail_next(Call::StatsStart, 0x31);
    EXPECT_EQ(tool.run("rx 2"), "Transmit test stop Success\r\n" + kNote);
    // After the failed start the state is 1, and any rx, even with a bad argument, is refused
    // before its argument is parsed.
    EXPECT_EQ(tool.run("rx 2"), "Receive test already enabled\r\n");
    EXPECT_EQ(tool.run("rx abc"), "Receive test already enabled\r\n");
    EXPECT_EQ(tool.run("set_power 10"), state_refused(1));
    ASSERT_TRUE(tool.exit());
}

struct GuardRow {
    const char* line;
    std::string output;
};

TEST_F(WifiRfTest, SettersAndTheirGuards) {
    Tool tool = open();
    // Power must lie in 2 to 18 or be exactly 127. Values 19 and 126 pass the outer 2 to 127 bound
    // but fail the set, so they get the first message. Values 1, -1 and 200 fail the outer bound
    // and get the second. The accepted rows run last, leaving power 2, channel 14, mode continuous
    // and rate 802.11g.
    const GuardRow rows[] = {
        {"set_power 19", red("argument out of bounds; expected >= 2, <= 18, or 127\r\n")},
        {"set_power 126", red("argument out of bounds; expected >= 2, <= 18, or 127\r\n")},
        {"set_power 200", red("argument out of bounds; expected >= 2, <= 127\r\n")},
        {"set_power 1", red("argument out of bounds; expected >= 2, <= 127\r\n")},
        {"set_power -1", red("argument out of bounds; expected >= 2, <= 127\r\n")},
        {"set_power high", red("expected numeric argument\r\n")},
        {"set_channel -1", red("argument out of bounds; expected >= 1, <= 14\r\n")},
        {"set_channel 40", red("argument out of bounds; expected >= 1, <= 14\r\n")},
        {"set_channel", red("expected numeric argument\r\n")},
        {"set_mode wave", red("unrecognized variant\r\n") + "available variants:\r\n" + kModeNames},
        {"set_mode", red("expected string argument\r\n") + "available variants:\r\n" + kModeNames},
        {"set_rate 7", red("unrecognized variant\r\n") + "available variants:\r\n" + kRateNames},
        {"set_power 18", "Power set to 18\r\n"},
        {"set_power 127", "Power set to 127\r\n"},
        {"set_power 2", "Power set to 2\r\n"},
        {"set_channel 1", "Channel set: 2412 MHz\r\n"},
        {"set_channel 13", "Channel set: 2472 MHz\r\n"},
        {"set_channel 14", "Channel set: 2484 MHz\r\n"},
        {"set_mode continuous", "Mode set\r\n"},
        {"set_rate 54", "Rate set\r\n"},
        {"set_rate 802.11g", "Rate set\r\n"},
    };
    // The rows run in order, and each accepted setter overwrites the earlier one.
    for(const GuardRow& row : rows) EXPECT_EQ(tool.run(row.line), row.output) << row.line;
    // Setters only store their values. The startup antenna call is the only call logged.
    EXPECT_TRUE(nwp_sim_wifi::calls().size() == calls_of(Call::Antenna).size()) << "a setter reached the radio";
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    const auto r = calls_of(Call::TransmitStart).back().as<sl_si91x_request_tx_test_info_t>();
    EXPECT_EQ(r.power, 2);
    EXPECT_EQ(r.channel, 14);
    // With set_rate 802.11g the request carries rate 139, the same rate as the defaults, and
    // continuous maps to mode 1.
    EXPECT_EQ(r.rate, 139);
    EXPECT_EQ(r.mode, 1);
    // Rate changes are refused during a transmit test like the other setters.
    EXPECT_EQ(tool.run("set_rate MCS0"), state_refused(2));
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiRfTest, TxStartRunsABurstFirstInAnyModeButBurst) {
    Tool tool = open();
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    EXPECT_EQ(calls_of(Call::TransmitStart).size(), 1u);
    EXPECT_EQ(tool.run("tx_stop"), "Transmit test stop Success\r\n");
    EXPECT_EQ(tool.run("set_mode cw"), "Mode set\r\n");
    const size_t from = nwp_sim_wifi::calls().size();
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    const auto calls = nwp_sim_wifi::calls();
    // In cw mode, tx_start makes three radio calls: a start with mode 1, a stop 200 to 203 ms
    // later, and a start with mode 2.
    ASSERT_EQ(calls.size(), from + 3);
    EXPECT_EQ(calls[from].call, Call::TransmitStart);
    EXPECT_EQ(calls[from].as<sl_si91x_request_tx_test_info_t>().mode, 1);
    EXPECT_EQ(calls[from + 1].call, Call::TransmitStop);
    EXPECT_GE(calls[from + 1].at_ns - calls[from].at_ns, 200 * kMs);
    EXPECT_LE(calls[from + 1].at_ns - calls[from].at_ns, 203 * kMs);
    EXPECT_EQ(calls[from + 2].call, Call::TransmitStart);
    EXPECT_EQ(calls[from + 2].as<sl_si91x_request_tx_test_info_t>().mode, 2);
    EXPECT_TRUE(nwp_sim_wifi::transmitting());
    // Started twice: the radio refuses, the state stays Transmit.
    EXPECT_EQ(tool.run("tx_start"), red("Transmit test start failed 0x2\r\n"));
    EXPECT_EQ(tool.run("tx_stop"), "Transmit test stop Success\r\n");
    nwp_sim_wifi::fail_next(Call::TransmitStop, 0x77);
    // tx_start in Transmit first stops the running test. When that stop fails, the code is printed
    // in hex without 0x and nothing is started.
    EXPECT_EQ(tool.run("tx_start"), red("Transmit failed to stop 77\r\n"));
    // After a failed stop the state is still Transmit, so this tx_stop reaches the radio and
    // succeeds.
    EXPECT_EQ(tool.run("tx_stop"), "Transmit test stop Success\r\n");
    nwp_sim_wifi::fail_next(Call::TransmitStop, 0x78);
    EXPECT_EQ(tool.run("tx_start"), red("Transmit failed to stop 78\r\n"));
    nwp_sim_wifi::fail_next(Call::TransmitStop, 0x79);
    // A failing tx_stop prints its code, but the state still leaves Transmit, as the following
    // "not started" shows.
    EXPECT_EQ(tool.run("tx_stop"), red("Transmit test stop failed 0x79\r\n"));
    EXPECT_EQ(tool.run("tx_stop"), "Transmit test not started\r\n");
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiRfTest, TxStartDuringAReceiveRunEndsItsWorker) {
    nwp_sim_wifi::set_stats_script({{90, 10, 40, 1 * kS}});
    Tool tool = open();
    EXPECT_EQ(tool.run("rx 10"), kRxStarted);
    // 2.5 s gives the discarded report at 1 s and one counted report at 2 s.
    run(2500 * kMs);
    EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
    // tx_start during a run stops the report once and logs one Stop. Afterwards no notification
    // comes out in 3 s.
    EXPECT_EQ(calls_of(Call::StatsStop).size(), 1u);
    EXPECT_EQ(count_of(fw_test::log_text(), "[WifiRfTestApp] \033[0mStop\r"), 1u);
    const size_t from = term->text.size();
    run(3 * kS);
    EXPECT_TRUE(notifications(term->text.substr(from), kPrompt).empty());
    // A new run counts from the start again.
    EXPECT_EQ(tool.run("rx 1"), "Transmit test stop Success\r\n" + kRxStarted);
    ASSERT_TRUE(until_report_stopped(1, 10 * kS));
    run(100 * kMs);
    const std::vector<std::string> shown = notifications(term->text.substr(from), kPrompt);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "WIFI STATS Recieved packet# 1");
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiRfTest, AFailedStartLeavesOnlyTheBuiltIns) {
    // Each row injects a failure at one startup step, so rx prints that step's red message with
    // its code.
    expect_failed_starts("wifi_rf_test", kPrompt, "WifiRfTestApp", "rx", {
        {"boot", [] { nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21); },
            red("Failed to start Wi-Fi client interface: 0x21")},
        {"callback", [] { nwp_sim_wifi::fail_next(Call::SetCallback, 0x22); },
            red("Failed to set stats callback: 0x22")},
        {"antenna", [] { nwp_sim_wifi::fail_next(Call::Antenna, 0x23); }, red("Failed to start set Antenna: 0x23")},
    });
}

TEST_F(WifiRfTest, RefusedWhileAnotherUserHoldsTheProcessor) {
    expect_refused_while_held("wifi_rf_test", kPrompt, "rx", red("Failed to start Wi-Fi client interface: 0x12"));
}

// Every block shown is whole: the script keeps pass + fail = 100 and rssi =
// pass / 2, and the packet numbers climb.
void expect_whole_blocks(const std::vector<std::string>& shown) {
    int last = 0;
    for(size_t i = 0; i < shown.size(); i++) {
        int packet = 0;
        // Lines that do not start a block are skipped, so the averages and totals lines are
        // ignored.
        if(std::sscanf(shown[i].c_str(), "WIFI STATS Recieved packet# %d", &packet) != 1) continue;
        // A block header must be followed by its four lines. A truncated block ends the check
        // here.
        ASSERT_LT(i + 4, shown.size());
        int fail = -1, pass = -1, rssi = -1;
        EXPECT_EQ(shown[i + 1], "Rx Stats");
        EXPECT_EQ(std::sscanf(shown[i + 2].c_str(), "crc_fail_cnt: %d", &fail), 1) << shown[i + 2];
        EXPECT_EQ(std::sscanf(shown[i + 3].c_str(), "crc_pass_cnt: %d", &pass), 1) << shown[i + 3];
        EXPECT_EQ(std::sscanf(shown[i + 4].c_str(), "rssi: -%d", &rssi), 1) << shown[i + 4];
        EXPECT_EQ(pass + fail, 100) << "packet " << packet;
        // This is integer division, so for example pass 51 gives rssi 25.
        EXPECT_EQ(rssi, pass / 2) << "packet " << packet;
        EXPECT_GT(packet, last);
        last = packet;
    }
}

// This makes 101 reports 1 ms apart, with pass going from 0 to 100, fail = 100 − pass and rssi =
// pass / 2. For example, pass 37 gives fail 63 and rssi 18. The last entry repeats after that.
std::vector<StatsReport> storm() {
    std::vector<StatsReport> script;
    for(uint16_t pass = 0; pass <= 100; pass++) {
        script.push_back({pass, static_cast<uint16_t>(100 - pass), static_cast<uint16_t>(pass / 2), 1 * kMs});
    }
    return script;
}

TEST_F(WifiRfTest, ExitAndTxStartUnderAReportStormNeitherHangNorLeaveTheWorker) {
    // The offsets are in microseconds after rx. They range from before the first report to a
    // quarter second into the storm.
    const uint64_t offsets_us[] = {0, 300, 1000, 3100, 7000, 15500, 40000, 250000};
    for(uint64_t offset : offsets_us) {
        for(const bool by_exit : {true, false}) {
            SCOPED_TRACE(std::to_string(offset) + (by_exit ? " us, exit" : " us, tx_start"));
            // Each round boots anew with the storm script set before the processor starts.
            boot([] { nwp_sim_wifi::set_stats_script(storm()); });
            Tool tool = open();
            const size_t from = term->text.size();
            // 60000 reports at 1 ms each would outlast every offset, so the run only ends through
            // exit or tx_start.
            EXPECT_EQ(tool.run("rx 60000"), kRxStarted);
            // The offset is converted from microseconds to nanoseconds.
            run(offset * 1000);
            if(!by_exit) {
                EXPECT_EQ(tool.run("tx_start"), "Transmit test start Success\r\n");
                EXPECT_EQ(count_of(fw_test::log_text(), "[WifiRfTestApp] \033[0mStop\r"), 1u);
            }
            // Exit must finish within 10 s, even with reports arriving every millisecond.
            ASSERT_TRUE(tool.exit(10 * kS)) << tool.transcript().substr(0, 2000);
            const size_t after_exit = term->text.size();
            // 200 ms more must print nothing, so the worker is gone.
            run(200 * kMs);
            EXPECT_TRUE(notifications(term->text.substr(after_exit), kPrompt).empty());
            EXPECT_FALSE(nwp_sim::is_up());
            // Only the output up to the exit is checked. Each block shown there must be complete
            // and in order.
            expect_whole_blocks(notifications(term->text.substr(from, after_exit - from), kPrompt));
            tool.close();
            // The slot is free again.
            EXPECT_EQ(line("wifi_cli_test wifi_deinit"), "Failed to stop Wi-Fi interface: 0x11\r\n");
        }
    }
}

} // namespace
