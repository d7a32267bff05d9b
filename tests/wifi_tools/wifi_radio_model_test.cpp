// The radio's test and calibration calls of the SDK stand-in, its scans and
// its callbacks, called from a core thread as the tools call them.
#include "fw_test.h"
#include "nwp_sim.h"
#include "nwp_sim_wifi.h"
#include "sl_net.h"
#include "sl_wifi.h"

#include "mivo/core/kernel.h"
#include "mivo/core/thread.h"
#include "sim_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using nwp_sim_wifi::Call;

constexpr uint64_t kMs = 1000 * 1000ull;

sl_wifi_device_configuration_t config_in(sl_wifi_operation_mode_t mode) {
    sl_wifi_device_configuration_t c{};
    c.boot_option = 0x31;
    c.region_code = SL_WIFI_REGION_WORLD_DOMAIN;
    c.boot_config.oper_mode = mode;
    return c;
}

// This is a request that the transmit test model accepts. Each refusal case in
// TransmitRequestOutsideTheRadioIsRefused changes one field of it, so a refusal can only come from
// that field. Its rate, 139, is read back from the call log in the first test.
sl_si91x_request_tx_test_info_t tx_request() {
    sl_si91x_request_tx_test_info_t r{};
    r.enable = 1;
    r.power = 12;
    r.rate = 139;
    r.length = 30;
    r.mode = 1;
    r.channel = 1;
    return r;
}

// ASSERT_EQ in a void helper returns only from this helper. A failed boot records a fatal failure,
// but the scenario goes on with its next call.
void boot_in(sl_wifi_operation_mode_t mode) {
    const sl_wifi_device_configuration_t c = config_in(mode);
    ASSERT_EQ(sl_wifi_init(&c, nullptr, sl_wifi_default_event_handler), SL_STATUS_OK);
}

::testing::AssertionResult run(std::function<void()> scenario) {
    // The scenario becomes the body of a core thread in a freshly booted firmware, and simulated
    // time runs for at most 60 s.
    fw_test::boot(std::move(scenario));
    const sim::RunResult result = fw_test::run_scenario(60 * sim::kNsPerS);
    // A halted run means the firmware crashed. The log is attached so the failure shows where.
    if(result.halted()) return ::testing::AssertionFailure() << "crashed:\n" << fw_test::log_text();
    // If the run did not halt but the scenario has not returned, it is still blocked, for example
    // in a call that never answered.
    if(!fw_test::scenario_done()) return ::testing::AssertionFailure() << "the scenario did not finish";
    return ::testing::AssertionSuccess();
}

