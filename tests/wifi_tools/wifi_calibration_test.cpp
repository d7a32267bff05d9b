// `wifi_calibration` over the link: its start-up, setters, corrections and
// DPD run, checked against what the terminal shows and the radio's record.
#include "wifi_tool_fixture.h"

#include "system/wifi_calibration/wifi_calibration.h"

#include <cstring>

using namespace wifi_tools_test;
using nwp_sim_wifi::Call;
using nwp_sim_wifi::CallRecord;

namespace {

// The tool's name also serves as its prompt, and every test passes it to `open_tool` and
// `notifications`.
const std::string kPrompt = "wifi_calibration";
// This is the exact variant list printed after a refused `set_rate`. All three refused rate rows
// append it verbatim, so a change to the accepted rates changes each of them.
const std::string kRateNames = "  1  2  5.5  11  6  9  12  18  24  36  48  54  MCS0  MCS1  MCS2  MCS3  MCS4  MCS5  "
                               "MCS6  MCS7  MCS7_SG\r\n";
// Every setter that is taken prints this line first, ahead of any tail of its own such as "Rate
// set".
const std::string kRestarted = "Transmit test started\r\n";

// Only calls whose enum value lies between `TransmitStart` and `Antenna` inclusive count as radio
// calls. A radio call declared outside that range would go unseen by every check here.
bool radio_call(Call c) {
    return c >= Call::TransmitStart && c <= Call::Antenna;
}

// The simulator's full log is filtered on each call, so the indices in the result count radio
// calls only. A vector taken before a command does not grow with that command's calls, which is
// why tests call this again after `run`.
std::vector<CallRecord> radio_calls() {
    std::vector<CallRecord> out;
    for(const CallRecord& r : nwp_sim_wifi::calls()) {
        if(radio_call(r.call)) out.push_back(r);
    }
    return out;
}

// One call of a sequence: its kind, for starts the mode, and the time since
// the call before (none for the first).
struct Step {
    Call call;
    // A mode of -1 means the call's mode is not checked, which suits stops and starts whose mode
    // does not matter.
    int mode = -1;
    // The gap is ignored for the first step of a sequence, because nothing before it in the
    // sequence gives a reference time.
    uint64_t gap_ms = 0;
};

// Each record from `from` on is matched to its step: same call kind, status zero, the step's mode
// if it has one, and a gap from the previous record between `gap_ms` and `gap_ms` plus 3 ms. For
// example, a step of 200 accepts gaps of 200 to 203 ms.
void expect_steps(const std::vector<CallRecord>& calls, size_t from, const std::vector<Step>& steps) {
    // A failed assertion here leaves only this helper. The calling test keeps running, which is
    // why callers add their own `ASSERT_EQ` on the size.
    ASSERT_GE(calls.size(), from + steps.size());
    for(size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        const CallRecord& r = calls[from + i];
        EXPECT_EQ(r.call, steps[i].call);
        EXPECT_EQ(r.status, 0u);
        if(steps[i].mode >= 0) {
            EXPECT_EQ(r.as<sl_si91x_request_tx_test_info_t>().mode, steps[i].mode);
        }
        if(i > 0) {
            // `at_ns` is in nanoseconds, so the millisecond gap is scaled by `kMs` before it is
            // compared.
            const uint64_t gap = r.at_ns - calls[from + i - 1].at_ns;
            EXPECT_GE(gap, steps[i].gap_ms * kMs);
            EXPECT_LE(gap, steps[i].gap_ms * kMs + 3 * kMs);
        }
    }
}

// A taken setter produces this sequence: the wave stops, a burst (mode 1) starts 200 ms later, it
// stops 200 ms after that, and the final start comes 200 ms later again. The final start's mode is
// left to each test to check.
const std::vector<Step> kRestart = {
    {Call::TransmitStop}, {Call::TransmitStart, 1, 200}, {Call::TransmitStop, -1, 200}, {Call::TransmitStart, -1, 200}};

class WifiCalibration : public WifiToolFixture {
protected:
    // Every test starts from the fixture's `boot()`, before the tool is opened.
    void SetUp() override { boot(); }
};

TEST_F(WifiCalibration, StartsWithABurstThenTheWaveOnTheDeviceItConfigures) {
    Tool tool = open_tool("wifi_calibration", kPrompt);
    // The start is finished only when this line appears after the tool's own output begins; 5 s is
    // the longest wait allowed.
    ASSERT_TRUE(term->wait_for("Transmit test started", 5 * kS, tool.begin));
    const std::string t = tool.transcript();
    EXPECT_NE(t.find("wifi_calibration\r\n\r\n+-------------------------------------+\r\n"
                     "| Welcome to Wi-Fi calibration shell! |\r\n"
                     "+-------------------------------------+\r\n\r\n"
                     "Read the manual: docs/tools/wifi_calibration_gain_offset.md\r\n"
                     "Read the manual: docs/tools/wifi_calibration_crystal.md\r\n"
                     "Read the manual: docs/tools/wifi_calibration.md\r\n"),
              std::string::npos)
        << t;
    // The prompt shows exactly these two notifications, in this order, and nothing else.
    EXPECT_EQ(notifications(t, kPrompt), (std::vector<std::string>{"Wi-Fi initialization successful",
                                                                     "Transmit test started"}));
    // The device, member by member.
    ASSERT_EQ(nwp_sim::boot_count(), 1u);
    // The expected boot configuration for transmit test mode in the world region;
    // `expect_boot_config` compares it with the radio's record member by member.
    expect_boot_config(device_config(SL_WIFI_REGION_WORLD_DOMAIN,
        {SL_WIFI_TRANSMIT_TEST_MODE, SL_WIFI_SYSTEM_WLAN_MODE, 0x6, 0x4, 0x80000000, 0x28440000, 0, 0x80000000, 0, 0,
            0}));

    const auto calls = radio_calls();
    // The start is a 200 ms burst in mode 1, then a stop, then the lasting wave in mode 2 after
    // another 200 ms.
    expect_steps(calls, 0, {{Call::TransmitStart, 1}, {Call::TransmitStop, -1, 200}, {Call::TransmitStart, 2, 200}});
    // The first start carries the tool's defaults, which the refused setters later must leave
    // unchanged.
    const auto request = calls[0].as<sl_si91x_request_tx_test_info_t>();
    EXPECT_EQ(request.enable, 1);
    EXPECT_EQ(request.power, 12);
    EXPECT_EQ(request.rate, 139);
    EXPECT_EQ(request.length, 30);
    EXPECT_EQ(request.channel, 1);
    // The checked fields are cleared and the request is compared bytewise with a value-initialised
    // one, so any other byte set to nonzero fails the test.
    sl_si91x_request_tx_test_info_t rest = request;
    rest.enable = rest.power = 0;
    rest.rate = rest.length = rest.mode = rest.channel = 0;
    const sl_si91x_request_tx_test_info_t zero{};
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof(rest)), 0);
    EXPECT_TRUE(nwp_sim_wifi::transmitting());

    // Leaving the tool stops the wave, takes the radio down and logs the deinitialisation.
    ASSERT_TRUE(tool.exit());
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_EQ(radio_calls().back().call, Call::TransmitStop);
    EXPECT_NE(fw_test::log_text().find("Wi-Fi deinitialization successful"), std::string::npos);
}

