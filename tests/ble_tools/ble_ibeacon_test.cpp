// `ble_ibeacon`: banner, radio set-up, what a scanner and a central see,
// the failure of each set-up step, the advertising retry and leaving the
// nested shell while the air is busy.
#include "ble_tools_support.h"

#include "rsi_ble_apis.h"

#include <algorithm>
#include <functional>

using namespace ble_tools;
using nwp_sim_ble::BleCall;
using Bytes = std::vector<uint8_t>;

namespace {

// The notes expected, in order, once the tool has started. "Start advertising ..." occurs twice,
// which is why start() waits for its second occurrence and a restart after a disconnect is the
// third.
const std::vector<std::string> kStartLines = {
    "Wi-Fi coex mode initialization is successful",
    "Firmware version is: be.2.12.1.0.0.3",
    "Local device address 02:4B:37:00:00:02",
    "Local name set to: iBeaconZYN",
    "Start advertising ...",
    "Set Advertise Data Success",
    "Set Scan Response Data Success",
    "Start advertising ...",
};

// The advertising payload a scanning central must receive, compared byte for byte.
const Bytes kAdvertising = {0x02, 0x01, 0x02, 0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15, 0xFB, 0x0B, 0x57, 0xA2, 0x82, 0x28,
    0x44, 0xCD, 0x91, 0x3A, 0x94, 0xA1, 0x22, 0xBA, 0x12, 0x06, 0x11, 0x22, 0x33, 0x44, 0x33};

// The scan response as a scanner reports it: the tool's bytes followed by zeros up to 31 bytes, so
// the comparison also checks the padding.
Bytes scan_response() {
    Bytes b = {0x02, 0x01, 0x06, 0x0B, 0x09, 'i', 'B', 'e', 'a', 'c', 'o', 'n', 'Z', 'Y', 'N'};
    b.resize(31, 0);
    return b;
}

// start() enters the tool's nested shell and returns once advertising has begun. end() leaves it,
// then checks that the radio is down and that the worker logged its stop.
class Beacon : public ToolFixture {
protected:
    void start() {
        enter("ble_ibeacon", "ibeacon");
        ASSERT_TRUE(wait_note("Start advertising ...", 2)) << plain();
    }
    void end() {
        leave();
        EXPECT_FALSE(nwp_sim::is_up());
        EXPECT_NE(log().find("Worker Stop"), std::string::npos);
    }
};

TEST_F(Beacon, BannerStartLinesAndWhatAScannerSees) {
    start();
    EXPECT_NE(plain().find("\r\n+-------------------------------+\r\n"
                           "| Welcome to BLE iBeacon shell! |\r\n"
                           "+-------------------------------+\r\n\r\n"
                           "This application emulates an iBeacon beacon named \"iBeaconZYN\" with the ability to "
                           "connect to it\r\n"),
        std::string::npos)
        << plain();
    EXPECT_EQ(notes(), kStartLines);
    const auto scan = nwp_sim_ble::central_scan();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->data, kAdvertising);
    EXPECT_EQ(scan->scan_response, scan_response());
    EXPECT_EQ(nwp_sim_ble::local_name(), "iBeaconZYN");
    // The nested shell has nothing but its built-ins.
    EXPECT_EQ(line("tx"), unknown_command("tx"));
    end();
}

TEST_F(Beacon, TheRadioStartsWithTheBeaconsConfiguration) {
    start();
    // The coex mode and the two configuration words the radio must be started with.
    expect_ble_tool_configuration(SL_WIFI_SYSTEM_WLAN_BLE_MODE, 0x80000004u, 0x04000001u);
    end();
}

TEST_F(Beacon, PeersComeAndGo) {
    start();
    nwp_sim_ble::CentralConfig central;
    central.rssi = -63;
    ASSERT_TRUE(nwp_sim_ble::central_connect(central));
    ASSERT_TRUE(wait_note("Connected to address : C6:55:44:33:22:11 RSSI : -63")) << plain();
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(wait_note("Disconnected"));
    // The tool advertises again after each disconnect; this is the third "Start advertising ..."
    // note since entry.
    ASSERT_TRUE(wait_note("Start advertising ...", 3));
    EXPECT_TRUE(nwp_sim_ble::advertising());
    // An enhanced connection event reports alike.
    central.enhanced = true;
    ASSERT_TRUE(nwp_sim_ble::central_connect(central));
    // The enhanced event's connection line is the second of its kind, so the wait asks for two.
    ASSERT_TRUE(wait_note("Connected to address : C6:55:44:33:22:11 RSSI : -63", 2)) << plain();
    end();
}

TEST_F(Beacon, FailedReadsOfRssiAndDeviceState) {
    start();
    nwp_sim_ble::fail_next(BleCall::GetRssi, 0x4E02);
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    // The error code is printed as lower-case hex without a prefix.
    ASSERT_TRUE(wait_note("Failed to get RSSI, error code : 4e02")) << plain();
    const auto n = notes();
    const auto at = std::find(n.begin(), n.end(), "Failed to get RSSI, error code : 4e02");
    ASSERT_NE(at, n.begin());
    // When the RSSI read fails, the connection line just before the failure carries no RSSI.
    EXPECT_EQ(*(at - 1), "Connected to address : C6:55:44:33:22:11");

    nwp_sim_ble::fail_next(BleCall::GetDeviceState, 0x4E03);
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(wait_note("Start advertising ...", 3)) << plain();
    // The injected status reaches the last device-state read, yet the tool still returns to
    // advertising.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::GetDeviceState).back().status, 0x4E03);
    EXPECT_TRUE(nwp_sim_ble::advertising());
    end();
}