TEST(WifiRadioModel, TransmitTestNeedsItsModeAndExcludesTheStatisticsReport) {
    sl_status_t client = 0, first = 0, again = 0, stats = 0, stop = 0, stop_again = 0, stats_after = 0, tx_in_stats = 0;
    bool running_seen = false;
    ASSERT_TRUE(run([&] {
        boot_in(SL_WIFI_CLIENT_MODE);
        const sl_si91x_request_tx_test_info_t r = tx_request();
        // In client mode the transmit test is refused with NOT_SUPPORTED, so the radio must be
        // deinitialised and booted again in transmit test mode.
        client = sl_si91x_transmit_test_start(&r);
        sl_wifi_deinit();
        boot_in(SL_WIFI_TRANSMIT_TEST_MODE);
        first = sl_si91x_transmit_test_start(&r);
        running_seen = nwp_sim_wifi::transmitting();
        // A second start while the first is still transmitting is refused with INVALID_STATE, not
        // restarted.
        again = sl_si91x_transmit_test_start(&r);
        // A statistics report is refused while a transmit test runs, so the two are mutually
        // exclusive.
        stats = sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {1, 0, 0});
        stop = sl_si91x_transmit_test_stop();
        // Stopping an already stopped transmit test still returns OK.
        stop_again = sl_si91x_transmit_test_stop();
        // With the transmit test stopped, the report is accepted and answers IN_PROGRESS, because
        // reports arrive later.
        stats_after = sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {1, 0, 0});
        // The exclusion holds the other way as well: a transmit start during a running report is
        // refused.
        tx_in_stats = sl_si91x_transmit_test_start(&r);
        // The report is stopped so that no statistics event is still pending when the scenario
        // returns.
        sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
    }));
    EXPECT_EQ(client, SL_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(first, SL_STATUS_OK);
    EXPECT_TRUE(running_seen);
    EXPECT_EQ(again, SL_STATUS_INVALID_STATE);
    EXPECT_EQ(stats, SL_STATUS_INVALID_STATE);
    EXPECT_EQ(stop, SL_STATUS_OK);
    EXPECT_EQ(stop_again, SL_STATUS_OK);
    EXPECT_EQ(stats_after, SL_STATUS_IN_PROGRESS);
    EXPECT_EQ(tx_in_stats, SL_STATUS_INVALID_STATE);
    EXPECT_FALSE(nwp_sim_wifi::transmitting());
    const auto calls = nwp_sim_wifi::calls();
    ASSERT_FALSE(calls.empty());
    // The first logged call is a transmit start, and its recorded payload, read back as the
    // request type, keeps the rate it was sent with.
    EXPECT_EQ(calls.front().call, Call::TransmitStart);
    EXPECT_EQ(calls.front().as<sl_si91x_request_tx_test_info_t>().rate, 139);
}

TEST(WifiRadioModel, TransmitRequestOutsideTheRadioIsRefused) {
    struct Case {
        const char* name;
        void (*change)(sl_si91x_request_tx_test_info_t&);
    };
    // Each case takes one field of tx_request() just past what the model accepts. Power 1 and 19,
    // channel 0 and 15, and a length of 0 are among them.
    const Case cases[] = {
        {"power 19", [](sl_si91x_request_tx_test_info_t& r) { r.power = 19; }},
        {"power 1", [](sl_si91x_request_tx_test_info_t& r) { r.power = 1; }},
        {"rate 7", [](sl_si91x_request_tx_test_info_t& r) { r.rate = 7; }},
        {"mode 9", [](sl_si91x_request_tx_test_info_t& r) { r.mode = 9; }},
        {"channel 0", [](sl_si91x_request_tx_test_info_t& r) { r.channel = 0; }},
        {"channel 15", [](sl_si91x_request_tx_test_info_t& r) { r.channel = 15; }},
        {"length 0", [](sl_si91x_request_tx_test_info_t& r) { r.length = 0; }},
        {"not enabled", [](sl_si91x_request_tx_test_info_t& r) { r.enable = 0; }},
    };
    std::vector<sl_status_t> got;
    sl_status_t edge = 0;
    ASSERT_TRUE(run([&] {
        boot_in(SL_WIFI_TRANSMIT_TEST_MODE);
        // A fresh request is built for every case, so that one case's change cannot carry into the
        // next.
        for(const Case& c : cases) {
            sl_si91x_request_tx_test_info_t r = tx_request();
            c.change(r);
            got.push_back(sl_si91x_transmit_test_start(&r));
        }
        // All upper edges are combined in one request, which must still be accepted. Channel 14
        // and power 127 pass, although power 19 is refused above.
        sl_si91x_request_tx_test_info_t r = tx_request();
        r.channel = 14;
        r.power = 127;
        r.rate = 0x307;
        r.mode = 4;
        edge = sl_si91x_transmit_test_start(&r);
    }));
    // The results were pushed in the order of cases, so index i names the case that produced
    // got[i].
    for(size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], SL_STATUS_INVALID_PARAMETER) << cases[i].name;
    EXPECT_EQ(edge, SL_STATUS_OK);
}

