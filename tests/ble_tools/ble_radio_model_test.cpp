// The NWP model's Bluetooth calls that the radio tools use: the coex modes
// that carry BLE, the PER test and its counters, the LE test mode, RSSI and
// device state, scan response, the callbacks' life and the central's long
// writes. Each call runs on a firmware thread of the booted core; the
// central acts between runs, on virtual time.
#include "fw_test.h"

#include "nwp_sim.h"
#include "nwp_sim_ble.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_common_apis.h"
#include "sl_si91x_radio.h"
#include "sl_utility.h"
#include "sl_wifi.h"

#include "mivo/core/thread.h"

#include <sim_harness.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using nwp_sim_ble::BleCall;
using nwp_sim_ble::RadioTest;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMs = sim::kNsPerMs;
// The controller's refusals (the SDK's BLE range): a parameter out of range,
// a command the radio's state does not allow now.
constexpr int32_t kInvalidParameters = 0x4E12;
constexpr int32_t kDisallowed = 0x4E0D;
constexpr uint64_t kS = sim::kNsPerS;

// One job slot shared by the test and the firmware thread: on_core fills it, and the firmware loop
// runs and empties it. It is a function-local static, so it exists before boot.
std::function<void()>& job() {
    static std::function<void()> slot;
    return slot;
}

// A boot configuration for client mode in the US region with the coex mode under test; every other
// field is zeroed by the value initialisation.
sl_wifi_device_configuration_t config(sl_wifi_system_coex_mode_t coex) {
    sl_wifi_device_configuration_t c{};
    c.boot_option = 0x31;
    c.region_code = SL_WIFI_REGION_US;
    c.boot_config.oper_mode = SL_WIFI_CLIENT_MODE;
    c.boot_config.coex_mode = coex;
    return c;
}

// A transmit request the model accepts: phy 1, channel 10 both ways, 32-byte packets and tx_power
// 127, with everything else zero. The refusal test spoils one field of it at a time.
rsi_ble_per_transmit_t transmit(uint8_t enable) {
    rsi_ble_per_transmit_t t{};
    t.cmd_ix = RSI_BLE_PER_TRANSMIT_CMD;
    t.transmit_enable = enable;
    t.phy_rate = 1;
    t.rx_chnl_num = t.tx_chnl_num = 10;
    t.pkt_len[0] = 32;
    t.tx_power = 127;
    return t;
}

// A receive request on the given channel (10 by default) with phy_rate 2 and everything else zero.
rsi_ble_per_receive_t receive(uint8_t enable, uint8_t channel = 10) {
    rsi_ble_per_receive_t r{};
    r.cmd_ix = RSI_BLE_PER_RECEIVE_CMD;
    r.receive_enable = enable;
    r.phy_rate = 2;
    r.rx_chnl_num = r.tx_chnl_num = channel;
    return r;
}

// Callbacks that count what reached them.
struct Seen {
    int first_connects = 0;
    int second_connects = 0;
    std::vector<rsi_ble_event_write_t> writes;
};
// Shared between the firmware callbacks and the test body; SetUp resets it before every test.
Seen g_seen;

void first_connect(rsi_ble_event_conn_status_t*) {
    g_seen.first_connects++;
}
void second_connect(rsi_ble_event_conn_status_t*) {
    g_seen.second_connects++;
}
// Copies the event, so its contents can be checked after the callback has returned.
void on_write(uint16_t, rsi_ble_event_write_t* event) {
    g_seen.writes.push_back(*event);
}

class RadioModel : public testing::Test {
protected:
    void SetUp() override {
        g_seen = {};
        // The firmware thread polls the job slot every millisecond. It clears the slot only after
        // the job returns, so an empty slot means the job has finished.
        fw_test::boot([] {
            for(;;) {
                if(job()) {
                    job()();
                    job() = nullptr;
                }
                mivo_delay_ms(1);
            }
        });
        sim::run_for(10 * kMs);
    }

    // A halted core fails the test, with the firmware log attached.
    void TearDown() override { EXPECT_FALSE(sim::is_halted()) << fw_test::log_text(); }