TEST_F(Beacon, AFailedRestartIsRetriedEvery100MsUntilItWorks) {
    start();
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    ASSERT_TRUE(wait_note("Connected to address : C6:55:44:33:22:11 RSSI : -48"));
    // Clearing the record first keeps only the restarts after this disconnect: four failures plus
    // the one that works, hence five calls.
    nwp_sim_ble::clear_calls();
    nwp_sim_ble::fail_next(BleCall::StartAdvertising, 0x4E0D, 4);
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(wait_note("Start advertising ...", 3)) << plain();
    EXPECT_EQ(note_count("Failed to start advertising, error code : 4e0d"), 4u);
    const auto starts = nwp_sim_ble::calls_of(BleCall::StartAdvertising);
    ASSERT_EQ(starts.size(), 5u);
    for(size_t i = 1; i < starts.size(); i++) {
        const uint64_t gap = starts[i].time_ns - starts[i - 1].time_ns;
        // Each gap between attempts must lie in 99..110 ms, so a retry that waits far longer than
        // 100 ms, or not at all, fails.
        EXPECT_GE(gap, 99 * kMs); // the wait ends on a tick
        EXPECT_LT(gap, 110 * kMs);
    }
    EXPECT_TRUE(nwp_sim_ble::advertising());
    end();
}

TEST_F(Beacon, ExitEndsARetryThatNeverSucceeds) {
    start();
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    ASSERT_TRUE(wait_note("Connected to address : C6:55:44:33:22:11 RSSI : -48"));
    // A million failures keep the retry going for the rest of the test, so end() must stop a
    // worker that is still retrying.
    nwp_sim_ble::fail_next(BleCall::StartAdvertising, 0x4E0D, 1000000);
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(wait_note("Failed to start advertising, error code : 4e0d", 3));
    end();
    // The slot is free again.
    enter("ble_ibeacon", "ibeacon");
    leave();
}

// One set-up step's failure. name labels the instance, arm injects the failure before entry, line
// is the note the tool must end on, and radio_up says whether the radio is left up after the
// failure.
struct StepFailure {
    const char* name;
    std::function<void()> arm;
    std::string line;
    bool radio_up; // the worker brought the radio up
};

// Lets gtest print an instance by its step name.
void PrintTo(const StepFailure& step, std::ostream* out) {
    *out << step.name;
}

class BeaconStepFailure : public Beacon, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(BeaconStepFailure, PrintsItsLineAdvertisesNothingAndExitsCleanly) {
    GetParam().arm();
    enter("ble_ibeacon", "ibeacon");
    ASSERT_TRUE(wait_note(GetParam().line)) << plain();
    // Another half second shows the tool stays quiet: its failure line is still the last note and
    // nothing is advertised.
    run(500 * kMs);
    EXPECT_FALSE(nwp_sim_ble::advertising());
    EXPECT_EQ(notes().back(), GetParam().line);
    EXPECT_EQ(nwp_sim::is_up(), GetParam().radio_up);
    const uint32_t shutdowns = nwp_sim::shutdown_count();
    end();
    // Leaving shuts the radio down once when the failed step left it up, and not at all otherwise.
    EXPECT_EQ(nwp_sim::shutdown_count(), shutdowns + (GetParam().radio_up ? 1 : 0));
}

// Only a failed initialization leaves the radio down; each later step fails after the radio came
// up.
INSTANTIATE_TEST_SUITE_P(Steps, BeaconStepFailure,
    ::testing::Values(
        StepFailure{"init", [] { nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21); },
            "Wi-Fi Initialization Failed, Error Code : 0x21", false},
        StepFailure{"address", [] { nwp_sim::fail_next(NwpSimCall::BleAddress, 0x4E05); },
            "Get local device address failed = 4e05", true},
        StepFailure{"set_name", [] { nwp_sim_ble::fail_next(BleCall::SetLocalName, 0x4E12); },
            "Failed to set local name, error code : 4e12", true},
        StepFailure{"get_name", [] { nwp_sim_ble::fail_next(BleCall::GetLocalName, 0x4E12); },
            "Failed to get local name, error code : 4e12", true},
        StepFailure{"scan_response", [] { nwp_sim_ble::fail_next(BleCall::SetScanResponseData, 0x4E12); },
            "Set Scan Response Data Failed, error code : 4e12", true},
        StepFailure{"advertising", [] { nwp_sim_ble::fail_next(BleCall::StartAdvertising, 0x4E0D); },
            "Failed to start advertising, error code : 4e0d", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Beacon, AFailedVersionReadGoesOn) {
    // Armed before entry because the version is read during start-up. The failure is noted, and
    // start-up still goes on to advertise.
    nwp_sim::fail_next(NwpSimCall::FirmwareVersion, 0x7);
    start();
    EXPECT_TRUE(has_note("Firmware version Failed, Error Code : 0x7"));
    EXPECT_TRUE(nwp_sim_ble::advertising());
    end();
}

TEST_F(Beacon, ExitWhileTheAirIsBusy) {
    start();
    // Connections and disconnections every few milliseconds around the exit.
    ASSERT_TRUE(leave_during([] {
        // central_disconnect fails when no central is connected, and that failure triggers a
        // connect instead, so the air keeps changing throughout the exit.
        if(!nwp_sim_ble::central_disconnect()) nwp_sim_ble::central_connect();
    }, 3 * kMs)) << log();
    EXPECT_FALSE(nwp_sim::is_up());
    // The slot is free again.
    start();
    end();
}

} // namespace
