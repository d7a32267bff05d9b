// `ble_per_test`: the radio set-up and its failures, the requests the
// subcommands send, the statistics, the guards and setters, `stop` while
// the worker has a line pending, and what `exit` lets go of.
#include "ble_tools_support.h"

#include "mivo_hal_nwp.h"
#include "rsi_ble_apis.h"

#include <cstring>
#include <functional>

using namespace ble_tools;
using nwp_sim_ble::BleCall;
using Bytes = std::vector<uint8_t>;

namespace {

// The exact reply to "tx" with default settings. The test below checks each of its lines against
// the matching field of the request sent.
const std::string kTxBlock = "BLE PER test Tx started\r\ncmd id: 0x13\r\nenable: 1\r\naccess_addr: 0x71764129\r\n"
                             "pkt_len: 32\r\nphy_rate: 2\r\nrx_chnl_num: 10\r\ntx_chnl_num: 10\r\nscrambler_seed: 0\r\n"
                             "payload_type: 0\r\nle_chnl_type: 1\r\ntx_power: 127\r\ntransmit_mode: 0\r\n"
                             "freq_hop_en: 0\r\nant_sel: 2\r\ninter_pkt_gap: 0\r\npll_mode: 0\r\nrf_type: 1\r\n"
                             "rf_chain: 2\r\n";
// The exact reply to "rx" with default settings.
const std::string kRxBlock = "BLE PER test Rx started\r\ncmd id: 0x14\r\nenable: 1\r\naccess_addr: 0x71764129\r\n"
                             "ext_data_len_indication: 1\r\nphy_rate: 2\r\nrx_chnl_num: 10\r\ntx_chnl_num: 10\r\n"
                             "scrambler_seed: 0\r\nle_chnl_type: 1\r\nloop_back_mode: 0\r\nfreq_hop_en: 0\r\n"
                             "ant_sel: 2\r\nduty_cycling_en: 0\r\npll_mode: 0\r\nrf_type: 1\r\nrf_chain: 2\r\n";

// Reads a recorded transmit request back as the SDK structure. A size mismatch fails the
// expectation. The copy is capped at the smaller size, so a short record leaves the remaining
// fields zero.
rsi_ble_per_transmit_t transmit_of(const nwp_sim_ble::CallRecord& r) {
    rsi_ble_per_transmit_t t{};
    EXPECT_EQ(r.data.size(), sizeof(t));
    std::memcpy(&t, r.data.data(), std::min(r.data.size(), sizeof(t)));
    return t;
}

// Same as transmit_of, for a recorded receive request.
rsi_ble_per_receive_t receive_of(const nwp_sim_ble::CallRecord& r) {
    rsi_ble_per_receive_t q{};
    EXPECT_EQ(r.data.size(), sizeof(q));
    std::memcpy(&q, r.data.data(), std::min(r.data.size(), sizeof(q)));
    return q;
}

// start() returns once "start_app: 1", the last start-up note, is seen. end() leaves, then checks
// that the radio is down and that its shutdown logged a zero status.
class Per : public ToolFixture {
protected:
    void start() {
        enter("ble_per_test", "ble_per");
        ASSERT_TRUE(wait_note("start_app: 1")) << plain();
    }
    void end() {
        leave();
        EXPECT_FALSE(nwp_sim::is_up());
        EXPECT_NE(log().find("Wi-Fi deinit status: 0x00000000"), std::string::npos) << log();
    }
};

TEST_F(Per, BannerStartLinesAndConfiguration) {
    start();
    EXPECT_NE(plain().find("\r\n+---------------------------+\r\n"
                           "| Welcome to BLE PER shell! |\r\n"
                           "+---------------------------+\r\n\r\n"
                           "Tests the BLE PER peripheral role.\r\n"
                           "docs/tools/ble_per_test.md\r\n"),
        std::string::npos)
        << plain();
    // Every start-up step, in order, with no other note in between.
    EXPECT_EQ(notes(), (std::vector<std::string>{"Wireless Initialization Success", "Set Region Success",
                           "Disable WLAN radio success", "Firmware version is: be.2.12.1.0.0.3",
                           "Local device address : 02:4B:37:00:00:02", "Local name set to: BLE_PERIPHERAL",
                           "start_app: 1"}));
    // The SDK's own version line, on the command's output.
    EXPECT_NE(plain().find("Firmware version: be.2.12.1.0.0.3\r\n"), std::string::npos) << plain();
    const auto region = nwp_sim_ble::calls_of(BleCall::SetDeviceRegion);
    ASSERT_EQ(region.size(), 1u);
    // The region is set exactly once, with client mode, the 2.4 GHz band and the US region.
    EXPECT_EQ(region[0].args, (std::vector<uint32_t>{SL_WIFI_CLIENT_MODE, SL_WIFI_BAND_MODE_2_4GHZ, SL_WIFI_REGION_US}));
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::DisableRadio).size(), 1u);

    // The coex mode and the two configuration words the radio must be started with.
    expect_ble_tool_configuration(SL_WIFI_SYSTEM_WLAN_BLE_MODE, 0x80000000u, 0x1u);
    end();
}