TEST(WifiRadioModel, CalibrationIsKeptPerTargetAcrossBoots) {
    sl_status_t bad_flags = 0, bad_target = 0, evm_while_on = 0, dpd_while_on = 0, dpd_first = 0;
    sl_si91x_calibration_read_t read{};
    ASSERT_TRUE(run([&] {
        boot_in(SL_WIFI_TRANSMIT_TEST_MODE);
        // Before any transmit test has run, DPD calibration has nothing to work on and fails (see
        // dpd_first).
        sl_si91x_get_dpd_calib_data_t dpd{127};
        dpd_first = sl_si91x_dpd_calibration(&dpd);
        sl_si91x_calibration_write_t w{};
        // Target 1 gets gain offsets and the crystal tune. Both are read back after a reboot to
        // show that they are kept per target.
        w.target = 1;
        w.flags = SL_SI91X_CALIBRATION_GAIN_OFFSET | SL_SI91X_CALIBRATION_XO_CTUNE;
        w.gain_offset[0] = -3;
        w.gain_offset[2] = 5;
        w.xo_ctune = 80;
        w.gain_offset_ch14 = 2;
        EXPECT_EQ(sl_si91x_calibration_write(w), SL_STATUS_OK);
        // Target 0 gets only a different crystal tune, 70. Target 1 must keep 80, which shows the
        // two targets are stored apart.
        w.target = 0;
        w.xo_ctune = 70;
        w.flags = SL_SI91X_CALIBRATION_XO_CTUNE;
        EXPECT_EQ(sl_si91x_calibration_write(w), SL_STATUS_OK);
        // Bit 5 is not among the accepted calibration flags, so the write is refused.
        w.flags = 1u << 5;
        bad_flags = sl_si91x_calibration_write(w);
        // Only targets 0 and 1 are accepted, so target 2 is refused even with a valid flag.
        w.target = 2;
        w.flags = SL_SI91X_CALIBRATION_XO_CTUNE;
        bad_target = sl_si91x_calibration_write(w);

        sl_si91x_request_tx_test_info_t r = tx_request();
        // A transmit on channel 6 gives the later DPD calibration a channel to collect. The flash
        // record for target 1 ends with dpd_channels {6}.
        r.channel = 6;
        EXPECT_EQ(sl_si91x_transmit_test_start(&r), SL_STATUS_OK);
        sl_si91x_evm_offset_t evm{1, 12};
        // The EVM offset and DPD calibration are both refused with INVALID_STATE while the
        // transmitter is on. They succeed once it is stopped.
        evm_while_on = sl_si91x_evm_offset(&evm);
        dpd_while_on = sl_si91x_dpd_calibration(&dpd);
        EXPECT_EQ(sl_si91x_transmit_test_stop(), SL_STATUS_OK);
        EXPECT_EQ(sl_si91x_evm_offset(&evm), SL_STATUS_OK);
        EXPECT_EQ(sl_si91x_dpd_calibration(&dpd), SL_STATUS_OK);
        sl_si91x_calibration_write_t d{};
        d.target = 1;
        // Writing with only the DPD flag stores the DPD data collected in this boot, so flash for
        // target 1 gets channel 6.
        d.flags = SL_SI91X_CALIBRATION_DPD;
        EXPECT_EQ(sl_si91x_calibration_write(d), SL_STATUS_OK);
        sl_si91x_evm_write_t ew{};
        ew.target = 1;
        // With flags 2, the value 10 is expected at flash.evm[2], and evm_written is set.
        ew.flags = 2;
        ew.evm_offset_11G_6M_24M_11N_MCS0_MCS2 = 10;
        EXPECT_EQ(sl_si91x_evm_write(&ew), SL_STATUS_OK);

        // After a reboot, only what was written to flash can still be read back.
        sl_wifi_deinit();
        boot_in(SL_WIFI_TRANSMIT_TEST_MODE);
        sl_si91x_calibration_read_t target{};
        target.target = 1;
        EXPECT_EQ(sl_si91x_calibration_read(target, &read), SL_STATUS_OK);
    }));
    EXPECT_EQ(dpd_first, SL_STATUS_FAIL);
    EXPECT_EQ(bad_flags, SL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bad_target, SL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(evm_while_on, SL_STATUS_INVALID_STATE);
    EXPECT_EQ(dpd_while_on, SL_STATUS_INVALID_STATE);
    EXPECT_EQ(read.target, 1);
    EXPECT_EQ(read.gain_offset[0], -3);
    EXPECT_EQ(read.gain_offset[2], 5);
    EXPECT_EQ(read.xo_ctune, 80);
    EXPECT_EQ(read.gain_offset_ch14, 2);
    const nwp_sim_wifi::Calibration flash = nwp_sim_wifi::calibration(1);
    EXPECT_EQ(flash.dpd_channels, std::vector<uint8_t>{6});
    EXPECT_TRUE(flash.evm_written);
    EXPECT_EQ(flash.evm[2], 10);
    EXPECT_EQ(nwp_sim_wifi::calibration(0).xo_ctune, 70);
    // The DPD data collected belonged to the first boot.
    EXPECT_TRUE(nwp_sim_wifi::dpd_collected().empty());
}

// --- Receive statistics ------------------------------------------------------------

struct StatsSeen {
    std::vector<sl_wifi_async_stats_response_t> reports;
    std::vector<uint64_t> at;
    std::vector<sl_status_t> failures;
    // This is true for the 3 ms a callback runs. The test reads it right after the null
    // registration returns.
    bool in_callback = false;
    int late = 0; // calls after the null registration returned
    bool unregistered = false;
};
// The callbacks reach this global through their argument pointer. It is shared by three tests, so
// each test resets it first.
StatsSeen g_stats;

sl_status_t stats_callback(uint32_t event, void* data, uint32_t length, void* arg) {
    auto* seen = static_cast<StatsSeen*>(arg);
    if(seen->unregistered) seen->late++;
    seen->in_callback = true;
    // The failure indication is tested as a bit before the plain event comparison. Its payload is
    // read as the failure status.
    if(event & SL_WIFI_EVENT_FAIL_INDICATION) {
        sl_status_t status = 0;
        std::memcpy(&status, data, sizeof(status));
        seen->failures.push_back(status);
    } else if(event == SL_WIFI_STATS_ASYNC_EVENT && length == sizeof(sl_wifi_async_stats_response_t)) {
        sl_wifi_async_stats_response_t r{};
        std::memcpy(&r, data, sizeof(r));
        seen->reports.push_back(r);
        // The simulated time of each report lets the tests check the first delay and the
        // intervals.
        seen->at.push_back(sim_time_ns());
    }
    // A callback that takes its time, so that registrations meet it running.
    mivo_delay_ms(3);
    // This is cleared only after the delay, so in_callback is true for the whole run of the
    // callback.
    seen->in_callback = false;
    return 0;
}

TEST(WifiRadioModel, StatisticsReportsFollowTheScriptUntilStopped) {
    g_stats = {};
    uint64_t started = 0;
    ASSERT_TRUE(run([&] {
        // Each entry is pass, fail, rssi and the delay before that report. The first report
        // arrives at 100 ms, then two come 50 ms apart, and the last entry repeats every 50 ms.
        nwp_sim_wifi::set_stats_script({{90, 10, 40, 100 * kMs}, {80, 20, 41, 50 * kMs}, {0, 0, 42, 50 * kMs}});
        boot_in(SL_WIFI_TRANSMIT_TEST_MODE);
        EXPECT_EQ(sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, stats_callback, &g_stats), SL_STATUS_OK);
        started = sim_time_ns();
        EXPECT_EQ(sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {3, 0, 0}), SL_STATUS_IN_PROGRESS);
        // A second start while a report runs is BUSY and does not restart the schedule.
        EXPECT_EQ(sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {3, 0, 0}), SL_STATUS_BUSY);
        // By 330 ms, reports have been due at 100, 150, 200, 250 and 300 ms, which makes five.
        mivo_delay_ms(330);
        EXPECT_EQ(sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
        // A second stop also returns OK.
        EXPECT_EQ(sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
        // The extra 300 ms would hold six more reports at 50 ms each if the stop did not hold. The
        // count must stay 5.
        mivo_delay_ms(300);
    }));
    // At 100, 150, 200, 250, 300 ms; the last entry repeats.
    ASSERT_EQ(g_stats.reports.size(), 5u);
    EXPECT_EQ(g_stats.reports[0].crc_pass, 90);
    EXPECT_EQ(g_stats.reports[0].crc_fail, 10);
    EXPECT_EQ(g_stats.reports[0].cal_rssi, 40);
    EXPECT_EQ(g_stats.reports[1].crc_fail, 20);
    EXPECT_EQ(g_stats.reports[4].cal_rssi, 42);
    // The 2 ms tolerance absorbs the 3 ms callback and scheduling. The gap between reports must
    // still be 50 ms.
    EXPECT_NEAR(double(g_stats.at[0] - started), double(100 * kMs), double(2 * kMs));
    EXPECT_NEAR(double(g_stats.at[1] - g_stats.at[0]), double(50 * kMs), double(2 * kMs));
    EXPECT_EQ(nwp_sim_wifi::stats_reports(), 5u);
}

