// `ble_test`: the LE test mode's set-up, its transmitter and receiver, the
// setters and their guards, and the failures of set-up and tests.
#include "ble_tools_support.h"

#include "mivo_hal_nwp.h"

#include <functional>

using namespace ble_tools;
using nwp_sim_ble::BleCall;

namespace {

// Fixture for `ble_test`. start() opens the tool under the ble_per prompt and waits for the
// address note, the last set-up line. end() leaves the tool and checks that the processor was shut
// down.
class TestMode : public ToolFixture {
protected:
    void start() {
        enter("ble_test", "ble_per");
        ASSERT_TRUE(wait_note("Local device address 02:4B:37:00:00:02")) << plain();
    }
    void end() {
        leave();
        EXPECT_FALSE(nwp_sim::is_up());
    }
};

TEST_F(TestMode, BannerStartLinesAndConfiguration) {
    start();
    EXPECT_NE(plain().find("\r\n+----------------------------+\r\n"
                           "| Welcome to BLE Test shell! |\r\n"
                           "+----------------------------+\r\n\r\n"
                           "Tests the BLE GAP peripheral role.\r\n"),
        std::string::npos)
        << plain();
    EXPECT_EQ(notes(), (std::vector<std::string>{"Wi-Fi initialization is successful",
                           "Firmware version is: be.2.12.1.0.0.3", "Local device address 02:4B:37:00:00:02"}));
    // `ble_test` boots in BLE-only coexistence; the two maps are the ones this tool passes,
    // compared against the boot the simulator recorded.
    expect_ble_tool_configuration(SL_WIFI_SYSTEM_BLE_MODE, 0x80000004u, 0x1u);
    end();
}

TEST_F(TestMode, TransmitterAndReceiverWithDefaultsAndSetParameters) {
    start();
    // Channel index 16 is the default: 2402 + 2 × 16 = 2434MHz.
    EXPECT_EQ(line("tx"), "Tx test mode started. Channel:2434Mhz, Phy:1Mbps, Payload_len:32, Payload_type:PRBS9");
    // The radio gets the PHY one above the tool's index: the default index 0 (1Mbps) goes out as
    // 1.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::TxTestMode).back().args, (std::vector<uint32_t>{16, 1, 32, 0}));
    EXPECT_EQ(nwp_sim_ble::radio_test(), nwp_sim_ble::RadioTest::TestTx);
    EXPECT_EQ(line("stop"), "Tx mode stopped");

    // Setters print nothing when they take the value.
    EXPECT_EQ(line("channel 39"), "");
    EXPECT_EQ(line("phy_rate 3"), "");
    EXPECT_EQ(line("payload_len 251"), "");
    EXPECT_EQ(line("payload_type 7"), "");
    // Channel 39 gives 2402 + 2 × 39 = 2480MHz, the top of the range; phy_rate 3 is shown as
    // 500Kbps.
    EXPECT_EQ(line("tx"), "Tx test mode started. Channel:2480Mhz, Phy:500Kbps, Payload_len:251, "
                          "Payload_type:Alt Zero Alt One");
    // phy_rate 3 reaches the radio as 4, while channel, length and payload type pass unchanged.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::TxTestMode).back().args, (std::vector<uint32_t>{39, 4, 251, 7}));
    line("stop");

    // The packet count the simulator reports when reception ends; the stop line echoes it.
    nwp_sim_ble::set_test_mode_packets(4321);
    EXPECT_EQ(line("phy_rate 2"), "");
    EXPECT_EQ(line("rx"), "Rx test mode started. Channel:2480Mhz, Phy:125Kbps");
    // Rx sends only channel and PHY (index 2 goes out as 3); length and payload type play no part.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::RxTestMode).back().args, (std::vector<uint32_t>{39, 3, 0}));
    EXPECT_EQ(line("stop"), "Rx mode stopped, number of packets: 4321");
    end();
}

// The red bounds error that a setter prints ahead of its usage text, e.g. bounds(0, 39) for
// channel.
std::string bounds(int lo, int hi) {
    return R + "argument out of bounds; expected >= " + std::to_string(lo) + ", <= " + std::to_string(hi) + "\r\n" + O;
}

TEST_F(TestMode, GuardsRefuseAndChangeNothing) {
    start();
    const std::string channel = "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing";
    const std::string length = "Usage: payload_len <1..251>\r\n  Payload length";
    // Every row is refused while Idle: out of range on both sides, a non-number, and stop with no
    // test running.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"channel -1", bounds(0, 39) + channel},
        {"channel 40", bounds(0, 39) + channel},
        {"channel x", R + "expected numeric argument\r\n" + O + channel},
        {"phy_rate 4", bounds(0, 3) + "Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps"},
        {"payload_len 0", bounds(1, 251) + length},
        {"payload_len 252", bounds(1, 251) + length},
        {"payload_type 8", bounds(0, 7) + "Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, "
                                          "2: 10101010, 3: PRBS15, 4: 11111111, 5: 00000000, 6: 00001111, "
                                          "7: 01010101"},
        {"stop", R + "Invalid state" + O},
    };
    for(const auto& [typed, output] : rows) EXPECT_EQ(line(typed), output) << typed;
    // The defaults still show after all those refusals, so no refused setter changed a value.
    EXPECT_EQ(line("tx"), "Tx test mode started. Channel:2434Mhz, Phy:1Mbps, Payload_len:32, Payload_type:PRBS9");
    // Setters work only in state 0. While Tx runs (state 1) they print a state error plus their
    // usage, and a second test start is refused.
    EXPECT_EQ(line("channel 5"), R + "invalid state 1; expected to be in state 0\r\n" + O + channel);
    EXPECT_EQ(line("rx"), R + "Invalid state" + O);
    line("stop");
    line("rx");
    // Rx is state 2 and locks the setters in the same way.
    EXPECT_EQ(line("payload_len 10"), R + "invalid state 2; expected to be in state 0\r\n" + O + length);
    line("stop");
    end();
}