TEST_F(Per, TxSendsTheDefaultsAndPrintsStatisticsEvery500Ms) {
    start();
    EXPECT_EQ(line("tx"), kTxBlock);
    const auto sent = nwp_sim_ble::calls_of(BleCall::PerTransmit);
    ASSERT_EQ(sent.size(), 1u);
    const rsi_ble_per_transmit_t t = transmit_of(sent[0]);
    EXPECT_EQ(t.cmd_ix, 0x13);
    EXPECT_EQ(t.transmit_enable, 1);
    // The access address goes out least significant byte first: 0x71764129 becomes 29 41 76 71,
    // the value the reply prints as access_addr.
    EXPECT_EQ(Bytes(t.access_addr, t.access_addr + 4), (Bytes{0x29, 0x41, 0x76, 0x71}));
    EXPECT_EQ(t.phy_rate, 2);
    EXPECT_EQ(t.rx_chnl_num, 10);
    EXPECT_EQ(t.tx_chnl_num, 10);
    EXPECT_EQ(t.scrambler_seed, 0);
    EXPECT_EQ(t.le_chnl_type, 1);
    EXPECT_EQ(t.freq_hop_en, 0);
    EXPECT_EQ(t.ant_sel, 2);
    EXPECT_EQ(t.pll_mode, 0);
    EXPECT_EQ(t.rf_type, 1);
    EXPECT_EQ(t.rf_chain, 2);
    // The packet length is two little-endian bytes, so 32 becomes {32, 0}.
    EXPECT_EQ(Bytes(t.pkt_len, t.pkt_len + 2), (Bytes{32, 0}));
    EXPECT_EQ(t.payload_type, 0);
    EXPECT_EQ(t.tx_power, 127);
    EXPECT_EQ(t.transmit_mode, 0);
    EXPECT_EQ(t.inter_pkt_gap, 0);
    EXPECT_EQ(Bytes(t.num_pkts, t.num_pkts + 4), (Bytes{0, 0, 0, 0}));

    // Waits for the third statistics block, so that at least two gaps between reads can be
    // measured.
    ASSERT_TRUE(wait_note("Tx Stats", 3)) << plain();
    const auto reads = nwp_sim_ble::calls_of(BleCall::PerStats);
    ASSERT_GE(reads.size(), 3u);
    for(size_t i = 1; i < reads.size(); i++) {
        // Every read asks for statistics type 8.
        EXPECT_EQ(reads[i].args, (std::vector<uint32_t>{8}));
        // 500 ms after the previous line was shown.
        EXPECT_NEAR(static_cast<double>(reads[i].time_ns - reads[i - 1].time_ns), 503.0 * kMs, 3.0 * kMs);
    }
    EXPECT_EQ(line("stop"), "BLE PER test Tx stopped\r\n");
    EXPECT_EQ(nwp_sim_ble::radio_test(), nwp_sim_ble::RadioTest::None);
    // Stopping sends another transmit request, with enable 0, and leaves the radio with no test
    // running.
    EXPECT_EQ(transmit_of(nwp_sim_ble::calls_of(BleCall::PerTransmit).back()).transmit_enable, 0);
    end();
}

