// The worker against the scripted central: what each connection asks of
// the radio and when, retries, notifications and a stopped worker.
#include "ble_test_support.h"

#include "mivo_hal_nwp.h"
#include "nwp_sim.h"
#include "services/ble/worker/ble_worker.h"

#include <sim_harness.h>

#include <array>

using namespace ble_test;
using nwp_sim_ble::BleCall;
using nwp_sim_ble::CallRecord;

namespace {

using Bytes = std::vector<uint8_t>;
using Args = std::vector<uint32_t>;

// Each test starts with the radio advertising, all four services initialised and the call record
// emptied, so every recorded call comes from the test itself.
class BleWorkerTest : public BleFixture {
protected:
    void SetUp() override {
        BleFixture::SetUp();
        enable();
        init_all();
        nwp_sim_ble::clear_calls();
    }

    // Finds the service with 16-bit UUID 180f through the central's discovery and returns its
    // first characteristic's value handle, or 0 when no such service is found.
    uint16_t battery_level_handle() {
        for(const auto& s : nwp_sim_ble::central_discover()) {
            if(s.uuid == "180f") return s.characteristics.at(0).value;
        }
        return 0;
    }
};

// Differences between consecutive call times in whole milliseconds, truncated; n calls give n - 1
// gaps, so calls at 0, 500.3 and 1000.9 ms give 500 and 500.
std::vector<uint64_t> gaps_ms(const std::vector<CallRecord>& calls) {
    std::vector<uint64_t> out;
    for(size_t i = 1; i < calls.size(); i++) out.push_back((calls[i].time_ns - calls[i - 1].time_ns) / kMs);
    return out;
}

TEST_F(BleWorkerTest, ConnectionSetUpAsksForMtuParametersDataLengthAndPhy) {
    connect();
    // SetPhy is awaited as the last set-up step; the 200 ms after it lets any extra call show up
    // in the counts below.
    ASSERT_TRUE(run_until([] { return !nwp_sim_ble::calls_of(BleCall::SetPhy).empty(); }, 2 * kS)) << log();
    run(200 * kMs);

    const auto mtu = nwp_sim_ble::calls_of(BleCall::MtuExchange);
    const auto params = nwp_sim_ble::calls_of(BleCall::ConnParamsUpdate);
    const auto buf = nwp_sim_ble::calls_of(BleCall::SetBufInfo);
    const auto dl = nwp_sim_ble::calls_of(BleCall::SetDataLen);
    const auto phy = nwp_sim_ble::calls_of(BleCall::SetPhy);
    ASSERT_EQ(mtu.size(), 1u);
    ASSERT_EQ(params.size(), 1u);
    ASSERT_EQ(buf.size(), 1u);
    ASSERT_EQ(dl.size(), 1u);
    ASSERT_EQ(phy.size(), 1u);
    EXPECT_EQ(mtu[0].args, Args{200});
    EXPECT_EQ(params[0].args, (Args{8, 8, 0, 2000}));
    EXPECT_LT(mtu[0].time_ns, params[0].time_ns);
    // The buffer mode follows the central's MTU answer.
    EXPECT_EQ(buf[0].args, (Args{1, 25}));
    EXPECT_GT(buf[0].time_ns, mtu[0].time_ns);
    EXPECT_EQ(dl[0].args, (Args{251, 17040}));
    EXPECT_EQ(phy[0].args, (Args{2, 2, 0}));
    // 500 ms after the data-length event, which comes a few intervals after the request.
    EXPECT_GE(phy[0].time_ns - dl[0].time_ns, 500 * kMs);
    EXPECT_LT(phy[0].time_ns - dl[0].time_ns, 600 * kMs);

    const auto link = nwp_sim_ble::central_link();
    EXPECT_EQ(link.mtu, 200);
    EXPECT_EQ(link.interval, 8);
    EXPECT_EQ(link.timeout, 2000);
    EXPECT_EQ(link.tx_octets, 251);
    EXPECT_EQ(link.tx_phy, 2);
    EXPECT_EQ(link.buf_count, 25);
    EXPECT_NE(log().find("Tx Phy rate = 0x2  and Rx Phy rate = 0x2"), std::string::npos);
    EXPECT_NE(log().find("Connected, str_remote_address : C6:55:44:33:22:11"), std::string::npos) << log();
    EXPECT_NE(log().find("MTU size received from remote device(C6:55:44:33:22:11) is 200"), std::string::npos);
}

TEST_F(BleWorkerTest, WithoutDataLengthThePhyIsAskedAtOnce) {
    nwp_sim_ble::CentralConfig central;
    // The first feature byte is 0x00 here, where the data-length cases further down use 0x20; with
    // it, no SetDataLen is made and SetPhy is still asked.
    central.features = {0x00, 0x01, 0, 0, 0, 0, 0, 0};
    central.enhanced = true;
    connect(central);
    ASSERT_TRUE(run_until([] { return !nwp_sim_ble::calls_of(BleCall::SetPhy).empty(); }, kS));
    EXPECT_TRUE(nwp_sim_ble::calls_of(BleCall::SetDataLen).empty());
    EXPECT_NE(log().find("Feature received is 0x0"), std::string::npos);
}

TEST_F(BleWorkerTest, PhyAnswerMeaningUnchangedIsOnlyLogged) {
    // One SetPhy failure with this code: the test expects it logged once and, two seconds later,
    // still a single SetPhy call, so no retry.
    nwp_sim_ble::fail_next(BleCall::SetPhy, 0x4E0C);
    connect();
    ASSERT_TRUE(run_until([&] { return count("Failed to set phy, error code : 0x00004e0c") == 1; }, 2 * kS));
    run(2 * kS);
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::SetPhy).size(), 1u);
}

