// The BLE service's link messages: status, enable and disable, service
// definitions, notifications, and what happens to malformed or late frames.
#include "ble_test_support.h"

#include "mivo_hal_nwp.h"
#include "nwp_sim.h"
#include "wifi_config_client.h"

#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <task.h>

#include <sim_harness.h>

#include <cstring>

using namespace ble_test;
using nwp_sim_ble::BleCall;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const char* s) {
    // The string's bytes, without its terminating zero.
    return Bytes(s, s + std::strlen(s));
}

size_t tasks_named(const char* name) {
    // Eight spare slots allow for tasks created between the count and the snapshot. The vector is
    // then cut to the number of entries `uxTaskGetSystemState` filled.
    std::vector<TaskStatus_t> tasks(uxTaskGetNumberOfTasks() + 8);
    configRUN_TIME_COUNTER_TYPE total = 0;
    tasks.resize(uxTaskGetSystemState(tasks.data(), static_cast<UBaseType_t>(tasks.size()), &total));
    size_t n = 0;
    for(const TaskStatus_t& t : tasks) n += std::string(t.pcTaskName) == name;
    return n;
}

// A header claiming `data_size` bytes, followed by `actual` bytes.
Bytes header(uint8_t type, uint8_t command, uint8_t index, uint32_t data_size, size_t actual = 0) {
    // Eight header bytes: type, command, service index, a zero byte, then `data_size` as four
    // little-endian bytes. For example, 495 (0x1EF) gives 0xEF, 0x01, 0, 0.
    Bytes m{type, command, index, 0, static_cast<uint8_t>(data_size), static_cast<uint8_t>(data_size >> 8),
        static_cast<uint8_t>(data_size >> 16), static_cast<uint8_t>(data_size >> 24)};
    // Only `actual` bytes of 0xA5 follow, which may differ from `data_size`, so the service's
    // length checks can be reached.
    m.resize(8 + actual, 0xA5);
    return m;
}

class BleService : public BleFixture {};