// A typed line paired with the exact terminal output it must give.
struct GuardRow {
    const char* line;
    std::string output;
};

TEST_F(WifiCalibration, SettersRefuseWhatTheyCannotTakeAndRestartOnWhatTheyTake) {
    Tool tool = open_tool("wifi_calibration", kPrompt);
    ASSERT_TRUE(term->wait_for("Transmit test started", 5 * kS, tool.begin));
    // Out-of-range numbers such as power 19 or 1 and channels 0 or 14 get a one-line message. A
    // value that does not parse, such as "max" or -1, gets the usage line. A wrong count of
    // arguments for a correction also gets the usage line.
    const GuardRow refused[] = {
        {"set_rate 7", red("unrecognized variant\r\n") + "available variants:\r\n" + kRateNames},
        {"set_rate", red("expected string argument\r\n") + "available variants:\r\n" + kRateNames},
        {"set_rate mcs0", red("unrecognized variant\r\n") + "available variants:\r\n" + kRateNames},
        {"set_power 19", "Invalid power value\r\n"},
        {"set_power 1", "Invalid power value\r\n"},
        {"set_power max", "set_power <power>  default=12, 2-18dBm, 127-max power\r\n"},
        {"set_channel 0", "Invalid channel number\r\n"},
        {"set_channel 14", "Invalid channel number\r\n"},
        {"set_channel -1", "set_channel <channel> 1-13, 1-2412Mhz, 6-2437Mhz, 13-2472Mhz\r\n"},
        {"set_mode cw", "set_mode <index> 0-Burst, 1-Continuos, 2-CW, 3-CW-2,5, 4-CW+5\r\n"},
        {"sl_freq_offset", "sl_freq_offset <freq_offset_in_KHz>\r\n"},
        {"sl_evm_offset 1", "sl_evm_offset <index> <evm_offset>\r\n"},
        {"sl_evm_write 1 2 3 4 5 6", "sl_evm_write <target> <flags> <evm_offset_11B> "
                                     "<evm_offset_11G_36M_54M_11N_MCS3_MCS7> <evm_offset_11G_6M_24M_11N_MCS0_MCS2> "
                                     "<evm_offset_11N_MCS0>,<evm_offset_11N_MCS7>\r\n"},
    };
    // The radio call count taken before and after the refusals proves that none of them reached
    // the radio.
    const size_t before = radio_calls().size();
    for(const GuardRow& row : refused) EXPECT_EQ(tool.run(row.line), row.output) << row.line;
    EXPECT_EQ(radio_calls().size(), before) << "a refusal reached the radio";
    // `tx_test_info` holds the tool's current settings; after the refusals they are still the
    // defaults sent in the first start.
    EXPECT_EQ(tx_test_info.rate, 139);
    EXPECT_EQ(tx_test_info.power, 12);
    EXPECT_EQ(tx_test_info.channel, 1);

    struct Taken {
        const char* line;
        std::string tail;
        // A member pointer lets one loop check whichever field the setter changed in the final
        // start request.
        uint16_t sl_si91x_request_tx_test_info_t::*member;
        uint16_t value;
    };
    const Taken taken[] = {
        {"set_rate 54", "Rate set\r\n", &sl_si91x_request_tx_test_info_t::rate, 140},
        {"set_rate MCS7_SG", "Rate set\r\n", &sl_si91x_request_tx_test_info_t::rate, 0x307},
        {"set_channel 6", "", &sl_si91x_request_tx_test_info_t::channel, 6},
        {"set_mode 3", "", &sl_si91x_request_tx_test_info_t::mode, 3},
    };
    for(const Taken& t : taken) {
        SCOPED_TRACE(t.line);
        const size_t from = radio_calls().size();
        // A taken setter prints the restart line and then its tail: "Rate set" for rates, nothing
        // for channel and mode.
        EXPECT_EQ(tool.run(t.line), kRestarted + t.tail);
        const auto calls = radio_calls();
        expect_steps(calls, from, kRestart);
        // This is an exact count: the setter makes no radio calls beyond the four steps of the
        // restart.
        ASSERT_EQ(calls.size(), from + kRestart.size());
        EXPECT_EQ(calls.back().as<sl_si91x_request_tx_test_info_t>().*t.member, t.value);
        // The wave goes back to mode 2 after each restart, unless `set_mode` itself set the mode,
        // in which case that value is expected.
        EXPECT_EQ(calls.back().as<sl_si91x_request_tx_test_info_t>().mode, t.member == &sl_si91x_request_tx_test_info_t::mode ? t.value : 2);
    }
    // 127 is taken even though it lies outside 2 to 18.
    EXPECT_EQ(tool.run("set_power 127"), kRestarted);
    EXPECT_EQ(radio_calls().back().as<sl_si91x_request_tx_test_info_t>().power, 127);
    EXPECT_EQ(tool.run("set_power 2"), kRestarted);
    // After `set_power 2` the usage line reads default=2, so it echoes the current power rather
    // than a fixed default.
    EXPECT_EQ(tool.run("set_power abc"), "set_power <power>  default=2, 2-18dBm, 127-max power\r\n");

    // A mode the radio does not know goes to it; the restart shows its answer.
    EXPECT_EQ(tool.run("set_mode 9"), "Transmit test start failed: 0x21\r\n");
    // The mode is stored before the radio refuses it, so the refused value 9 stays in the
    // settings.
    EXPECT_EQ(tx_test_info.mode, 9);
    // A failed continuous burst puts the configured mode back.
    EXPECT_EQ(tool.run("set_mode 4"), kRestarted);
    nwp_sim_wifi::fail_next(Call::TransmitStart, 0x4711);
    EXPECT_EQ(tool.run("set_channel 11"), "Transmit test start failed: 0x4711\r\n");
    EXPECT_EQ(tx_test_info.mode, 4);
    // The new channel is kept even though the start failed.
    EXPECT_EQ(tx_test_info.channel, 11);
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiCalibration, CorrectionsReachTheRadio) {
    Tool tool = open_tool("wifi_calibration", kPrompt);
    ASSERT_TRUE(term->wait_for("Transmit test started", 5 * kS, tool.begin));

    EXPECT_EQ(tool.run("sl_freq_offset -15"), "Frequency offset correction successful\r\n");
    // The offset goes to the radio with its sign, and the wave keeps running with no restart.
    EXPECT_EQ(radio_calls().back().as<sl_si91x_freq_offset_t>().frequency_offset_in_khz, -15);
    EXPECT_TRUE(nwp_sim_wifi::transmitting());
    nwp_sim_wifi::fail_next(Call::FrequencyOffset, 0x33);
    // A failure from the radio model is printed in hex after the message.
    EXPECT_EQ(tool.run("sl_freq_offset 5"), "Frequency offset correction failed: 0x33\r\n");

    // Five numbers: the stored crystal tuning and channel-14 offset go with them.
    EXPECT_EQ(tool.run("sl_calib_write 1 6 0 0 0"),
              "Calibration data write successful\r\nCalibration data read successful\r\n"
              "target 1, gain_offset_low:0, gain_offset_2:0, gain_offset_3:0,xo_tune:80,gain_offset_ch14:0\r\n");
    EXPECT_EQ(nwp_sim_wifi::calibration(1).xo_ctune, 80);
    // The write is the second-to-last radio call, because the read-back that prints the line comes
    // last.
    const auto written = radio_calls()[radio_calls().size() - 2].as<sl_si91x_calibration_write_t>();
    EXPECT_EQ(written.flags, 6u);
    EXPECT_EQ(written.xo_ctune, 80);
    // Six numbers: the seventh is missing; what parsed stays.
    const size_t before = radio_calls().size();
    // Six numbers give the usage line, and the radio count checked below shows nothing was sent.
    EXPECT_EQ(tool.run("sl_calib_write 1 6 0 0 0 75"),
              "sl_calib_write <target> <flags> <gain_offset_low> <gain_offset_mid> <gain_offset_high> <xo_ctune> "
              "<gain_offset_ch14>\r\n");
    EXPECT_EQ(radio_calls().size(), before);
    // With five numbers the crystal tuning now comes from the 75 parsed out of the refused line,
    // not from the stored 80.
    EXPECT_EQ(tool.run("sl_calib_write 1 6 -2 1 3"),
              "Calibration data write successful\r\nCalibration data read successful\r\n"
              "target 1, gain_offset_low:-2, gain_offset_2:1, gain_offset_3:3,xo_tune:75,gain_offset_ch14:0\r\n");
    EXPECT_EQ(tool.run("sl_calib_write 0 4 0 0 0 70 -1"),
              "Calibration data write successful\r\nCalibration data read successful\r\n"
              "target 0, gain_offset_low:0, gain_offset_2:0, gain_offset_3:0,xo_tune:70,gain_offset_ch14:0\r\n");
    // The radio model refuses target 2 with 0x21, and no read-back follows the failed write.
    EXPECT_EQ(tool.run("sl_calib_write 2 6 0 0 0"), "Calibration data write failed: 0x21\r\n");
    nwp_sim_wifi::fail_next(Call::CalibrationRead, 0x44);
    // When the read fails, the write's success is still reported before the read's failure.
    EXPECT_EQ(tool.run("sl_calib_write 1 6 0 0 0"),
              "Calibration data write successful\r\nCalibration data read failed: 0x44\r\n");

    // The EVM offset: the wave stops, the offset goes, the wave starts again.
    size_t from = radio_calls().size();
    EXPECT_EQ(tool.run("sl_evm_offset 1 12"),
              "Transmit test stopped\r\nEVM offset correction successful\r\nTransmit test started\r\n");
    auto calls = radio_calls();
    // Exactly three calls are made here: stop, offset, start. Unlike the setters, there is no
    // burst.
    ASSERT_EQ(calls.size(), from + 3);
    EXPECT_EQ(calls[from].call, Call::TransmitStop);
    EXPECT_EQ(calls[from + 1].call, Call::EvmOffset);
    EXPECT_EQ(calls[from + 1].as<sl_si91x_evm_offset_t>().evm_index, 1);
    EXPECT_EQ(calls[from + 1].as<sl_si91x_evm_offset_t>().evm_offset_val, 12);
    EXPECT_EQ(calls[from + 2].call, Call::TransmitStart);
    // The restart goes straight back to the wave in mode 2.
    EXPECT_EQ(calls[from + 2].as<sl_si91x_request_tx_test_info_t>().mode, 2);
    // When the radio refuses index 7, the wave is not started again and stays off.
    EXPECT_EQ(tool.run("sl_evm_offset 7 1"), "Transmit test stopped\r\nEVM offset correction failed: 0x21\r\n");
    EXPECT_FALSE(nwp_sim_wifi::transmitting());
    // The stop line is printed even though the wave was already off after the refusal.
    EXPECT_EQ(tool.run("sl_evm_offset 0 -3"),
              "Transmit test stopped\r\nEVM offset correction successful\r\nTransmit test started\r\n");

    // `sl_evm_write` neither stops nor restarts the wave. Its first two numbers are the target and
    // flags, and the five after them are stored.
    EXPECT_EQ(tool.run("sl_evm_write 1 2 3 4 5 6 7"), "EVM offset correction successful\r\n");
    const nwp_sim_wifi::Calibration flash = nwp_sim_wifi::calibration(1);
    EXPECT_TRUE(flash.evm_written);
    EXPECT_EQ(std::vector<uint8_t>(flash.evm, flash.evm + 5), (std::vector<uint8_t>{3, 4, 5, 6, 7}));
    // Target 5 is refused by the radio with 0x21.
    EXPECT_EQ(tool.run("sl_evm_write 5 2 3 4 5 6 7"), "EVM offset correction failed: 0x21\r\n");
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiCalibration, DpdOverSixChannelsThenTheWaveIsOffUntilASetter) {
    Tool tool = open_tool("wifi_calibration", kPrompt);
    ASSERT_TRUE(term->wait_for("Transmit test started", 5 * kS, tool.begin));
    std::string expected = "Transmit command stopped\r\n";
    // Channels are printed in hex in this output, so "b" and "d" are channels 11 and 13.
    for(const char* ch : {"1", "3", "6", "8", "b", "d"}) {
        expected += std::string("Transmit command started with channel num ") + ch +
                    "\r\nTransmit command stopped\r\ncalib val collect\r\n";
    }
    expected += "calib-write passDPD calibration successful\r\n";
    // The run's length is measured in device time and must fall between 19 and 20 seconds.
    const uint64_t started = device->now_ns();
    EXPECT_EQ(tool.run("sl_process_dpd_calibration"), expected);
    const uint64_t took = device->now_ns() - started;
    EXPECT_GE(took, 19 * kS);
    EXPECT_LE(took, 20 * kS);
    const std::vector<uint8_t> channels = {1, 3, 6, 8, 11, 13};
    // The radio model collected data on the six channels in order, and they were stored for target
    // 1.
    EXPECT_EQ(nwp_sim_wifi::dpd_collected(), channels);
    EXPECT_EQ(nwp_sim_wifi::calibration(1).dpd_channels, channels);
    const CallRecord write = radio_calls().back();
    EXPECT_EQ(write.call, Call::CalibrationWrite);
    // The last radio call is the calibration write, with flags 0x100 for target 1.
    EXPECT_EQ(write.as<sl_si91x_calibration_write_t>().flags, 0x100u);
    EXPECT_EQ(write.as<sl_si91x_calibration_write_t>().target, 1);
    EXPECT_FALSE(nwp_sim_wifi::transmitting());
    // After DPD the wave stays off and the channel setting is left at the last DPD channel, 13.
    EXPECT_EQ(tx_test_info.channel, 13);

    EXPECT_EQ(tool.run("set_power 10"), kRestarted);
    // The next setter restarts the wave on channel 13, not on the channel used before the DPD run.
    EXPECT_EQ(radio_calls().back().as<sl_si91x_request_tx_test_info_t>().channel, 13);

    // The next DPD call fails with 0x55, which ends the run early.
    nwp_sim_wifi::fail_next(Call::Dpd, 0x55, 1, 2);
    const std::string failed = tool.run("sl_process_dpd_calibration");
    EXPECT_NE(failed.find("rsi_calibration_dpd_failed 55\r\nDPD calibration failed: 0x55\r\n"), std::string::npos)
        << failed;
    // The run stops before channel 8 is ever started.
    EXPECT_EQ(failed.find("channel num 8"), std::string::npos);
    ASSERT_TRUE(tool.exit());
    // The wave was off: the stop had nothing to end.
    EXPECT_EQ(fw_test::log_text().find("Wi-Fi transmit stopped"), std::string::npos);
}