TEST(WifiRadioModel, NoCallbackRunsWithTheOldArgumentOnceTheNullRegistrationReturned) {
    g_stats = {};
    bool running_at_return = true;
    ASSERT_TRUE(run([&] {
        // A single 1 ms entry that repeats keeps reports coming faster than the 3 ms callback can
        // finish.
        nwp_sim_wifi::set_stats_script({{1, 1, 1, 1 * kMs}});
        boot_in(SL_WIFI_TRANSMIT_TEST_MODE);
        sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, stats_callback, &g_stats);
        sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, {1, 0, 0});
        // Reports every 1 ms against a 3 ms callback: one is always running.
        mivo_delay_ms(20);
        // The null registration must wait for any running callback. in_callback is read right
        // after it returns and must be false.
        sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, nullptr, nullptr);
        running_at_return = g_stats.in_callback;
        // The flag is set only after the registration returned. Any callback that runs after that
        // point counts as late.
        g_stats.unregistered = true;
        mivo_delay_ms(20);
        sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
    }));
    EXPECT_FALSE(running_at_return);
    EXPECT_EQ(g_stats.late, 0);
    // More than two reports must have arrived before the unregistration, or the test would not
    // have had a callback to race.
    EXPECT_GT(g_stats.reports.size(), 2u);
}