TEST_F(BleService, GetStatusSetsTheRadioUpAndAdvertisesTheRecord) {
    const auto reply = [&] {
        send(simple(ble::Command::GetStatus));
        return next_raw();
    }();
    ASSERT_TRUE(reply) << log();
    // The reply is a response header (type 1, command 2, index 0, size 4) plus four data bytes.
    // The first data byte is the state, 0 after a successful set-up and 5 in the failure tests
    // below.
    EXPECT_EQ(*reply, (Bytes{1, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_NE(log().find("Wireless Initialization Success"), std::string::npos) << log();
    EXPECT_NE(log().find("Local device address 02:4B:37:00:00:02"), std::string::npos) << log();

    // The Enable reply is a bare response header with no data.
    const auto enabled = request(simple(ble::Command::Enable));
    ASSERT_TRUE(enabled);
    EXPECT_EQ(enabled->frame_type, 1);
    EXPECT_EQ(enabled->command, 0);
    EXPECT_EQ(enabled->data_size, 0u);
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS));

    const auto scan = nwp_sim_ble::central_scan();
    ASSERT_TRUE(scan);
    // The advertising record must match byte for byte; `local_name` confirms the name it carries.
    EXPECT_EQ(scan->data, (Bytes{0x02, 0x01, 0x06, 0x03, 0x19, 0x80, 0x08, 0x09, 0x09, 'O', 'r', 'v', 'e', 'l', 'a',
                              'n', 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0x03, 0x02, 0x8A, 0x30}));
    EXPECT_EQ(nwp_sim_ble::local_name(), "Orvelan");
    EXPECT_EQ(nwp_sim_ble::attribute_value(5), (Bytes{0xC0, 0x00})); // GAP Appearance
    EXPECT_NE(log().find("Handle found: 0005"), std::string::npos);
}

TEST_F(BleService, EnableAndDisableEchoWhatArrivedAndResponsesAreIgnored) {
    ASSERT_TRUE(request(simple(ble::Command::GetStatus)));
    // Echo: header and data_size bytes, as received otherwise.
    Bytes with_data = ble::encode(ble::FrameType::Request, ble::Command::Enable, 3, Bytes{9, 8, 7});
    send(with_data);
    auto echo = next_raw();
    ASSERT_TRUE(echo);
    // The echo equals what was sent except byte 0, where request 0 becomes response 1.
    with_data[0] = 1;
    EXPECT_EQ(*echo, with_data);
    EXPECT_EQ(tasks_named("BleWorker"), 1u);

    // Enable while running only echoes.
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    // A second Enable leaves the single StartAdvertising call and the single worker as they were.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::StartAdvertising).size(), 1u);

    // Response-type frames from the main processor get no reply. Three of them produce one "No
    // need response" line, because a repeat of a kind within a second is counted, not logged.
    send(simple(ble::Command::Enable, 0, ble::FrameType::Response));
    send(simple(ble::Command::Disable, 0, ble::FrameType::Response));
    send(simple(ble::Command::GetStatus, 0, ble::FrameType::Response));
    EXPECT_FALSE(next(300 * kMs));
    EXPECT_EQ(count("No need response"), 1u);
    EXPECT_TRUE(nwp_sim_ble::advertising());

    const auto disabled = request(simple(ble::Command::Disable));
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->command, 1);
    EXPECT_FALSE(nwp_sim_ble::advertising());
    // 10 ms gives the worker task time to end before the tasks are counted.
    run(10 * kMs);
    EXPECT_EQ(tasks_named("BleWorker"), 0u);
    EXPECT_NE(log().find("Stopped"), std::string::npos);
    // Disable while stopped only echoes.
    ASSERT_TRUE(request(simple(ble::Command::Disable)));
    // The second Disable made no second StopAdvertising call.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::StopAdvertising).size(), 1u);

    // A later Enable starts advertising and the thread again.
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS));
    EXPECT_EQ(tasks_named("BleWorker"), 1u);
}

// A tool runs the processor in a configuration of its own: the service's
// set-up waits, says so (state Error), writes nothing to the tool's radio,
// and, Enable having been asked meanwhile, the service advertises once the
// tool has let go.
TEST_F(BleService, SetUpWaitsWhileAToolRunsTheProcessor) {
    // The tool's configuration differs from the service's in its region. After release, the boot
    // region is expected to be world-domain rather than this US setting.
    sl_wifi_device_configuration_t tool = wifi_config_client;
    tool.region_code = SL_WIFI_REGION_US;
    bool held = false;
    ASSERT_TRUE(on_device([&] { held = mivo_hal_nwp_hold_configured(&tool, MivoHalNwpExclusive, nullptr); }));
    ASSERT_TRUE(held);
    for(int round = 0; round < 2; round++) {
        send(simple(ble::Command::GetStatus));
        const auto reply = next_raw();
        ASSERT_TRUE(reply) << log();
        // Both rounds report state 5 while the hold lasts, and no set-up step reaches the radio.
        EXPECT_EQ(*reply, (Bytes{1, 2, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}));
    }
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    run(300 * kMs);
    EXPECT_FALSE(nwp_sim_ble::advertising());
    for(BleCall call : {BleCall::SetLocalName, BleCall::SetAdvertiseData, BleCall::StartAdvertising}) {
        EXPECT_TRUE(nwp_sim_ble::calls_of(call).empty()) << static_cast<int>(call);
    }
    EXPECT_EQ(count("Wireless Initialization Success"), 0u);

    // Releasing the hold lets the waiting set-up run, and the Enable asked earlier takes effect
    // without being sent again.
    ASSERT_TRUE(on_device([] { mivo_hal_nwp_deinit(); }));
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, 2 * kS)) << log();
    EXPECT_EQ(nwp_sim::boot_config().region_code, SL_WIFI_REGION_WORLD_DOMAIN);
    send(simple(ble::Command::GetStatus));
    const auto reply = next_raw();
    ASSERT_TRUE(reply) << log();
    EXPECT_EQ(*reply, (Bytes{1, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(count("Wireless Initialization Success"), 1u);
}

TEST_F(BleService, EnableBeforeAnyStatusSetsTheRadioUpItself) {
    // No GetStatus comes first; Enable alone triggers the set-up, and it runs exactly once.
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS)) << log();
    EXPECT_EQ(count("Wireless Initialization Success"), 1u);
}