TEST_F(TestMode, AFailedTxLeavesTxAndStopReturnsToIdle) {
    start();
    nwp_sim_ble::fail_next(BleCall::TxTestMode, 0x4E0D);
    // The radio refused, yet the tool has moved to Tx: the next setter sees state 1.
    EXPECT_EQ(line("tx"), R + "Failed to start Tx test mode" + O);
    EXPECT_EQ(line("channel 1"), R + "invalid state 1; expected to be in state 0\r\n" + O +
                                     "Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing");
    // Nothing runs on the radio, so ending the test fails; the tool is Idle.
    EXPECT_EQ(line("stop"), R + "Failed to stop test mode" + O);
    // The failed stop still returned the tool to state 0, so the setter takes its value silently.
    EXPECT_EQ(line("channel 1"), "");
    // A refused Rx start prints its own line; the following stop only clears whatever state
    // remains.
    nwp_sim_ble::fail_next(BleCall::RxTestMode, 0x4E0D);
    EXPECT_EQ(line("rx"), R + "Failed to start Rx test mode" + O);
    line("stop");
    end();
}

// One set-up step made to fail. arm is called before the tool is entered, lines are the exact
// notes in order, and opens tells whether set-up went on and the nested shell is reachable.
struct StepFailure {
    const char* name;
    std::function<void()> arm;
    std::vector<std::string> lines;
    bool opens; // the start went on
};

// Makes gtest print the parameter by its name instead of its bytes.
void PrintTo(const StepFailure& step, std::ostream* out) {
    *out << step.name;
}