TEST_F(Per, RxSendsItsDefaultsAndShowsTheModelsCounters) {
    // Good and bad packets per second, then the RSSI. At 1.5 s that makes 90 × 1.5 = 135 good and
    // 10 × 1.5 = 15 bad.
    nwp_sim_ble::set_per_air({90, 10, -40, 10});
    start();
    EXPECT_EQ(line("rx"), kRxBlock);
    const rsi_ble_per_receive_t q = receive_of(nwp_sim_ble::calls_of(BleCall::PerReceive).back());
    EXPECT_EQ(q.cmd_ix, 0x14);
    EXPECT_EQ(q.receive_enable, 1);
    EXPECT_EQ(Bytes(q.access_addr, q.access_addr + 4), (Bytes{0x29, 0x41, 0x76, 0x71}));
    EXPECT_EQ(q.phy_rate, 2);
    EXPECT_EQ(q.rx_chnl_num, 10);
    EXPECT_EQ(q.tx_chnl_num, 10);
    EXPECT_EQ(q.scrambler_seed, 0);
    EXPECT_EQ(q.le_chnl_type, 1);
    EXPECT_EQ(q.freq_hop_en, 0);
    EXPECT_EQ(q.ant_sel, 2);
    EXPECT_EQ(q.pll_mode, 0);
    EXPECT_EQ(q.rf_type, 1);
    EXPECT_EQ(q.rf_chain, 2);
    EXPECT_EQ(q.ext_data_len_indication, 1);
    EXPECT_EQ(q.loop_back_mode, 0);
    EXPECT_EQ(q.duty_cycling_en, 0);
    ASSERT_TRUE(wait_note("Rx Stats", 5)) << plain();
    // The fourth read is 1.5 s in: 135 good and 15 bad packets.
    const auto n = notes();
    std::vector<std::string> blocks;
    // Joins each "Rx Stats" note and the three notes after it into one string. The bound skips a
    // block cut short at the end of the notes.
    for(size_t i = 0; i + 3 < n.size(); i++) {
        if(n[i] == "Rx Stats") blocks.push_back(n[i + 1] + "|" + n[i + 2] + "|" + n[i + 3]);
    }
    ASSERT_GE(blocks.size(), 4u);
    // Within a block the counters come in the order crc_fail_cnt, crc_pass_cnt, rssi.
    EXPECT_EQ(blocks[3], "crc_fail_cnt: 15|crc_pass_cnt: 135|rssi: -40");
    EXPECT_EQ(line("stop"), "BLE PER test Rx stopped\r\n");
    end();
}

TEST_F(Per, PhyRate2PutsCodedS8InBothRequests) {
    start();
    // The setter's value 2 is not sent as is: both requests carry phy_rate 4, and the reply's
    // block shows 4 as well.
    EXPECT_EQ(line("phy_rate 2"), "PHY rate set to 2");
    EXPECT_EQ(line("tx"), [] {
        std::string b = kTxBlock;
        // 11 is the length of "phy_rate: 2", so only that line of the default block changes.
        b.replace(b.find("phy_rate: 2"), 11, "phy_rate: 4");
        return b;
    }());
    EXPECT_EQ(transmit_of(nwp_sim_ble::calls_of(BleCall::PerTransmit).back()).phy_rate, 4);
    line("stop");
    line("rx");
    EXPECT_EQ(receive_of(nwp_sim_ble::calls_of(BleCall::PerReceive).back()).phy_rate, 4);
    line("stop");
    end();
}