TEST_F(BleService, RepeatedStatusKeepsOneWorkerAndTheHeap) {
    ASSERT_TRUE(request(simple(ble::Command::GetStatus)));
    // The heap is sampled after the first set-up, so the 100 later requests must leave it
    // unchanged. Each reply echoes its own index `i`.
    const size_t heap = memmgr_get_free_heap();
    for(int i = 0; i < 100; i++) {
        const auto reply = request(simple(ble::Command::GetStatus, static_cast<uint8_t>(i)));
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->service_index, static_cast<uint8_t>(i));
        ASSERT_EQ(reply->data.size(), 4u);
        EXPECT_EQ(reply->data[0], 0);
    }
    EXPECT_EQ(memmgr_get_free_heap(), heap);
    EXPECT_EQ(count("Wireless Initialization Success"), 1u);
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    run(10 * kMs);
    EXPECT_EQ(tasks_named("BleWorker"), 1u);
}

TEST_F(BleService, ServiceInitRegistersEachServiceAsLaidOut) {
    enable();
    init_all();
    // A second ServiceInit of a registered service writes its values, registers nothing.
    const size_t services = nwp_sim_ble::calls_of(BleCall::AddService).size();
    // Service 1 is already registered, so this second ServiceInit only writes its value; the
    // AddService count stays the same.
    const auto again = request(ble::service_init(1, {{0, {0x32}}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data_size, 0u);
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::AddService).size(), services);

    ASSERT_TRUE(nwp_sim_ble::central_connect());
    run(100 * kMs);
    const auto db = nwp_sim_ble::central_discover();
    ASSERT_EQ(db.size(), 6u); // GAP, GATT and ours
    // Services are discovered in this order; the first two are GAP and GATT.
    const std::vector<std::string> uuids = {"1800", "1801", "180a", "180f", "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
        "0000ffe0-0000-1000-8000-00805f9b34fb"};
    for(size_t i = 0; i < uuids.size(); i++) EXPECT_EQ(db[i].uuid, uuids[i]);

    // These characteristics have no CCCD (`cccd` 0), so each takes two handles, declaration then
    // value: start+2, +4 and +6.
    const auto& info = db[2];
    ASSERT_EQ(info.characteristics.size(), 3u);
    const uint16_t s_info = info.start;
    EXPECT_EQ(info.characteristics[0].value, s_info + 2);
    EXPECT_EQ(info.characteristics[1].value, s_info + 4);
    EXPECT_EQ(info.characteristics[2].value, s_info + 6);
    EXPECT_EQ(info.characteristics[0].uuid, "2a25");
    EXPECT_EQ(info.characteristics[1].uuid, "2a27");
    EXPECT_EQ(info.characteristics[2].uuid, "2a26");
    EXPECT_EQ(info.characteristics[0].cccd, 0);
    EXPECT_EQ(nwp_sim_ble::central_read(s_info + 2), text("K37-0001"));

    const auto& battery = db[3];
    // Each notifying characteristic takes three handles: declaration s+1, value s+2 and CCCD s+3,
    // so the next value is at s+5 with its CCCD at s+6.
    const uint16_t s = battery.start;
    ASSERT_EQ(battery.characteristics.size(), 2u);
    EXPECT_EQ(battery.characteristics[0].declaration, s + 1);
    EXPECT_EQ(battery.characteristics[0].value, s + 2);
    EXPECT_EQ(battery.characteristics[0].cccd, s + 3);
    EXPECT_EQ(battery.characteristics[1].value, s + 5);
    EXPECT_EQ(battery.characteristics[1].cccd, s + 6);
    EXPECT_EQ(battery.characteristics[0].properties, 0x12);
    EXPECT_EQ(battery.characteristics[0].uuid, "2a19");
    EXPECT_EQ(battery.characteristics[1].uuid, "2bed");
    // 0x32 shows that the second ServiceInit's value took effect.
    EXPECT_EQ(nwp_sim_ble::central_read(s + 2), Bytes{0x32});
    EXPECT_EQ(nwp_sim_ble::central_read(s + 5), (Bytes{1, 2, 3}));

    const auto& uart = db[4];
    const uint16_t u = uart.start;
    // The first characteristic has no CCCD, so the second's value sits at u+4 and its CCCD at u+5.
    ASSERT_EQ(uart.characteristics.size(), 2u);
    EXPECT_EQ(uart.characteristics[0].value, u + 2);
    EXPECT_EQ(uart.characteristics[0].cccd, 0);
    EXPECT_EQ(uart.characteristics[0].properties, 0x0A);
    EXPECT_EQ(uart.characteristics[1].value, u + 4);
    EXPECT_EQ(uart.characteristics[1].cccd, u + 5);
    EXPECT_EQ(uart.characteristics[0].uuid, "6e400002-b5a3-f393-e0a9-e50e24dcca9e");
    EXPECT_EQ(uart.characteristics[1].uuid, "6e400003-b5a3-f393-e0a9-e50e24dcca9e");
    EXPECT_EQ(nwp_sim_ble::central_read(u + 2), text("hello"));
    EXPECT_EQ(nwp_sim_ble::central_read(u + 4), text("world"));

    const auto& hm10 = db[5];
    ASSERT_EQ(hm10.characteristics.size(), 2u);
    EXPECT_EQ(hm10.characteristics[0].uuid, "0000ffe1-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(hm10.characteristics[1].uuid, "0000ffe1-0000-1000-8000-00805f9b34fb");
    // Both characteristics share one UUID, so the second is read by its discovered handle.
    EXPECT_EQ(nwp_sim_ble::central_read(hm10.characteristics[1].value), text("vwxyz"));
}

TEST_F(BleService, ServiceRequestsAreAnsweredWithTheirOwnHeader) {
    enable();
    ASSERT_TRUE(request(ble::service_init(2, {{0, text("hello")}})));
    for(const auto command : {ble::Command::ServiceRead, ble::Command::ServiceWrite, ble::Command::ServiceNotify}) {
        send(ble::encode(ble::FrameType::Request, command, 2, Bytes{1, 2, 3}));
        const auto reply = next_raw();
        ASSERT_TRUE(reply);
        // Every service request gets a response with its own command and index and size 0,
        // whatever data it carried.
        EXPECT_EQ(*reply, (Bytes{1, static_cast<uint8_t>(command), 2, 0, 0, 0, 0, 0}));
    }
    // Before any ServiceInit too: never eight stale zero bytes.
    send(ble::encode(ble::FrameType::Request, ble::Command::ServiceRead, 3));
    // Index 3 was never defined, yet the reply still carries command 4 and index 3.
    EXPECT_EQ(next_raw(), (Bytes{1, 4, 3, 0, 0, 0, 0, 0}));
}

// The main processor's orders of set-up after a reset: values given before
// the radio is set up are kept, and the service is registered once it is,
// with no second ServiceInit; what a central discovers is the same.
struct SetUpOrder {
    // Also serves as the parameterised test's name suffix.
    const char* name;
    std::vector<ble::Command> steps;
};

// The list is a function-local static, so it exists before `INSTANTIATE`'s name generator or any
// test reads it.
const std::vector<SetUpOrder>& set_up_orders() {
    static const std::vector<SetUpOrder> list = {
        {"init_status_enable", {ble::Command::ServiceInit, ble::Command::GetStatus, ble::Command::Enable}},
        {"init_enable", {ble::Command::ServiceInit, ble::Command::Enable}},
        {"status_init_enable", {ble::Command::GetStatus, ble::Command::ServiceInit, ble::Command::Enable}},
        {"enable_init", {ble::Command::Enable, ble::Command::ServiceInit}},
    };
    return list;
}

class BleSetUpOrder : public BleFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(BleSetUpOrder, ServicesAreDiscoveredAsInitialised) {
    const SetUpOrder& order = set_up_orders()[GetParam()];
    // Whatever the order, service 1 gets value 0x10 and then a notification setting characteristic
    // 1 to 7, 7, 7, and the central must read both.
    for(const ble::Command step : order.steps) {
        if(step != ble::Command::ServiceInit) {
            ASSERT_TRUE(request(simple(step))) << log();
            continue;
        }
        const auto reply = request(ble::service_init(1, {{0, {0x10}}}));
        ASSERT_TRUE(reply) << log();
        EXPECT_EQ(reply->command, 3);
        EXPECT_EQ(reply->data_size, 0u);
        // A notification before registration changes the value only.
        send(ble::notify(1, 1, Bytes{7, 7, 7}));
        // 50 ms lets the service handle the notification before the next step is sent.
        run(50 * kMs);
    }
    // Only orders that begin with ServiceInit define the service before set-up, so only they log
    // the deferred registration.
    const bool early = order.steps.front() == ble::Command::ServiceInit;
    EXPECT_EQ(count("Battery Service - registered once the radio is set up"), early ? 1u : 0u) << log();
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS)) << log();
    // One AddService means the deferred service is registered once, not again at a later step.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::AddService).size(), 1u);
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    run(100 * kMs);
    const auto db = nwp_sim_ble::central_discover();
    ASSERT_EQ(db.size(), 3u) << log();
    EXPECT_EQ(db[2].uuid, "180f");
    // start+2 and start+5 are the two values, as in the Battery layout above.
    EXPECT_EQ(nwp_sim_ble::central_read(db[2].start + 2), Bytes{0x10});
    EXPECT_EQ(nwp_sim_ble::central_read(db[2].start + 5), (Bytes{7, 7, 7}));
}