// The parameterised form reuses TestMode's end() but enters the tool itself, because start() would
// wait for an address line that may never come.
class TestModeStepFailure : public TestMode, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(TestModeStepFailure, PrintsItsLine) {
    GetParam().arm();
    enter("ble_test", "ble_per");
    ASSERT_TRUE(wait_note(GetParam().lines.back())) << plain();
    // Extra virtual time, so that a note printed after the expected last one would fail the
    // comparison.
    run(100 * kMs);
    EXPECT_EQ(notes(), GetParam().lines);
    // With the shell open and no test running, stop is refused for its state. Otherwise the nested
    // shell did not take the command and the processor is already down.
    if(GetParam().opens) {
        EXPECT_EQ(line("stop"), R + "Invalid state" + O);
    } else {
        EXPECT_EQ(line("stop"), unknown_command("stop"));
        EXPECT_FALSE(nwp_sim::is_up());
    }
    end();
}

// A failed firmware-version read is reported and set-up goes on to the address. A failed init or a
// failed address read ends the start.
INSTANTIATE_TEST_SUITE_P(Steps, TestModeStepFailure,
    ::testing::Values(
        StepFailure{"init", [] { nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21); },
            {"Wi-Fi Initialization Failed, Error Code : 0x21"}, false},
        StepFailure{"version", [] { nwp_sim::fail_next(NwpSimCall::FirmwareVersion, 0x7); },
            {"Wi-Fi initialization is successful", "Firmware version Failed, Error Code : 0x7",
                "Local device address 02:4B:37:00:00:02"},
            true},
        StepFailure{"address", [] { nwp_sim::fail_next(NwpSimCall::BleAddress, 0x4E05); },
            {"Wi-Fi initialization is successful", "Firmware version is: be.2.12.1.0.0.3",
                "Get local device address failed = 4e05"},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// A BLE tool started while the processor is held: the command, the nested prompt its shell uses
// and the failure line it prints.
struct HeldRow {
    const char* command;
    const char* prompt;
    std::string line; // the tool's failure line, with the SDK's status 18
};

// Another user (the BLE service, a crypto command) holds the processor: no
// BLE tool boots it in its own configuration, and none shuts it down on its
// way out.
TEST_F(TestMode, EveryBleToolIsRefusedWhileAnotherUserHoldsTheProcessor) {
    // The four tools print the same status in three formats, and only the USART echo's line is
    // wrapped in red and reset.
    const std::vector<HeldRow> rows = {
        {"ble_test", "ble_per", "Wi-Fi Initialization Failed, Error Code : 0x12"},
        {"ble_per_test", "ble_per", "Wireless initialization failed, error code: 0x00000012"},
        {"ble_ibeacon", "ibeacon", "Wi-Fi Initialization Failed, Error Code : 0x12"},
        {"ble_usart_echo", "ble_usart", R + "Wi-Fi Initialization Failed, Error Code : 0x0x00000012" + O},
    };
    bool held = false;
    // The device takes the processor first; init must succeed or the refusals below would prove
    // nothing.
    on_device([&] { held = mivo_hal_nwp_init(); });
    ASSERT_TRUE(held);
    // Boots counted from here on, so any tool that boots the processor again shows up at the end.
    const uint32_t boots = nwp_sim::boot_count();
    for(const HeldRow& row : rows) {
        SCOPED_TRACE(row.command);
        enter(row.command, row.prompt);
        ASSERT_TRUE(wait_note(row.line)) << plain();
        run(200 * kMs);
        leave();
        // Each tool leaves the processor up for its holder on exit.
        EXPECT_TRUE(nwp_sim::is_up());
    }
    EXPECT_EQ(nwp_sim::boot_count(), boots);
    // No tool shut the processor down, even while leaving after its failed start.
    EXPECT_EQ(nwp_sim::shutdown_count(), 0u);
    // Only the holder's own release brings the processor down.
    on_device([] { mivo_hal_nwp_deinit(); });
    EXPECT_FALSE(nwp_sim::is_up());
}

TEST_F(TestMode, SharesItsPromptWithThePerTest) {
    start();
    // The search starts at tool_from, so the prompt is one that `ble_test` printed, not an earlier
    // one.
    EXPECT_NE(term->text.find("\r\nble_per>: ", tool_from), std::string::npos);
    end();
}

} // namespace