    // Runs `fn` on the firmware thread "Test" and waits for it.
    void on_core(std::function<void()> fn) {
        job() = std::move(fn);
        // Waits up to 5 s of virtual time; any stop other than the predicate means the job never
        // finished.
        const sim::RunResult r = sim::run_until([] { return !job(); }, 5 * kS);
        ASSERT_EQ(r.stop, sim::Stop::Predicate) << fw_test::log_text();
    }

    void up(sl_wifi_system_coex_mode_t coex = SL_WIFI_SYSTEM_WLAN_BLE_MODE) {
        // Starts nonzero so that a job that never ran cannot pass as success.
        sl_status_t status = 1;
        const sl_wifi_device_configuration_t c = config(coex);
        on_core([&] { status = sl_wifi_init(&c, nullptr, sl_wifi_default_event_handler); });
        ASSERT_EQ(status, SL_STATUS_OK);
    }

    void down() {
        sl_status_t status = 1;
        on_core([&] { status = sl_wifi_deinit(); });
        ASSERT_EQ(status, SL_STATUS_OK);
    }

    int32_t sdk(std::function<int32_t()> fn) {
        // Stays -1 if the job never ran; that matches no status any caller expects.
        int32_t status = -1;
        on_core([&] { status = fn(); });
        return status;
    }

    rsi_bt_per_stats_t stats() {
        rsi_bt_per_stats_t s{};
        // Reads the running counters; a failed read returns them all zero.
        EXPECT_EQ(sdk([&] { return rsi_bt_per_stats(RSI_BT_PER_STATS_READ, &s); }), 0);
        return s;
    }

    void advertise() {
        // Static so that the captureless lambdas below can use it.
        static const uint8_t kData[] = {2, 1, 6};
        ASSERT_EQ(sdk([] { return rsi_ble_set_advertise_data(kData, sizeof(kData)); }), 0);
        ASSERT_EQ(sdk([] { return rsi_ble_start_advertising(); }), 0);
    }
};

// Without BLE in the coex mode, each Bluetooth call returns not-enabled. The WLAN region call
// succeeds in all three modes.
TEST_F(RadioModel, BluetoothCallsNeedACoexModeWithBle) {
    struct Row {
        sl_wifi_system_coex_mode_t coex;
        int32_t expected;
    };
    for(const Row& row : {Row{static_cast<sl_wifi_system_coex_mode_t>(0), RSI_BLE_STATUS_NOT_ENABLED},
                          Row{SL_WIFI_SYSTEM_BLE_MODE, 0}, Row{SL_WIFI_SYSTEM_WLAN_BLE_MODE, 0}}) {
        SCOPED_TRACE(row.coex);
        // Each row brings the device up and down again, so the rows do not affect each other.
        up(row.coex);
        uint8_t address[6] = {};
        EXPECT_EQ(sdk([&] { return rsi_bt_get_local_device_address(address); }), row.expected);
        EXPECT_EQ(sdk([] { return rsi_bt_set_local_name(reinterpret_cast<const uint8_t*>("x")); }), row.expected);
        const rsi_ble_per_transmit_t t = transmit(1);
        EXPECT_EQ(sdk([&] { return rsi_ble_per_transmit(&t); }), row.expected);
        // The WLAN side's region takes no Bluetooth.
        EXPECT_EQ(sdk([] {
            return static_cast<int32_t>(
                sl_si91x_set_device_region(SL_WIFI_CLIENT_MODE, SL_WIFI_BAND_MODE_2_4GHZ, SL_WIFI_REGION_US));
        }),
            0);
        down();
    }
}