// The range 0–3 indexes `set_up_orders`, and each test takes its name from the entry.
INSTANTIATE_TEST_SUITE_P(Orders, BleSetUpOrder, ::testing::Range<size_t>(0, 4),
    [](const auto& info) { return std::string(set_up_orders()[info.param].name); });

// A registration the radio refuses is logged and answered all the same; the
// service stays unregistered until the next set-up request tries again.
TEST_F(BleService, RefusedRegistrationIsLoggedAndTriedAgain) {
    enable();
    // `fail_next` fails only the next AddService. The log prints that code as 0x00004e65.
    nwp_sim_ble::fail_next(BleCall::AddService, 0x4E65);
    const auto reply = request(ble::service_init(1, {{0, {0x20}}}));
    ASSERT_TRUE(reply) << log();
    EXPECT_EQ(reply->command, 3);
    EXPECT_EQ(count("Failed to add service Battery Service, error code : 0x00004e65"), 1u) << log();

    // The next set-up request retries the registration, so the central finds the service with its
    // 0x20 value.
    ASSERT_TRUE(request(simple(ble::Command::GetStatus)));
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    run(100 * kMs);
    const auto db = nwp_sim_ble::central_discover();
    ASSERT_EQ(db.size(), 3u) << log();
    EXPECT_EQ(nwp_sim_ble::central_read(db[2].start + 2), Bytes{0x20});
}