// A failure at each step of the start: its line, the radio down again, a
// shell with only its built-ins that closes without a second stop.
TEST_F(WifiCalibration, AFailedStartLeavesOnlyTheBuiltIns) {
    // Each row gives a name, an action that makes one start-up step fail, and the line expected on
    // the terminal. The shared check takes "Calibration" and `set_power` as the names that must be
    // absent after the failure.
    expect_failed_starts("wifi_calibration", kPrompt, "Calibration", "set_power", {
        {"boot", [] { nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21); }, "Failed to start Wi-Fi client interface: 0x21"},
        {"burst start", [] { nwp_sim_wifi::fail_next(Call::TransmitStart, 0x61); }, "Transmit test start failed: 0x61"},
        {"burst stop", [] { nwp_sim_wifi::fail_next(Call::TransmitStop, 0x62); }, "Transmit test stop failed: 0x62"},
        {"wave start", [] { nwp_sim_wifi::fail_next(Call::TransmitStart, 0x63, 1, 1); },
            "Transmit test start failed: 0x63"},
    });
}

TEST_F(WifiCalibration, RefusedWhileAnotherUserHoldsTheProcessor) {
    // While another user holds the processor, the boot fails with 0x12.
    expect_refused_while_held("wifi_calibration", kPrompt, "set_power", "Failed to start Wi-Fi client interface: 0x12");
}