TEST_F(RadioModel, PerTransmitterCountsBurstPacketsWhileEnabled) {
    up();
    const rsi_ble_per_transmit_t on = transmit(1);
    ASSERT_EQ(sdk([&] { return rsi_ble_per_transmit(&on); }), 0);
    EXPECT_EQ(nwp_sim_ble::radio_test(), RadioTest::PerTx);
    const auto record = nwp_sim_ble::calls_of(BleCall::PerTransmit).back();
    // The record holds the first 26 bytes of the request.
    EXPECT_EQ(record.data, Bytes(reinterpret_cast<const uint8_t*>(&on), reinterpret_cast<const uint8_t*>(&on) + 26));

    const uint16_t early = stats().tx_dones;
    sim::run_for(100 * kMs);
    const uint16_t later = stats().tx_dones;
    // 42 bytes at 1 Mbps and a 150 us turnaround: one packet per 486 us.
    EXPECT_GT(later, early);
    // 100 ms at 486 µs per packet is 100000000 / 486000 = 205 in integer division; the tolerance
    // of 8 covers the time spent in the statistics reads.
    EXPECT_NEAR(later - early, 100 * kMs / 486000, 8); // and the reads in between

    // A second start and a receiver are refused while it runs.
    EXPECT_EQ(sdk([&] { return rsi_ble_per_transmit(&on); }), RSI_BLE_STATUS_BUSY);
    const rsi_ble_per_receive_t rx = receive(1);
    EXPECT_EQ(sdk([&] { return rsi_ble_per_receive(&rx); }), RSI_BLE_STATUS_BUSY);

    const rsi_ble_per_transmit_t off = transmit(0);
    ASSERT_EQ(sdk([&] { return rsi_ble_per_transmit(&off); }), 0);
    EXPECT_EQ(nwp_sim_ble::radio_test(), RadioTest::None);
    // Once transmission is disabled, the counter stops moving.
    const uint16_t held = stats().tx_dones;
    sim::run_for(100 * kMs);
    EXPECT_EQ(stats().tx_dones, held);
    // Stopping what is stopped is no error; another statistics type is.
    EXPECT_EQ(sdk([&] { return rsi_ble_per_transmit(&off); }), 0);
    rsi_bt_per_stats_t s{};
    // RSI_BT_PER_STATS_READ is the accepted statistics type, and type 7 is refused.
    EXPECT_EQ(sdk([&] { return rsi_bt_per_stats(7, &s); }), kInvalidParameters);
}

TEST_F(RadioModel, PerTransmitRefusesRequestsOutOfRange) {
    up();
    // Each entry breaks one field of an otherwise accepted request: wrong command, channel 40, phy
    // 3, length 0, mode 3, payload type 8.
    std::vector<std::function<void(rsi_ble_per_transmit_t&)>> spoil = {
        [](auto& t) { t.cmd_ix = RSI_BLE_PER_RECEIVE_CMD; },
        [](auto& t) { t.tx_chnl_num = 40; },
        [](auto& t) { t.phy_rate = 3; },
        [](auto& t) { t.pkt_len[0] = 0; },
        [](auto& t) { t.transmit_mode = 3; },
        [](auto& t) { t.payload_type = 8; },
    };
    for(size_t i = 0; i < spoil.size(); i++) {
        SCOPED_TRACE(i);
        rsi_ble_per_transmit_t t = transmit(1);
        spoil[i](t);
        EXPECT_EQ(sdk([&] { return rsi_ble_per_transmit(&t); }), kInvalidParameters);
        // A refused request starts no test.
        EXPECT_EQ(nwp_sim_ble::radio_test(), RadioTest::None);
    }
}