// One retry scenario: the radio call made to fail and the log line expected when the worker gives
// up on it.
struct RetryCase {
    BleCall call;
    const char* give_up;
};

class BleWorkerRetry : public BleWorkerTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(BleWorkerRetry, FailuresAreRetriedEvery500MsFiveTimesAtMost) {
    // A count of 100 failures is far above the five attempts allowed, so only the worker's own
    // limit can stop the calls.
    nwp_sim_ble::fail_next(GetParam().call, 0x4E60, 100);
    connect();
    ASSERT_TRUE(run_until([&] { return count(GetParam().give_up) == 1; }, 5 * kS)) << log();
    run(2 * kS);
    const auto calls = nwp_sim_ble::calls_of(GetParam().call);
    // Five calls make four gaps, each checked to lie from 499 up to 519 ms; the lower bound allows
    // for the truncation in gaps_ms.
    ASSERT_EQ(calls.size(), 5u);
    // A wait of 500 ticks ends within its last tick.
    for(uint64_t gap : gaps_ms(calls)) {
        EXPECT_GE(gap, 499u);
        EXPECT_LT(gap, 520u);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, BleWorkerRetry,
    ::testing::Values(RetryCase{BleCall::SetDataLen, "Giving up on the data length after 5 failures"},
        RetryCase{BleCall::SetPhy, "Giving up on the 2M PHY after 5 failures"}),
    [](const auto& info) { return std::string(nwp_sim_ble::call_name(info.param.call)); });

TEST_F(BleWorkerTest, DisconnectionCancelsRetriesAndAdvertisesAgain) {
    nwp_sim_ble::fail_next(BleCall::SetDataLen, 0x4E60, 100);
    connect();
    // The disconnect comes right after the second attempt, while a retry is still pending.
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::calls_of(BleCall::SetDataLen).size() == 2; }, 2 * kS));
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS)) << log();
    // Three seconds would cover every remaining retry at 500 ms, so the count staying at 2 shows
    // the retries were cancelled.
    run(3 * kS);
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::SetDataLen).size(), 2u);
    EXPECT_NE(log().find("Disconnected, str_remote_address : C6:55:44:33:22:11"), std::string::npos);

    // A new connection starts its own count and set-up.
    nwp_sim_ble::fail_next(BleCall::SetDataLen, 0, 0);
    connect();
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::calls_of(BleCall::SetDataLen).size() == 3; }, 2 * kS));
}

// A request that takes 300 ms and fails; the central leaves, or the main
// processor disables, while it is in flight. Nothing more goes to the radio
// for that connection, and Disable waits for the one call only.
struct InFlightCase {
    // Names the instance in the test output.
    const char* name;
    BleCall call;
    // The central's feature bytes: the cases pair a first byte of 0x20 with SetDataLen and 0x00
    // with SetPhy, matching which request they hold in flight.
    std::array<uint8_t, 8> features;
    // True stops the worker with Disable; false has the central disconnect.
    bool disable;
};