TEST_F(BleService, MalformedMessagesAreDroppedAndTheServiceStillAnswers) {
    enable();
    struct Case {
        const char* what;
        Bytes message;
        const char* line;
    };
    // Short is 7 bytes, under the 8-byte header. Oversized is 8+496 = 504 bytes. Size beyond
    // claims 20 data bytes but carries 4. The service frame is 8+63 = 71 bytes, over 70. Service 7
    // was never defined.
    const std::vector<Case> cases = {
        {"short", Bytes{0, 2, 0, 0, 0, 0, 0}, "dropped: short message"},
        {"oversized", header(0, 2, 0, 0, 496), "dropped: oversized message"},
        {"size beyond", header(0, 0, 0, 20, 4), "dropped: data size beyond the message"},
        {"service frame over 70", header(0, 3, 1, 63, 63), "Battery Service - frame of 71 bytes dropped"},
        {"unknown service", header(0, 3, 7, 0), "Frame for service 7 dropped"},
    };
    // Each malformed message gets no reply and adds exactly one log line, and GetStatus still
    // works afterwards.
    for(const Case& c : cases) {
        const size_t before = count(c.line);
        send(c.message);
        EXPECT_FALSE(next(200 * kMs)) << c.what;
        EXPECT_EQ(count(c.line), before + 1) << c.what << "\n" << log();
        const auto status = request(simple(ble::Command::GetStatus));
        EXPECT_TRUE(status) << c.what;
    }
    // The largest message accepted: 503 bytes.
    send(header(0, 0, 0, 495, 495));
    // 8 + 495 = 503 bytes, the largest message accepted; one more data byte is the oversized case.
    const auto echo = next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data.size(), 495u);
}