// A line typed while the start still runs its burst waits for the
// subcommands and is then carried out, as a script sends it.
TEST_F(WifiCalibration, TakesLinesFromItsStart) {
    Tool tool = open_tool("wifi_calibration", kPrompt);
    // The line is typed at once, before the start-up burst has printed its result.
    EXPECT_EQ(tool.transcript().find("Transmit test started"), std::string::npos);
    EXPECT_EQ(tool.run("set_power 10"), kRestarted);
    // The line must not be turned away as an unknown command; it is held until the subcommands
    // exist.
    EXPECT_EQ(tool.transcript().find("could not find command"), std::string::npos) << tool.transcript();
    ASSERT_TRUE(tool.exit());
}

TEST_F(WifiCalibration, ASecondRunStartsWithTheSettingsOfTheFirst) {
    {
        Tool tool = open_tool("wifi_calibration", kPrompt);
        ASSERT_TRUE(term->wait_for("Transmit test started", 5 * kS, tool.begin));
        EXPECT_EQ(tool.run("set_channel 6"), kRestarted);
        EXPECT_EQ(tool.run("set_power 10"), kRestarted);
        EXPECT_EQ(tool.run("set_rate MCS3"), kRestarted + "Rate set\r\n");
        ASSERT_TRUE(tool.exit());
        // The first tool is closed before the second opens, so only its settings carry over.
        tool.close();
    }
    // The count is taken before the second run, so `calls[from]` is that run's first burst start.
    const size_t from = radio_calls().size();
    Tool tool = open_tool("wifi_calibration", kPrompt);
    ASSERT_TRUE(term->wait_for("Transmit test started", 5 * kS, tool.begin));
    const auto first = radio_calls()[from].as<sl_si91x_request_tx_test_info_t>();
    EXPECT_EQ(first.channel, 6);
    EXPECT_EQ(first.power, 10);
    // The burst is still mode 1, while channel, power and rate all come from the first run.
    EXPECT_EQ(first.rate, 0x103);
    EXPECT_EQ(first.mode, 1);
    ASSERT_TRUE(tool.exit());
}

} // namespace