class BleWorkerInFlight : public BleWorkerTest, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(BleWorkerInFlight, EndsTheRetriesOfItsConnection) {
    const InFlightCase& c = GetParam();
    // Each attempt of the call takes 300 ms and fails, so the Disable or disconnect below lands
    // while the first attempt is still running.
    nwp_sim_ble::set_latency(c.call, 300 * kMs);
    nwp_sim_ble::fail_next(c.call, 0x4E60, 100);
    nwp_sim_ble::CentralConfig central;
    central.features = c.features;
    ASSERT_TRUE(nwp_sim_ble::central_connect(central));
    // Waits for the features event, then 100 ms more so the slow request is under way before start
    // is taken.
    ASSERT_TRUE(run_until([&] { return count("Feature received is") == 1; }, kS)) << log();
    run(100 * kMs);
    const uint64_t start = sim::now_ns();
    if(c.disable) {
        ASSERT_TRUE(request(simple(ble::Command::Disable), kS)) << log();
        // Disable's reply must arrive within 300 ms of start, less than one full call's latency,
        // and the central must still be connected.
        EXPECT_LT(sim::now_ns() - start, 300 * kMs);
        EXPECT_TRUE(nwp_sim_ble::central_connected());
    } else {
        ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    }
    run(3 * kS);
    // One attempt only and no give-up line: the retries ended with the connection or the stopped
    // worker, not by running out.
    EXPECT_EQ(nwp_sim_ble::calls_of(c.call).size(), 1u) << log();
    EXPECT_EQ(count("Giving up"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, BleWorkerInFlight,
    ::testing::Values(
        InFlightCase{"DataLengthDisconnect", BleCall::SetDataLen, {0x20, 0x01, 0, 0, 0, 0, 0, 0}, false},
        InFlightCase{"DataLengthDisable", BleCall::SetDataLen, {0x20, 0x01, 0, 0, 0, 0, 0, 0}, true},
        InFlightCase{"PhyDisconnect", BleCall::SetPhy, {0x00, 0x01, 0, 0, 0, 0, 0, 0}, false},
        InFlightCase{"PhyDisable", BleCall::SetPhy, {0x00, 0x01, 0, 0, 0, 0, 0, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Disable stops advertising and the thread only: the central that stays
// connected still gets its notifications, before and after Enable; one that
// left meanwhile gets none.
TEST_F(BleWorkerTest, DisableKeepsTheConnectedCentral) {
    connect();
    const uint16_t level = battery_level_handle();
    ASSERT_TRUE(nwp_sim_ble::central_subscribe(level));
    run(50 * kMs);
    ASSERT_TRUE(request(simple(ble::Command::Disable)));
    // Service 1, index 0 is the value behind the battery-level handle, as the read in the next
    // test shows.
    send(ble::notify(1, 0, Bytes{0x30}));
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::central_notifications().size() == 1; }, kS)) << log();
    EXPECT_EQ(nwp_sim_ble::central_notifications().back().value, Bytes{0x30});

    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    send(ble::notify(1, 0, Bytes{0x31}));
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::central_notifications().size() == 2; }, kS)) << log();
    EXPECT_EQ(nwp_sim_ble::central_notifications().back().value, Bytes{0x31});

    // With the worker stopped and the central gone, a new value is still stored locally but no
    // notification goes out.
    ASSERT_TRUE(request(simple(ble::Command::Disable)));
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    run(50 * kMs);
    nwp_sim_ble::clear_calls();
    send(ble::notify(1, 0, Bytes{0x32}));
    run(100 * kMs);
    EXPECT_TRUE(nwp_sim_ble::calls_of(BleCall::NotifyValue).empty());
    // Exactly one local write since clear_calls, which is the notify's own value update.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::SetLocalAttValue).size(), 1u);
}