// Fifty rounds of every kind of junk: each kind is logged once, then with
// its count at most once a second; the service still answers.
TEST_F(BleService, JunkFromTheMainProcessorDoesNotFloodTheLog) {
    enable();
    ASSERT_TRUE(request(ble::service_init(1, {})));
    struct Kind {
        Bytes message;
        const char* line;
    };
    const std::vector<Kind> kinds = {
        {Bytes{0, 2, 0, 0, 0, 0, 0}, "dropped: short message"},
        {header(0, 2, 0, 0, 496), "dropped: oversized message"},
        {header(0, 0, 0, 20, 4), "dropped: data size beyond the message"},
        {header(0, 3, 1, 63, 63), "Battery Service - frame of 71 bytes dropped"},
        {header(0, 3, 7, 0), "Frame for service 7 dropped"},
        {header(1, 2, 0, 0), "No need response"},
        {ble::notify(1, 9, Bytes{1}), "Battery Service - no characteristic 9"},
        {ble::notify(1, 0, Bytes{1, 2}), "Battery Service - Battery Level: value of 2 bytes refused"},
        {ble::encode(ble::FrameType::Notification, ble::Command::ServiceNotify, 1, Bytes{0, 4, 1}),
            "Battery Service - entry 0 does not fit"},
    };
    const uint64_t start = sim::now_ns();
    // 50 rounds × 9 kinds × 2 ms is 900 ms, and the 50 ms after makes 950 ms, so `seconds` is 0
    // and each kind may appear at most twice.
    for(int round = 0; round < 50; round++) {
        for(const Kind& k : kinds) {
            send(k.message);
            run(2 * kMs);
        }
    }
    run(50 * kMs);
    const size_t seconds = static_cast<size_t>((sim::now_ns() - start) / kS);
    for(const Kind& k : kinds) {
        EXPECT_GE(count(k.line), 1u) << k.line;
        // The bound allows the first line, one summary line per whole second, and one more for a
        // second that has begun.
        EXPECT_LE(count(k.line), 1 + seconds + 1) << k.line;
    }
    ASSERT_TRUE(request(simple(ble::Command::GetStatus)));

    // A second on, the next one says how many there were.
    run(kS + 10 * kMs);
    send(kinds[4].message);
    ASSERT_TRUE(run_until([&] { return count("Frame for service 7 dropped (51 so far)") == 1; }, kS)) << log();
}