TEST_F(Per, SettersStoreTheirValuesInTheRequests) {
    start();
    EXPECT_EQ(line("channel 39"), "BLE channel set to 39");
    EXPECT_EQ(line("payload_len 255"), "Payload length set to 255");
    EXPECT_EQ(line("payload_type 7"), "Payload type set to 7");
    EXPECT_EQ(line("mode 1"), "Transmit mode set to 1");
    EXPECT_EQ(line("hopping 2"), "Hopping set to 2\r\n");
    EXPECT_EQ(line("tx_power 127"), "Tx power set to 127");
    // A later setter replaces an earlier value, so the request carries 10, not 127.
    EXPECT_EQ(line("tx_power 10"), "Tx power set to 10");
    // Continuous transmission: the parameter block, no statistics.
    const std::string block = line("tx");
    EXPECT_NE(block.find("pkt_len: 255\r\n"), std::string::npos) << block;
    const rsi_ble_per_transmit_t t = transmit_of(nwp_sim_ble::calls_of(BleCall::PerTransmit).back());
    // The channel setter sets both the transmit and the receive channel.
    EXPECT_EQ(t.tx_chnl_num, 39);
    EXPECT_EQ(t.rx_chnl_num, 39);
    // 255 fits in the low byte of the two-byte length.
    EXPECT_EQ(t.pkt_len[0], 255);
    EXPECT_EQ(t.payload_type, 7);
    EXPECT_EQ(t.transmit_mode, 1);
    EXPECT_EQ(t.freq_hop_en, 2);
    EXPECT_EQ(t.tx_power, 10);
    // Two seconds would hold several statistics lines in burst mode; in continuous mode none may
    // appear.
    run(2 * kS);
    EXPECT_EQ(note_count("Tx Stats"), 0u);
    EXPECT_EQ(line("stop"), "BLE PER test Tx stopped\r\n");
    line("rx");
    const rsi_ble_per_receive_t q = receive_of(nwp_sim_ble::calls_of(BleCall::PerReceive).back());
    EXPECT_EQ(q.rx_chnl_num, 39);
    EXPECT_EQ(q.tx_chnl_num, 39);
    // Hopping reaches only the transmit request: the receive request keeps 0 although hopping was
    // set to 2.
    EXPECT_EQ(q.freq_hop_en, 0);
    line("stop");
    end();
}

// One refused command line and its full expected output.
struct Refusal {
    std::string line;
    std::string output;
};

const std::string kChannelUsage = "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
const std::string kPowerUsage =
    "Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  1..10: 1dBm..10dBm, 127: Max Power Supported by Country "
    "region";

// Builds the bounds error between R and O, as the guards print it: bounds(0, 39) names ">= 0, <=
// 39".
std::string bounds(int lo, int hi) {
    return R + "argument out of bounds; expected >= " + std::to_string(lo) + ", <= " + std::to_string(hi) + "\r\n" + O;
}

TEST_F(Per, GuardsRefuseAndChangeNothing) {
    start();
    // Some in-range values are still not allowed: tx_power 11 and 126 lie inside 1..127 but
    // outside 1..10 and 127. These get the usage text without a bounds line. A stop with no test
    // running prints "Invalid state" unwrapped.
    const std::vector<Refusal> rows = {
        {"channel -1", bounds(0, 39) + kChannelUsage},
        {"channel 40", bounds(0, 39) + kChannelUsage},
        {"channel ten", R + "expected numeric argument\r\n" + O + kChannelUsage},
        {"channel", R + "expected numeric argument\r\n" + O + kChannelUsage},
        {"phy_rate 4", bounds(0, 3) + "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps"},
        {"payload_len 0", bounds(1, 255) + "Usage: payload_len <1..255>\r\n  Payload length"},
        {"payload_len 256", bounds(1, 255) + "Usage: payload_len <1..255>\r\n  Payload length"},
        {"payload_type 8", bounds(0, 7) + "Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, "
                                          "2: 10101010, 3: PRBS15, 4: 11111111, 5: 00000000, 6: 00001111, "
                                          "7: 01010101"},
        {"mode 3", bounds(0, 2) + "Usage: mode <0..3>\r\n  Transmit mode\r\n  0: Burst, 1: Continuous 2: Cw"},
        {"hopping 3", bounds(0, 2) + "Usage: hopping <0..2>\r\n  Frequency hopping\r\n  0: No hopping, 1: Fixed "
                                     "Hopping, 2: Random Hopping"},
        {"tx_power 0", bounds(1, 127) + kPowerUsage},
        {"tx_power 11", kPowerUsage},
        {"tx_power 126", kPowerUsage},
        {"tx_power 128", bounds(1, 127) + kPowerUsage},
        {"stop", "Invalid state\r\n"},
    };
    // Each failure is labelled with its command line.
    for(const Refusal& row : rows) EXPECT_EQ(line(row.line), row.output) << row.line;
    // Nothing changed: the next transmission carries the defaults.
    EXPECT_EQ(line("tx"), kTxBlock);
    // While a test runs: setters and a second start are refused.
    EXPECT_EQ(line("channel 5"), R + "invalid state 1; expected to be in state 0\r\n" + O + kChannelUsage);
    EXPECT_EQ(line("tx"), R + "Invalid state\r\n" + O);
    EXPECT_EQ(line("rx"), R + "Invalid state\r\n" + O);
    line("stop");
    line("rx");
    EXPECT_EQ(line("tx_power 5"), R + "invalid state 2; expected to be in state 0\r\n" + O + kPowerUsage);
    line("stop");
    // Channel 10 in the last request shows that the refused "channel 5" changed nothing.
    EXPECT_EQ(transmit_of(nwp_sim_ble::calls_of(BleCall::PerTransmit).back()).tx_chnl_num, 10);
    end();
}