TEST(WifiRadioModel, FailureEventOnDemandReachesTheStatisticsCallback) {
    g_stats = {};
    ASSERT_TRUE(run([&] {
        boot_in(SL_WIFI_TRANSMIT_TEST_MODE);
        sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, stats_callback, &g_stats);
        // This injects a failure indication carrying the status 0x1234 without any report running.
        nwp_sim_wifi::stats_fail_event(0x1234);
        // 10 ms is longer than the 3 ms callback, so the failure has been handled before the
        // scenario ends.
        mivo_delay_ms(10);
    }));
    EXPECT_EQ(g_stats.failures, std::vector<sl_status_t>{0x1234});
}

// --- Scans ----------------------------------------------------------------------------

struct ScanSeen {
    int calls = 0;
    uint32_t event = 0;
    uint32_t length = 0;
    // The payload is copied, so the test can read it after the scenario and the callback have
    // returned.
    std::vector<uint8_t> bytes;
    uint64_t at = 0;
};
ScanSeen g_scan;

// Every call is counted, but only the last call's event, length, bytes and time are kept.
sl_status_t scan_callback(uint32_t event, void* data, uint32_t length, void* arg) {
    auto* seen = static_cast<ScanSeen*>(arg);
    seen->calls++;
    seen->event = event;
    seen->length = length;
    const auto* p = static_cast<const uint8_t*>(data);
    seen->bytes.assign(p, p + length);
    seen->at = sim_time_ns();
    return 0;
}