TEST_F(BleWorkerTest, NotificationsReachASubscribedCentralAndValuesStayReadable) {
    // No central: only the local value changes.
    send(ble::notify(1, 0, Bytes{0x20}));
    run(50 * kMs);
    EXPECT_TRUE(nwp_sim_ble::calls_of(BleCall::NotifyValue).empty());
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::SetLocalAttValue).size(), 1u);

    connect();
    const uint16_t level = battery_level_handle();
    ASSERT_NE(level, 0);
    // The value set while no central was connected is what the central reads once it connects.
    EXPECT_EQ(nwp_sim_ble::central_read(level), Bytes{0x20});
    ASSERT_TRUE(nwp_sim_ble::central_subscribe(level));
    run(50 * kMs);
    EXPECT_NE(log().find("Received packet type = 18"), std::string::npos) << log();

    send(ble::notify(1, 0, Bytes{0x21}));
    ASSERT_TRUE(run_until([] { return !nwp_sim_ble::central_notifications().empty(); }, kS)) << log();
    const auto& n = nwp_sim_ble::central_notifications().front();
    EXPECT_EQ(n.handle, level);
    EXPECT_EQ(n.value, Bytes{0x21});
    EXPECT_EQ(nwp_sim_ble::central_read(level), Bytes{0x21});
    EXPECT_NE(log().find("Notify value of"), std::string::npos);

    // An index the service lacks is ignored.
    send(ble::notify(1, 9, Bytes{1}));
    run(50 * kMs);
    EXPECT_EQ(nwp_sim_ble::central_notifications().size(), 1u);
}

TEST_F(BleWorkerTest, EventsReachingAStoppedWorkerDoNothing) {
    connect();
    ASSERT_TRUE(request(simple(ble::Command::Disable)));
    run(50 * kMs);
    // Snapshot of all radio calls; after Disable neither the write nor the disconnect may add one,
    // and advertising must not restart.
    const size_t calls = nwp_sim_ble::calls().size();
    // Writes the two bytes 1, 0 to the handle right after the battery-level value.
    ASSERT_TRUE(nwp_sim_ble::central_write(battery_level_handle() + 1, {1, 0}));
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    run(kS);
    EXPECT_FALSE(nwp_sim_ble::advertising());
    EXPECT_EQ(nwp_sim_ble::calls().size(), calls);
    // Enable after the stop must bring advertising back.
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    EXPECT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS));
}

} // namespace