TEST_F(RadioModel, PerReceiverCountsWhatTheAirSendsOnItsChannel) {
    up();
    nwp_sim_ble::set_per_air({90, 10, -40, 10});
    const rsi_ble_per_receive_t on = receive(1);
    ASSERT_EQ(sdk([&] { return rsi_ble_per_receive(&on); }), 0);
    // A receive request is recorded as 19 bytes.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::PerReceive).back().data.size(), 19u);
    sim::run_for(2 * kS);
    const rsi_bt_per_stats_t s = stats();
    // 2 s at 90 good and 10 bad packets per second gives 180 and 20.
    EXPECT_NEAR(s.crc_pass_cnt, 180, 2);
    EXPECT_NEAR(s.crc_fail_cnt, 20, 1);
    EXPECT_EQ(s.rssi, -40);
    // The receiver sends nothing, so tx_dones stays zero.
    EXPECT_EQ(s.tx_dones, 0);
    const rsi_ble_per_receive_t off = receive(0);
    ASSERT_EQ(sdk([&] { return rsi_ble_per_receive(&off); }), 0);

    // Another channel hears nothing; a new test starts from zero.
    const rsi_ble_per_receive_t other = receive(1, 20);
    ASSERT_EQ(sdk([&] { return rsi_ble_per_receive(&other); }), 0);
    sim::run_for(kS);
    const rsi_bt_per_stats_t quiet = stats();
    // The counters and the RSSI start again from zero for the new test.
    EXPECT_EQ(quiet.crc_pass_cnt, 0);
    EXPECT_EQ(quiet.rssi, 0);
}

TEST_F(RadioModel, TestModeEndsWithTheScriptedCount) {
    up();
    // The packet count that the receive test reports when it ends.
    nwp_sim_ble::set_test_mode_packets(1234);
    uint16_t packets = 99;
    EXPECT_EQ(sdk([&] { return rsi_ble_end_test_mode(&packets); }), kDisallowed); // nothing runs
    ASSERT_EQ(sdk([] { return rsi_ble_rx_test_mode(16, 1, 0); }), 0);
    EXPECT_EQ(nwp_sim_ble::radio_test(), RadioTest::TestRx);
    EXPECT_EQ(sdk([] { return rsi_ble_tx_test_mode(16, 1, 32, 0); }), kDisallowed); // one test at a time
    ASSERT_EQ(sdk([&] { return rsi_ble_end_test_mode(&packets); }), 0);
    // The receive test returns the scripted 1234; the transmit test below ends with 0.
    EXPECT_EQ(packets, 1234);

    ASSERT_EQ(sdk([] { return rsi_ble_tx_test_mode(39, 4, 251, 7); }), 0);
    // The arguments are recorded in call order.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::TxTestMode).back().args, (std::vector<uint32_t>{39, 4, 251, 7}));
    ASSERT_EQ(sdk([&] { return rsi_ble_end_test_mode(&packets); }), 0);
    EXPECT_EQ(packets, 0);
    EXPECT_EQ(sdk([] { return rsi_ble_tx_test_mode(40, 1, 32, 0); }), kInvalidParameters); // no channel 40
    EXPECT_EQ(sdk([] { return rsi_ble_rx_test_mode(0, 5, 0); }), kInvalidParameters); // no PHY 5

    // The radio is not free for a test while advertising, nor the other way.
    advertise();
    // A test cannot start while the device advertises.
    EXPECT_EQ(sdk([] { return rsi_ble_rx_test_mode(16, 1, 0); }), kDisallowed);
    ASSERT_EQ(sdk([] { return rsi_ble_stop_advertising(); }), 0);
    ASSERT_EQ(sdk([] { return rsi_ble_tx_test_mode(16, 1, 32, 0); }), 0);
    // While a test runs, advertising cannot start.
    EXPECT_EQ(sdk([] { return rsi_ble_start_advertising(); }), kDisallowed);
    // A shutdown ends the test.
    down();
    EXPECT_EQ(nwp_sim_ble::radio_test(), RadioTest::None);
}