TEST_F(BleService, EntriesAreWalkedWithinTheirFrame) {
    enable();
    ASSERT_TRUE(request(ble::service_init(0, {})));
    // Count 3: a good entry, an entry of size 0, one too long for Battery Level,
    // then a cut-off entry the count promises.
    Bytes data{4, 1, 3, 9, 8, 7, 0, 0, 0, 2, 5, 5};
    // Entries are read as characteristic, size, value: 1, 3, then 9, 8, 7; 0, 0; 0, 2, then 5, 5.
    // The fourth entry, entry 3, finds no bytes left.
    ASSERT_TRUE(request(ble::encode(ble::FrameType::Request, ble::Command::ServiceInit, 1, data)));
    EXPECT_EQ(count("Battery Service - Battery Level: value of 0 bytes refused"), 1u) << log();
    // The same kind again within a second is counted, not logged.
    EXPECT_EQ(count("Battery Service - Battery Level: value of 2 bytes refused"), 0u) << log();
    // The zero-size refusal was logged; the 2-byte one came within the same second and is only
    // counted.
    EXPECT_EQ(count("Battery Service - entry 3 does not fit"), 1u) << log();
    ASSERT_TRUE(nwp_sim_ble::central_connect());
    run(100 * kMs);
    const auto db = nwp_sim_ble::central_discover();
    // Four services: GAP, GATT, Device Information and Battery.
    ASSERT_EQ(db.size(), 4u);
    const uint16_t s = db[3].start;
    // Characteristic 1's value, at s+5, took the one good entry.
    EXPECT_EQ(nwp_sim_ble::central_read(s + 5), (Bytes{9, 8, 7}));
    EXPECT_EQ(nwp_sim_ble::central_read(s + 2), Bytes{0});

    // A Device Information value takes its size from the first value.
    ASSERT_TRUE(request(ble::service_init(0, {{0, text("123456789012")}})));
    // A first value of 12 bytes fixes the size. "abc" fits, the 13-byte value is refused, and
    // "abc" stays.
    ASSERT_TRUE(request(ble::service_init(0, {{0, text("abc")}, {0, text("1234567890123")}})));
    EXPECT_EQ(count("Serial Number: value of 13 bytes refused"), 1u);
    EXPECT_EQ(nwp_sim_ble::central_read(db[2].start + 2), text("abc"));

    // A notification entry cut short by data_size is dropped with a line (a
    // second after the last of its kind, with their count).
    run(kS);
    // A second after the last "does not fit" line, this one is logged with its count. The `entry
    // 3` case above is the same kind, which makes 2.
    send(ble::encode(ble::FrameType::Notification, ble::Command::ServiceNotify, 1, Bytes{0, 4, 1}));
    run(50 * kMs);
    EXPECT_EQ(count("Battery Service - entry 0 does not fit (2 so far)"), 1u) << log();
    ASSERT_TRUE(request(simple(ble::Command::GetStatus)));
}

TEST_F(BleService, MailboxHeldByASlowRadioCallLosesTheNextMessages) {
    enable();
    ASSERT_TRUE(request(ble::service_init(1, {})));
    // Each update of a value holds the loop 400 ms.
    nwp_sim_ble::set_latency(BleCall::SetLocalAttValue, 400 * kMs);
    // The 0x50 update holds the loop 400 ms. 0x51 waits in the mailbox, so the GetStatus sent 50
    // ms later finds the mailbox full and is lost.
    send(ble::notify(1, 0, Bytes{0x50}));
    run(20 * kMs);
    send(ble::notify(1, 0, Bytes{0x51})); // waits in the mailbox
    run(50 * kMs);
    send(simple(ble::Command::GetStatus)); // finds it taken for 100 ms
    ASSERT_TRUE(run_until([&] { return count("Packet lost!") >= 1; }, kS)) << log();
    // With the latency back to zero, a second's run clears the backlog. `next(0)` then discards
    // leftover replies so the final request reads its own.
    nwp_sim_ble::set_latency(BleCall::SetLocalAttValue, 0);
    run(kS);
    while(next(0)) {
    }
    EXPECT_TRUE(request(simple(ble::Command::GetStatus)));
    // The service must keep running after losing messages; the simulation must not have halted.
    EXPECT_FALSE(sim::is_halted());
}