namespace {

TEST(BleUuid, RadioFormOfA128BitUuid) {
    const Char_UUID_t uart = ble_uuid128("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
    const uuid128_t u = ble_worker_prepare_128bit_uuid(uart.Char_UUID_128);
    EXPECT_EQ(u.data1, 0x6E400001u);
    EXPECT_EQ(u.data2, 0xB5A3);
    EXPECT_EQ(u.data3, 0xF393);
    // The string's last eight bytes e0 a9 e5 0e 24 dc ca 9e come out as A9 E0 0E E5 9E CA DC 24 in
    // data4.
    EXPECT_EQ(Bytes(u.data4, u.data4 + 8), (Bytes{0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24}));
    const uuid_t sixteen = ble_prepare_uuid(ble_uuid16(0x2A19), 2);
    EXPECT_EQ(sixteen.size, 2);
    EXPECT_EQ(sixteen.val.val16, 0x2A19);
}

TEST(BleUuid, ComparisonNeedsEqualSizesOfTwoOrSixteen) {
    const BleUuid a{ble_uuid16(0x2A01), 2};
    const BleUuid b{ble_uuid16(0x2A01), 2};
    const BleUuid c{ble_uuid16(0x2A01), 4};
    EXPECT_TRUE(ble_compare_uuid(a, b));
    EXPECT_FALSE(ble_compare_uuid(a, c));
    // Size 4 compares unequal even with itself; only sizes 2 and 16 can match.
    EXPECT_FALSE(ble_compare_uuid(c, c));
}

class BleRadio : public BleFixture {};

TEST_F(BleRadio, DeclarationsGoToTheRadioInItsForm) {
    enable();
    nwp_sim_ble::clear_calls();
    ASSERT_TRUE(request(ble::service_init(2, {})));
    const auto adds = nwp_sim_ble::calls_of(BleCall::AddAttribute);
    ASSERT_EQ(adds.size(), 5u); // Rx declaration and value, Tx declaration, value and descriptor
    // s is taken as one below the first attribute's handle, so the five attributes sit at s + 1 to
    // s + 5.
    const uint16_t s = static_cast<uint16_t>(adds[0].args[0] - 1);
    EXPECT_EQ(adds[0].args, (Args{s + 1u, 0x2803, 0x02, 20, 0}));
    // The declaration bytes carry the value handle s + 2, then the UUID with data1 0x6E400002
    // little-endian and the rest in the radio form checked in RadioFormOfA128BitUuid.
    EXPECT_EQ(adds[0].data, (Bytes{0x0A, 0, static_cast<uint8_t>(s + 2), 0, 0x02, 0x00, 0x40, 0x6E, 0xA3, 0xB5,
                                0x93, 0xF3, 0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24}));
    EXPECT_EQ(adds[1].args, (Args{s + 2u, 0, 0x0A, 5, 0}));
    EXPECT_EQ(adds[4].args, (Args{s + 5u, 0x2902, 0x0A, 2, 0}));
    for(const auto& a : adds) EXPECT_EQ(a.status, 0);
}

// Another user of the NWP comes and goes: the radio stays up for BLE.
TEST_F(BleRadio, AnotherHoldLeavingKeepsTheNwpUp) {
    // A second hold on the NWP taken from a firmware thread before BLE starts; releasing it after
    // enable must neither shut the NWP down nor stop advertising.
    ASSERT_TRUE(on_device([] { EXPECT_TRUE(mivo_hal_nwp_init()); }));
    enable();
    ASSERT_TRUE(on_device([] { EXPECT_TRUE(mivo_hal_nwp_deinit()); }));
    run(100 * kMs);
    EXPECT_TRUE(nwp_sim::is_up());
    EXPECT_EQ(nwp_sim::shutdown_count(), 0u);
    EXPECT_TRUE(nwp_sim_ble::advertising());
    EXPECT_TRUE(nwp_sim_ble::central_connect());
}

} // namespace

namespace {

// The controller refuses what a chip would: attributes outside their service
// or on a taken handle, and handles it does not have.
TEST_F(BleRadio, ControllerRefusesBadHandles) {
    enable();
    struct Result {
        const char* what;
        int32_t status;
        int32_t expected;
    };
    std::vector<Result> results;
    // The radio calls run on a firmware thread; results are gathered there and checked on the test
    // side after on_device returns.
    ASSERT_TRUE(on_device([&] {
        uuid_t u{};
        u.size = 2;
        u.val.val16 = 0x181C;
        rsi_ble_resp_add_serv_t a{};
        rsi_ble_resp_add_serv_t b{};
        ASSERT_EQ(rsi_ble_add_service(u, &a), 0);
        auto add = [&](const char* what, void* service, uint16_t handle, int32_t expected) {
            rsi_ble_req_add_att_t r{};
            r.serv_handler = service;
            r.handle = handle;
            r.att_uuid = u;
            r.property = 0x02;
            r.data_len = 1;
            results.push_back({what, rsi_ble_add_attribute(&r), expected});
        };
        // The handle after service a's start is free the first time; the same add repeated after
        // it counts as taken.
        add("free handle in its service", a.serv_handler, static_cast<uint16_t>(a.start_handle + 1), 0);
        // Service b is added after a's attribute, so its handle range follows a's and
        // b.start_handle + 1 lies outside a.
        ASSERT_EQ(rsi_ble_add_service(u, &b), 0);
        add("taken", a.serv_handler, static_cast<uint16_t>(a.start_handle + 1), RSI_BLE_STATUS_INVALID_HANDLE);
        add("its own declaration", a.serv_handler, a.start_handle, RSI_BLE_STATUS_INVALID_HANDLE);
        add("in the next service", a.serv_handler, static_cast<uint16_t>(b.start_handle + 1),
            RSI_BLE_STATUS_INVALID_HANDLE);
        add("in the GAP service", a.serv_handler, 3, RSI_BLE_STATUS_INVALID_HANDLE);
        // An unregistered service pointer gives an invalid request rather than an invalid handle.
        add("unknown service", reinterpret_cast<void*>(0x1234), static_cast<uint16_t>(b.start_handle + 1),
            RSI_BLE_STATUS_INVALID_REQUEST);
        rsi_ble_resp_local_att_value_t value{};
        results.push_back({"read of an unknown handle", rsi_ble_get_local_att_value(999, &value),
            RSI_BLE_STATUS_INVALID_HANDLE});
        const uint8_t byte = 1;
        results.push_back({"write of an unknown handle", rsi_ble_set_local_att_value(999, 1, &byte),
            RSI_BLE_STATUS_INVALID_HANDLE});
    }));
    // Eight results show that no ASSERT inside the job returned from it early and skipped a check.
    ASSERT_EQ(results.size(), 8u);
    for(const Result& r : results) EXPECT_EQ(r.status, r.expected) << r.what;
}

} // namespace