TEST_F(RadioModel, RssiDeviceStateNameAndScanResponse) {
    up();
    ASSERT_EQ(sdk([] { return rsi_bt_set_local_name(reinterpret_cast<const uint8_t*>("iBeaconZYN")); }), 0);
    rsi_bt_resp_get_local_name_t name{};
    ASSERT_EQ(sdk([&] { return rsi_bt_get_local_name(&name); }), 0);
    // name_len counts the name without a terminator: 10 for "iBeaconZYN".
    EXPECT_EQ(name.name_len, 10);
    EXPECT_STREQ(reinterpret_cast<const char*>(name.name), "iBeaconZYN");

    static const uint8_t kResponse[] = {2, 1, 6, 3, 9, 'a', 'b'};
    ASSERT_EQ(sdk([] { return rsi_ble_set_scan_response_data(kResponse, sizeof(kResponse)); }), 0);
    uint8_t state = 0xFF;
    ASSERT_EQ(sdk([&] { return rsi_ble_get_device_state(&state); }), 0);
    // The state is 0 before advertising; it then becomes advertising, and later connected.
    EXPECT_EQ(state, 0);
    advertise();
    ASSERT_EQ(sdk([&] { return rsi_ble_get_device_state(&state); }), 0);
    EXPECT_EQ(state, RSI_BLE_STATE_ADVERTISING);
    const auto scan = nwp_sim_ble::central_scan();
    ASSERT_TRUE(scan);
    // The central's scan returns the scan response exactly as set.
    EXPECT_EQ(scan->scan_response, Bytes(kResponse, kResponse + sizeof(kResponse)));

    nwp_sim_ble::CentralConfig central;
    central.rssi = -71;
    int8_t rssi = 0;
    // There is no connection yet, so the RSSI read is refused.
    EXPECT_EQ(sdk([&] { return rsi_bt_get_rssi(central.address.data(), &rssi); }), RSI_BLE_STATUS_NOT_CONNECTED);
    ASSERT_TRUE(nwp_sim_ble::central_connect(central));
    // 5 ms lets the connection reach the core before the read.
    sim::run_for(5 * kMs);
    ASSERT_EQ(sdk([&] { return rsi_bt_get_rssi(central.address.data(), &rssi); }), 0);
    // The RSSI read back is the one the central was configured with.
    EXPECT_EQ(rssi, -71);
    ASSERT_EQ(sdk([&] { return rsi_ble_get_device_state(&state); }), 0);
    EXPECT_EQ(state, RSI_BLE_STATE_CONNECTED);
    EXPECT_EQ(sdk([&] { return rsi_ble_gatt_write_response(central.address.data(), 0); }), 0);
    const uint8_t stranger[6] = {1, 2, 3, 4, 5, 6};
    // A write response to an address with no connection is refused.
    EXPECT_EQ(sdk([&] { return rsi_ble_gatt_write_response(stranger, 0); }), RSI_BLE_STATUS_NOT_CONNECTED);
}

TEST_F(RadioModel, ARegistrationReplacesAndAShutdownClearsCallbacksAndDatabase) {
    up();
    on_core([] {
        rsi_ble_gap_callbacks_t gap{};
        gap.connect = first_connect;
        // The second registration replaces the first, so only second_connect sees the connection.
        rsi_ble_gap_register_callbacks(&gap);
        gap.connect = second_connect;
        rsi_ble_gap_register_callbacks(&gap);
    });
    uuid_t uuid{};
    uuid.size = 2;
    uuid.val.val16 = 0x180F;
    rsi_ble_resp_add_serv_t service{};
    ASSERT_EQ(sdk([&] { return rsi_ble_add_service(uuid, &service); }), 0);
    advertise();
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    sim::run_for(10 * kMs);
    EXPECT_EQ(g_seen.first_connects, 0);
    EXPECT_EQ(g_seen.second_connects, 1);
    // The service added before the connection has a value at its start handle.
    ASSERT_TRUE(nwp_sim_ble::attribute_value(service.start_handle));

    down();
    // A shutdown removes the database, and bringing the device up again does not restore it.
    EXPECT_FALSE(nwp_sim_ble::attribute_value(service.start_handle));
    up();
    EXPECT_FALSE(nwp_sim_ble::attribute_value(service.start_handle));
    advertise();
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    sim::run_for(10 * kMs);
    // The shutdown also dropped the callbacks: the new connection reaches none, so the count stays
    // 1.
    EXPECT_EQ(g_seen.second_connects, 1);
}