// Network i gets the SSID "AP i" and the rssi 40 + i, so "AP 19" has rssi 59.
std::string world_of(int n) {
    std::string text;
    for(int i = 0; i < n; i++) text += "ssid=\"AP " + std::to_string(i) + "\" security=2 rssi=" + std::to_string(40 + i) + "\n";
    return text;
}

TEST(WifiRadioModel, ScanHandsEveryNetworkOfTheWorldInFortySixByteEntries) {
    g_scan = {};
    ASSERT_TRUE(run([&] {
        // Twenty networks go into the simulated world before boot.
        nwp_sim_wifi::set_world(world_of(20));
        boot_in(SL_WIFI_CLIENT_MODE);
        sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, scan_callback, &g_scan);
        EXPECT_EQ(sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration),
                  SL_STATUS_IN_PROGRESS);
        // 2 s is enough for the default scan to answer. Exactly one callback must carry all twenty
        // networks.
        mivo_delay_ms(2000);
    }));
    ASSERT_EQ(g_scan.calls, 1);
    EXPECT_EQ(g_scan.event, SL_WIFI_SCAN_RESULT_EVENT);
    // The expected length is an 8-byte header and 46 bytes per network: 8 + 46 × 20 = 928.
    ASSERT_EQ(g_scan.length, 8u + 46u * 20u);
    const auto* result = reinterpret_cast<const sl_wifi_scan_result_t*>(g_scan.bytes.data());
    EXPECT_EQ(result->scan_count, 20u);
    // The SSID is compared as a C string, so the entry must hold a terminating zero after "AP 19".
    EXPECT_STREQ(reinterpret_cast<const char*>(result->scan_info[19].ssid), "AP 19");
    EXPECT_EQ(result->scan_info[19].rssi, 59);
    EXPECT_EQ(result->scan_info[19].security_mode, 2);
}

TEST(WifiRadioModel, UnansweredScanStaysBusyUntilTheNextBootAndLateOnesAnswerLate) {
    g_scan = {};
    sl_status_t busy = 0, after_boot = 0;
    uint64_t started = 0;
    ASSERT_TRUE(run([&] {
        nwp_sim_wifi::set_world(world_of(2));
        // With no answer time set, a scan is accepted but never answered.
        nwp_sim_wifi::set_scan_answer(std::nullopt);
        boot_in(SL_WIFI_CLIENT_MODE);
        sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, scan_callback, &g_scan);
        sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration);
        // The 15 s wait does not release the scan; it stays pending.
        mivo_delay_ms(15000);
        // While the unanswered scan is pending, a new one is BUSY.
        busy = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration);
        sl_wifi_deinit();
        // The next boot's scans answer after 12 s. The value is set before boot_in.
        nwp_sim_wifi::set_scan_answer(12000 * kMs);
        boot_in(SL_WIFI_CLIENT_MODE);
        started = sim_time_ns();
        // The fresh boot cleared the pending scan, so this one is accepted.
        after_boot = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &default_wifi_scan_configuration);
        // 13 s covers the 12 s answer.
        mivo_delay_ms(13000);
    }));
    EXPECT_EQ(busy, SL_STATUS_BUSY);
    EXPECT_EQ(after_boot, SL_STATUS_IN_PROGRESS);
    // Only the second scan's answer arrives, and the first, unanswered scan never calls back.
    ASSERT_EQ(g_scan.calls, 1);
    EXPECT_NEAR(double(g_scan.at - started), double(12000 * kMs), double(5 * kMs));
}

} // namespace