TEST_F(Per, AFailedStartOrStopOfATest) {
    start();
    nwp_sim_ble::fail_next(BleCall::PerTransmit, 0x4E0D);
    EXPECT_EQ(line("tx"), R + "Failed to start BLE PER TX test, error code: 0x00004E0D" + O);
    // A failed start leaves the tool idle, so setters still work.
    EXPECT_EQ(line("channel 3"), "BLE channel set to 3"); // still Idle
    nwp_sim_ble::fail_next(BleCall::PerReceive, 0x4E0D);
    EXPECT_EQ(line("rx"), R + "Failed to start BLE PER RX test, error code: 0x00004E0D\r\n" + O);
    // This second rx start succeeds, which gives the stop below a running test to fail on.
    line("rx");
    nwp_sim_ble::fail_next(BleCall::PerReceive, 0x4E03);
    // A failed stop still prints its error and returns the tool to idle.
    EXPECT_EQ(line("stop"), R + "Failed to stop BLE PER RX test, error code: 0x00004E03\r\n" + O);
    // Idle whatever the radio said.
    EXPECT_EQ(line("stop"), "Invalid state\r\n");
    end();
}

TEST_F(Per, StopWithALinePendingPrintsItsStoppedLineAndNothingAfter) {
    // Whether the worker's next line is already queued when `stop` runs
    // depends on where in its period the stop lands: every offset holds.
    int pending = 0; // stops that found the worker's line already read and queued
    // Twelve runs, at offsets of 0 to 2750 µs in 250 µs steps, move the carriage return across a 3
    // ms window before the next line is due. The final check requires at least one run to catch a
    // read whose line was still pending.
    for(uint64_t offset_us = 0; offset_us < 3000; offset_us += 250) {
        SCOPED_TRACE(offset_us);
        if(offset_us) {
            // Each run after the first leaves the previous tool and lets 10 ms pass before
            // starting afresh.
            leave();
            run(10 * kMs);
        }
        start();
        line("tx");
        ASSERT_TRUE(wait_note("Tx Stats", 2));
        const size_t shown = note_count("Tx Stats");
        // "stop" is typed without its carriage return, so only the return's timing varies between
        // runs.
        term->type("stop");
        // The next line is due 500 ms after the last one.
        run(500 * kMs - 3 * kMs + offset_us * 1000);
        // Output before this point belongs to earlier runs, so each search starts here.
        const size_t from = term->text.size();
        const uint64_t typed = device->now_ns();
        term->type("\r");
        ASSERT_TRUE(term->wait_for("BLE PER test Tx stopped\r\n", kDeadline, from)) << term->text.substr(from);
        const size_t stopped = term->text.find("BLE PER test Tx stopped\r\n", from);
        run(2 * kS);
        // No note may follow the stopped line, even two seconds later.
        EXPECT_EQ(notes(stopped).size(), 0u) << term->text.substr(from);
        // At most one statistics line can slip out before the stop takes hold.
        EXPECT_LE(note_count("Tx Stats"), shown + 1);
        const uint64_t disabled = nwp_sim_ble::calls_of(BleCall::PerTransmit).back().time_ns;
        const auto reads = nwp_sim_ble::calls_of(BleCall::PerStats);
        // A run counts as pending when three things hold: the last statistics read came after the
        // return was typed, it came before the disabling request, and its line was never shown. A
        // true result adds 1.
        pending += reads.back().time_ns > typed && reads.back().time_ns < disabled &&
                   note_count("Tx Stats") == shown;
    }
    EXPECT_GT(pending, 0);
    end();
}

// One set-up step's failure; deinit is the status the radio's shutdown must log afterwards.
struct StepFailure {
    const char* name;
    std::function<void()> arm;
    std::string line;
    std::string deinit; // the logged status of the radio's shutdown
};

// Lets gtest print an instance by its step name.
void PrintTo(const StepFailure& step, std::ostream* out) {
    *out << step.name;
}