TEST_F(BleService, ReplyThatTheLinkCannotTakeIsDropped) {
    enable();
    // While the peer reads nothing, replies past what the link holds are dropped. 12 bytes is the
    // size of a GetStatus reply.
    peer->set_reading(false);
    // The link's slot stays taken while the peer reads nothing.
    for(int i = 0; i < 4; i++) send(simple(ble::Command::GetStatus));
    run(300 * kMs);
    peer->set_reading(true);
    EXPECT_GE(count("Reply of 12 bytes dropped: link busy"), 1u) << log();
    run(200 * kMs);
    // Leftover replies are discarded so the next request is matched with its own answer.
    while(next(0)) {
    }
    EXPECT_TRUE(request(simple(ble::Command::GetStatus)));
}

struct SetUpFailure {
    const char* name;
    // `arm` is called twice per test, so each entry must fail only the next matching call.
    std::function<void()> arm;
    const char* line;
};

class BleSetUpFailure : public BleFixture, public ::testing::WithParamInterface<size_t> {};

const std::vector<SetUpFailure>& set_up_failures() {
    // Boot, address and name cover failures at three different points of the radio set-up.
    static const std::vector<SetUpFailure> list = {
        {"boot", [] { nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21); },
            "Wi-Fi Initialization Failed, Error Code : 0x0x00000021"},
        {"address", [] { nwp_sim::fail_next(NwpSimCall::BleAddress, 0x4E01); },
            "Get local device address failed = 0x00004e01"},
        {"name", [] { nwp_sim_ble::fail_next(BleCall::SetLocalName, 0x4E12); },
            "Failed to set local name, error code : 0x00004e12"},
    };
    return list;
}

TEST_P(BleSetUpFailure, IsReportedAndRetried) {
    const SetUpFailure& f = set_up_failures()[GetParam()];
    // The armed failure makes GetStatus report state 5 and log its line once.
    f.arm();
    const auto status = request(simple(ble::Command::GetStatus), kS);
    ASSERT_TRUE(status) << f.name << log();
    ASSERT_EQ(status->data.size(), 4u);
    EXPECT_EQ(status->data[0], 5) << f.name;
    EXPECT_EQ(count(f.line), 1u) << log();

    // Enable starts nothing while the set-up fails.
    f.arm();
    // Armed again, Enable is still answered, but it starts neither advertising nor the worker.
    ASSERT_TRUE(request(simple(ble::Command::Enable), kS));
    EXPECT_EQ(count("Radio set-up failed: not advertising"), 1u) << log();
    EXPECT_FALSE(nwp_sim_ble::advertising());
    EXPECT_EQ(tasks_named("BleWorker"), 0u);

    // Once the radio answers, the state is back and Enable works.
    const auto good = request(simple(ble::Command::GetStatus), kS);
    // Unarmed, the next GetStatus retries the set-up, which now succeeds with state 0.
    ASSERT_TRUE(good);
    EXPECT_EQ(good->data[0], 0);
    ASSERT_TRUE(request(simple(ble::Command::Enable)));
    EXPECT_TRUE(run_until([] { return nwp_sim_ble::advertising(); }, kS));
}

// The range 0–2 indexes `set_up_failures`, and each test takes its name from the entry.
INSTANTIATE_TEST_SUITE_P(Steps, BleSetUpFailure, ::testing::Range<size_t>(0, 3),
    [](const auto& info) { return std::string(set_up_failures()[info.param].name); });

} // namespace