TEST_F(RadioModel, TheCentralWritesUpTo255BytesAndTheEventKeeps240) {
    up();
    on_core([] {
        rsi_ble_gatt_callbacks_t gatt{};
        gatt.write = on_write;
        rsi_ble_gatt_register_callbacks(&gatt);
    });
    uuid_t uuid{};
    uuid.size = 2;
    uuid.val.val16 = 0xFFE0;
    rsi_ble_resp_add_serv_t service{};
    ASSERT_EQ(sdk([&] { return rsi_ble_add_service(uuid, &service); }), 0);
    rsi_ble_req_add_att_t value{};
    value.serv_handler = service.serv_handler;
    // The value attribute sits two handles after the service's start handle.
    value.handle = static_cast<uint16_t>(service.start_handle + 2);
    value.att_uuid.size = 2;
    value.att_uuid.val.val16 = 0xFFE1;
    value.property = 0x0A;
    value.data_len = 4;
    ASSERT_EQ(sdk([&] { return rsi_ble_add_attribute(&value); }), 0);
    advertise();
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    sim::run_for(10 * kMs);

    Bytes long_value(255);
    for(size_t i = 0; i < long_value.size(); i++) long_value[i] = static_cast<uint8_t>(i);
    // The central refuses an empty write and one of 256 bytes; writes of 1 and 255 bytes go
    // through.
    EXPECT_FALSE(nwp_sim_ble::central_write(value.handle, {}));
    EXPECT_FALSE(nwp_sim_ble::central_write(value.handle, Bytes(256, 1)));
    ASSERT_TRUE(nwp_sim_ble::central_write(value.handle, {7}));
    ASSERT_TRUE(nwp_sim_ble::central_write(value.handle, long_value));
    // 200 ms lets both writes reach the callback, in order.
    sim::run_for(200 * kMs);
    ASSERT_EQ(g_seen.writes.size(), 2u);
    EXPECT_EQ(g_seen.writes[0].length, 1);
    EXPECT_EQ(g_seen.writes[0].att_value[0], 7);
    const rsi_ble_event_write_t& w = g_seen.writes[1];
    // The event reports the full length of 255, but its value and the stored attribute hold only
    // the first 240 bytes.
    EXPECT_EQ(w.length, 255);
    // The handle arrives as two bytes, low byte first.
    EXPECT_EQ(w.handle[0] | w.handle[1] << 8, value.handle);
    EXPECT_EQ(Bytes(w.att_value, w.att_value + 240), Bytes(long_value.begin(), long_value.begin() + 240));
    EXPECT_EQ(nwp_sim_ble::attribute_value(value.handle)->size(), 240u);
    // A configuration descriptor has room for its two bytes only.
    EXPECT_FALSE(nwp_sim_ble::central_write(9, {1, 0, 0}));
}

TEST_F(RadioModel, RegionAndRadioSwitchAndTheVersionPrint) {
    up();
    EXPECT_EQ(sdk([] {
        // Band mode 1 is refused as an invalid parameter.
        return static_cast<int32_t>(
            sl_si91x_set_device_region(SL_WIFI_CLIENT_MODE, static_cast<sl_wifi_band_mode_t>(1), SL_WIFI_REGION_US));
    }),
        static_cast<int32_t>(SL_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(sdk([] { return static_cast<int32_t>(sl_si91x_disable_radio()); }), 0);
    // The refused region request is still recorded, with its three arguments as passed.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::SetDeviceRegion).back().args, (std::vector<uint32_t>{0, 1, 1}));
    down();
    // After the shutdown, the radio switch reports not initialized.
    EXPECT_EQ(sdk([] { return static_cast<int32_t>(sl_si91x_disable_radio()); }),
        static_cast<int32_t>(SL_STATUS_NOT_INITIALIZED));

    on_core([] {
        // The first two fields print as the hex digits b and e, and the rest as decimals:
        // "be.2.12.1.0.0.3".
        const sl_wifi_firmware_version_t v{0x0b, 0x0e, 2, 12, 1, 0, 0, 3};
        print_firmware_version(&v);
    });
    // The test thread has no standard output of its own: its lines reach the log.
    EXPECT_NE(fw_test::log_text().find("Firmware version: be.2.12.1.0.0.3"), std::string::npos) << fw_test::log_text();
}

} // namespace