class PerStepFailure : public Per, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(PerStepFailure, PrintsItsLineTheSummaryAndOpensABareShell) {
    GetParam().arm();
    enter("ble_per_test", "ble_per");
    // Every failure ends with this summary note, so the step's own line must be the note just
    // before it.
    ASSERT_TRUE(wait_note("Failed to start BLE PER test")) << plain();
    const auto n = notes();
    ASSERT_GE(n.size(), 2u);
    EXPECT_EQ(n[n.size() - 2], GetParam().line);
    // The tool shuts the radio down by itself after the failure; this waits for that shutdown to
    // be logged.
    EXPECT_TRUE(run_until([this] { return log().find("Wi-Fi deinit status: ") != std::string::npos; })) << log();
    EXPECT_NE(log().find("Wi-Fi deinit status: " + GetParam().deinit), std::string::npos) << log();
    EXPECT_FALSE(nwp_sim::is_up());
    // The failed tool opens its shell without any commands of its own.
    EXPECT_EQ(line("tx"), unknown_command("tx"));
    const uint32_t shutdowns = nwp_sim::shutdown_count();
    leave();
    // The tool's own shutdown was the only one; leaving stops nothing a second time.
    EXPECT_EQ(nwp_sim::shutdown_count(), shutdowns); // no second stop
}

// Only a failed initialization logs a nonzero shutdown status; after any later step the shutdown
// logs zero.
INSTANTIATE_TEST_SUITE_P(Steps, PerStepFailure,
    ::testing::Values(
        StepFailure{"init", [] { nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21); },
            "Wireless initialization failed, error code: 0x00000021", "0x00000011"},
        StepFailure{"region", [] { nwp_sim_ble::fail_next(BleCall::SetDeviceRegion, 0x21); },
            "Failed to set region, error code: 0x00000021", "0x00000000"},
        StepFailure{"radio", [] { nwp_sim_ble::fail_next(BleCall::DisableRadio, 0x21); },
            "Failed to disable WLAN radio, error code: 0x00000021", "0x00000000"},
        StepFailure{"version", [] { nwp_sim::fail_next(NwpSimCall::FirmwareVersion, 0x7); },
            "Failed to fetch firmware version, error code: 0x00000007", "0x00000000"},
        StepFailure{"address", [] { nwp_sim::fail_next(NwpSimCall::BleAddress, 0x4E05); },
            "Failed to get local device address, error code: 0x00004E05", "0x00000000"},
        StepFailure{"set_name", [] { nwp_sim_ble::fail_next(BleCall::SetLocalName, 0x4E12); },
            "Failed to set local name, error code: 0x00004E12", "0x00000000"},
        StepFailure{"get_name", [] { nwp_sim_ble::fail_next(BleCall::GetLocalName, 0x4E12); },
            "Failed to get local name, error code: 0x00004E12", "0x00000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Per, ExitWhileTheWorkerPrints) {
    nwp_sim_ble::set_per_air({1000, 1000, -30, -1});
    start();
    line("rx");
    ASSERT_TRUE(wait_note("Rx Stats", 2));
    // 499 ms after a statistics line puts the exit just before the next one is due.
    run(499 * kMs);
    leave();
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_NE(log().find("Wi-Fi deinit status: 0x00000000"), std::string::npos);
    // The slot is free and the tool starts afresh.
    start();
    // A fresh tool is idle, so stop finds no test to end.
    EXPECT_EQ(line("stop"), "Invalid state\r\n");
    end();
}

// `exit` lets go of the tool's own hold only: a user that joined the
// processor while the tool ran (a crypto command) keeps it up.
TEST_F(Per, ExitLeavesTheProcessorToAUserThatJoined) {
    start();
    bool held = false;
    // The device side joins the processor as a second user, as a crypto command would.
    on_device([&] { held = mivo_hal_nwp_init(); });
    ASSERT_TRUE(held);
    const uint32_t shutdowns = nwp_sim::shutdown_count();
    leave();
    EXPECT_TRUE(nwp_sim::is_up());
    EXPECT_EQ(nwp_sim::shutdown_count(), shutdowns);
    // The joined user's release is the one that shuts the processor down.
    on_device([] { mivo_hal_nwp_deinit(); });
    EXPECT_FALSE(nwp_sim::is_up());
}

} // namespace
