// `ble_usart_echo`: the GATT service a central finds, the negotiation after a
// connection, the echo (also of a write longer than the event holds), the
// bounded retries and leaving while the air is busy.
#include "ble_tools_support.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace ble_tools;
using nwp_sim_ble::BleCall;
using Bytes = std::vector<uint8_t>;

namespace {

// The UUIDs the service and its two characteristics are looked up by in discovery and compared
// against.
const std::string kService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
const std::string kRx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
const std::string kTx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

// The bytes of a C string without its terminating zero, e.g. "hello" gives 5 bytes.
Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

// Fixture for `ble_usart_echo`. end() also requires "Worker Stop" in the log, so leaving must stop
// the tool's worker as well as the processor.
class Echo : public ToolFixture {
protected:
    void start() {
        enter("ble_usart_echo", "ble_usart");
        ASSERT_TRUE(wait_note("Start advertising ... Local Name : ZYN_Usart_Echo")) << plain();
    }
    void end() {
        leave();
        EXPECT_FALSE(nwp_sim::is_up());
        EXPECT_NE(log().find("Worker Stop"), std::string::npos);
    }
    // A central connected; waits for the buffer set-up after the MTU event.
    void connect(const nwp_sim_ble::CentralConfig& central = {}) {
        // The buffer note follows the MTU event, so once it shows the negotiation has begun and
        // writes can follow.
        ASSERT_TRUE(nwp_sim_ble::central_connect(central));
        ASSERT_TRUE(wait_note(
            "Buffer configuration done for notify and set_att cmds buf mode = 1 , max buff count =25"))
            << plain();
    }
    // Handles are counted from the service start, the layout TheCentralFindsTheServiceAsBuilt
    // checks: RX value at +2, TX value at +4.
    uint16_t rx_handle() { return static_cast<uint16_t>(first_service().start + 2); }
    uint16_t tx_handle() { return static_cast<uint16_t>(first_service().start + 4); }
    // Discovery runs anew on each call. When the service is absent, the test is marked failed and
    // an empty Service is returned, so handle helpers yield small values instead of crashing.
    nwp_sim_ble::Service first_service() {
        for(const auto& s : nwp_sim_ble::central_discover()) {
            if(s.uuid == kService) return s;
        }
        ADD_FAILURE() << "no echo service";
        return {};
    }
    // Waits up to 2s for more than count notifications, but returns the list even if none came,
    // leaving the size check to the caller.
    std::vector<nwp_sim_ble::Notification> notifications_after(size_t count) {
        run_until([&] { return nwp_sim_ble::central_notifications().size() > count; }, 2 * kS);
        return nwp_sim_ble::central_notifications();
    }
};

TEST_F(Echo, BannerStartLinesAdvertisingAndConfiguration) {
    start();
    EXPECT_NE(plain().find("\r\n+-----------------------------+\r\n"
                           "| Welcome to BLE USART shell! |\r\n"
                           "+-----------------------------+\r\n\r\n"
                           "This application emulates an BLE USART named \"ZYN_Usart_Echo\" with the ability to "
                           "connect to it.\r\n"),
        std::string::npos)
        << plain();
    EXPECT_EQ(notes(), (std::vector<std::string>{"Wireless Initialization Success",
                           "Firmware version is: be.2.12.1.0.0.3", "Local device address 02:4B:37:00:00:02",
                           "Start advertising ... Local Name : ZYN_Usart_Echo"}));
    const auto scan = nwp_sim_ble::central_scan();
    ASSERT_TRUE(scan);
    // The flags structure, then the name's length byte: 0x0F is 15, the type byte plus the 14
    // bytes of "ZYN_Usart_Echo".
    Bytes expected = {0x02, 0x01, 0x06, 0x0F, 0x09};
    const Bytes name = text("ZYN_Usart_Echo");
    expected.insert(expected.end(), name.begin(), name.end());
    EXPECT_EQ(scan->data, expected);
    EXPECT_EQ(nwp_sim_ble::local_name(), "ZYN_Usart_Echo");

    // Unlike `ble_test`, this tool boots in the Wi-Fi-plus-BLE coexistence mode, with the same two
    // feature maps.
    expect_ble_tool_configuration(SL_WIFI_SYSTEM_WLAN_BLE_MODE, 0x80000004u, 0x1u);
    end();
}

TEST_F(Echo, TheCentralFindsTheServiceAsBuilt) {
    start();
    connect();
    const nwp_sim_ble::Service s = first_service();
    // The handles are checked relative to S, so the test holds wherever the stack placed the
    // service.
    const uint16_t S = s.start;
    EXPECT_EQ(s.end, S + 5);
    ASSERT_EQ(s.characteristics.size(), 2u);
    const auto& rx = s.characteristics[0];
    const auto& tx = s.characteristics[1];
    EXPECT_EQ(rx.declaration, S + 1);
    EXPECT_EQ(rx.value, S + 2);
    EXPECT_EQ(rx.cccd, 0);
    EXPECT_EQ(rx.properties, 0x0A);
    EXPECT_EQ(rx.uuid, kRx);
    EXPECT_EQ(tx.declaration, S + 3);
    EXPECT_EQ(tx.value, S + 4);
    EXPECT_EQ(tx.cccd, S + 5);
    EXPECT_EQ(tx.properties, 0x12);
    EXPECT_EQ(tx.uuid, kTx);
    Bytes initial = text("zyn_ble_sampletest");
    // Both values start as this text padded with zeros to 240 bytes, the same length as the
    // negotiated MTU.
    initial.resize(240, 0);
    EXPECT_EQ(nwp_sim_ble::attribute_value(static_cast<uint16_t>(S + 2)), initial);
    EXPECT_EQ(nwp_sim_ble::attribute_value(static_cast<uint16_t>(S + 4)), initial);
    EXPECT_EQ(nwp_sim_ble::attribute_value(static_cast<uint16_t>(S + 5)), (Bytes{0, 0}));
    // Handles in order; configuration bitmaps 1 for RX, 0 for TX.
    std::vector<std::vector<uint32_t>> added;
    // Arguments 0, 1, 2 and 4 of each added attribute are compared; argument 3 is not.
    for(const auto& call : nwp_sim_ble::calls_of(BleCall::AddAttribute)) {
        added.push_back({call.args[0], call.args[1], call.args[2], call.args[4]});
    }
    // Five attributes from S+1 to S+5, matching the service's end of S+5.
    EXPECT_EQ(added, (std::vector<std::vector<uint32_t>>{{S + 1u, 0x2803, 0x02, 0}, {S + 2u, 0, 0x0A, 1},
                         {S + 3u, 0x2803, 0x02, 0}, {S + 4u, 0, 0x12, 0}, {S + 5u, 0x2902, 0x0A, 0}}));
    end();
}

TEST_F(Echo, AConnectionNegotiatesMtuParametersDataLengthAndPhy) {
    start();
    connect();
    // The PHY note is the last step of the negotiation, so every call below has happened by now.
    ASSERT_TRUE(wait_note("Tx Phy rate = 0x2  and Rx Phy rate = 0x2")) << plain();
    const auto mtu = nwp_sim_ble::calls_of(BleCall::MtuExchange);
    ASSERT_EQ(mtu.size(), 1u);
    EXPECT_EQ(mtu[0].args, (std::vector<uint32_t>{240}));
    const auto params = nwp_sim_ble::calls_of(BleCall::ConnParamsUpdate);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].args, (std::vector<uint32_t>{8, 8, 0, 2000}));
    const auto buffers = nwp_sim_ble::calls_of(BleCall::SetBufInfo);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].args, (std::vector<uint32_t>{1, 25}));
    // Buffers are set up only after the MTU exchange, the order the connect() helper relies on.
    EXPECT_GT(buffers[0].time_ns, mtu[0].time_ns);
    const auto length = nwp_sim_ble::calls_of(BleCall::SetDataLen);
    ASSERT_EQ(length.size(), 1u);
    EXPECT_EQ(length[0].args, (std::vector<uint32_t>{251, 17040}));
    const auto phy = nwp_sim_ble::calls_of(BleCall::SetPhy);
    ASSERT_EQ(phy.size(), 1u);
    EXPECT_EQ(phy[0].args, (std::vector<uint32_t>{2, 2, 0}));
    // The PHY request comes more than 500ms after the data-length request, so the two are
    // separated in time.
    EXPECT_GT(phy[0].time_ns, length[0].time_ns + 500 * kMs);
    EXPECT_TRUE(has_note("Connected, str_remote_address : C6:55:44:33:22:11"));
    EXPECT_TRUE(has_note("MTU size received from remote device(C6:55:44:33:22:11) is 240"));
    EXPECT_TRUE(has_note("Feature received is 0x20"));
    EXPECT_TRUE(has_note("Max_tx_octets: 251"));
    const nwp_sim_ble::Link link = nwp_sim_ble::central_link();
    EXPECT_EQ(link.mtu, 240);
    EXPECT_EQ(link.interval, 8);
    EXPECT_EQ(link.timeout, 2000);
    EXPECT_EQ(link.tx_octets, 251);
    EXPECT_EQ(link.tx_phy, 2);

    // After a disconnection it advertises again with the same data.
    const Bytes before = nwp_sim_ble::advertise_data();
    // The advertising data is kept first so that the scan after reconnecting can be compared to it
    // byte for byte.
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(wait_note("Disconnected, str_remote_address : C6:55:44:33:22:11"));
    ASSERT_TRUE(wait_note("Start advertising ... Local Name : ZYN_Usart_Echo", 2));
    ASSERT_TRUE(nwp_sim_ble::central_scan());
    EXPECT_EQ(nwp_sim_ble::central_scan()->data, before);
    end();
}

TEST_F(Echo, APeerWithoutTheFeaturesGetsNeitherRequest) {
    start();
    nwp_sim_ble::CentralConfig plain_central;
    // All-zero feature bytes: the peer offers neither longer data nor another PHY.
    plain_central.features = {0, 0, 0, 0, 0, 0, 0, 0};
    connect(plain_central);
    // Two seconds leave room for the delayed requests to appear if the tool sent them anyway.
    run(2 * kS);
    EXPECT_TRUE(nwp_sim_ble::calls_of(BleCall::SetDataLen).empty());
    EXPECT_TRUE(nwp_sim_ble::calls_of(BleCall::SetPhy).empty());
    end();
}

TEST_F(Echo, WritesToRxAreEchoedOnTx) {
    start();
    connect();
    ASSERT_TRUE(nwp_sim_ble::central_subscribe(tx_handle()));
    // A second write before the worker woke would replace the first.
    ASSERT_TRUE(run_until([] { return !nwp_sim_ble::calls_of(BleCall::WriteResponse).empty(); }));
    ASSERT_TRUE(nwp_sim_ble::central_write(rx_handle(), text("hello")));
    ASSERT_TRUE(wait_note("Received data: hello")) << plain();
    auto n = notifications_after(0);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].handle, tx_handle());
    EXPECT_EQ(n[0].value, text("hello"));
    EXPECT_TRUE(has_note("Received packet type = 18"));
    // The subscription write got a response too, so two in all.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::WriteResponse).size(), 2u); // the subscription too

    // Another handle: only the write response.
    const size_t responses = nwp_sim_ble::calls_of(BleCall::WriteResponse).size();
    // S+5, the TX client configuration: a write there gets a response but no echo, so
    // notifications stay at one.
    ASSERT_TRUE(nwp_sim_ble::central_write(static_cast<uint16_t>(tx_handle() + 1), {0, 0}));
    ASSERT_TRUE(run_until([&] { return nwp_sim_ble::calls_of(BleCall::WriteResponse).size() > responses; }));
    run(100 * kMs);
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::NotifyValue).size(), 1u);
    end();
}

// The agreed MTU is 240: a notification carries at most 237 bytes, whatever
// the write held (the event itself holds at most 240).
TEST_F(Echo, TheCentralGetsAsMuchOfTheEchoAsTheMtuCarries) {
    start();
    connect();
    ASSERT_EQ(nwp_sim_ble::central_link().mtu, 240);
    ASSERT_TRUE(nwp_sim_ble::central_subscribe(tx_handle()));
    ASSERT_TRUE(run_until([] { return !nwp_sim_ble::calls_of(BleCall::WriteResponse).empty(); }));
    // Pairs of written and echoed lengths: up to 237 the echo is whole, and beyond that it is cut
    // to 237 (240 minus 3).
    const std::pair<size_t, size_t> cases[] = {{20, 20}, {237, 237}, {238, 237}, {240, 237}, {255, 237}};
    for(const auto& [written, echoed] : cases) {
        Bytes value(written, 'a');
        // A different first letter per case: A for the first write through E for the fifth, so
        // each notification can be told apart.
        value[0] = static_cast<uint8_t>('A' + nwp_sim_ble::central_notifications().size());
        const size_t before = nwp_sim_ble::central_notifications().size();
        const size_t responses = nwp_sim_ble::calls_of(BleCall::WriteResponse).size();
        ASSERT_TRUE(nwp_sim_ble::central_write(rx_handle(), value));
        // Waiting for the write response before the next write keeps one write from replacing
        // another.
        ASSERT_TRUE(run_until([&] { return nwp_sim_ble::calls_of(BleCall::WriteResponse).size() > responses; }));
        const auto n = notifications_after(before);
        ASSERT_EQ(n.size(), before + 1) << written << plain();
        EXPECT_EQ(n.back().handle, tx_handle());
        EXPECT_EQ(n.back().value, Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(echoed)))
            << written;
    }
    // What is printed is what the event held: 240 bytes at most.
    EXPECT_TRUE(has_note("Received data: E" + std::string(239, 'a'))) << plain();
    // A clipped echo is not treated as a failed send.
    for(const auto& note : notes()) EXPECT_EQ(note.find("Failed to send the echo"), std::string::npos) << note;

    // Text without a zero byte within the written length prints only those bytes.
    ASSERT_TRUE(nwp_sim_ble::central_write(rx_handle(), text("xyz")));
    // Only the written bytes are printed here, not the padding left from earlier, longer values.
    ASSERT_TRUE(wait_note("Received data: xyz")) << plain();

    // A send the radio refuses is printed.
    nwp_sim_ble::fail_next(BleCall::NotifyValue, 0x4E62);
    ASSERT_TRUE(nwp_sim_ble::central_write(rx_handle(), text("lost")));
    ASSERT_TRUE(wait_note(R + "Failed to send the echo, error code : 0x00004e62" + O)) << plain();
    end();
}

// A delayed request whose failures are retried: the call to fail and the note expected once per
// attempt.
struct RetryCase {
    const char* name;
    BleCall call;
    std::string failure; // its line
};

void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.name;
}

class EchoRetry : public Echo, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(EchoRetry, RepeatsAfter500TicksAndGivesUpAfterFive) {
    start();
    // The requested call fails with this status 100 times in a row, more than the tool ever
    // retries.
    nwp_sim_ble::fail_next(GetParam().call, 0x4E60, 100);
    connect();
    // Five attempts, each with its note; for the PHY case the note counted is the data-length line
    // that precedes each attempt.
    ASSERT_TRUE(wait_note(GetParam().failure, 5, 10 * kS)) << plain();
    run(3 * kS);
    const auto calls = nwp_sim_ble::calls_of(GetParam().call);
    ASSERT_EQ(calls.size(), 5u);
    // Each retry comes at least 499ms after the one before it.
    for(size_t i = 1; i < calls.size(); i++) EXPECT_GE(calls[i].time_ns - calls[i - 1].time_ns, 499 * kMs);
    EXPECT_NE(log().find("Giving up on"), std::string::npos) << log();
    // A new connection starts counting afresh.
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(wait_note("Start advertising ... Local Name : ZYN_Usart_Echo", 2));
    // Re-armed with status and count zero before reconnecting; the next connection should make one
    // more call, six in all, so its count starts from zero.
    nwp_sim_ble::fail_next(GetParam().call, 0, 0);
    connect();
    ASSERT_TRUE(run_until([&] { return nwp_sim_ble::calls_of(GetParam().call).size() == 6; }, 5 * kS));
    end();
}

// Both delayed requests follow the same retry rule: data length, and the PHY request.
INSTANTIATE_TEST_SUITE_P(Requests, EchoRetry,
    ::testing::Values(RetryCase{"data_length", BleCall::SetDataLen,
                          "\033[31mFailed to set data length, error code : 0x00004e60\033[0m"},
        RetryCase{"phy", BleCall::SetPhy, "Max_tx_octets: 251"}),
    [](const auto& info) { return std::string(info.param.name); });

// Data length keeps failing, so a retry would be due after each failed call.
TEST_F(Echo, ADisconnectionOrExitDropsAPendingRetry) {
    start();
    nwp_sim_ble::fail_next(BleCall::SetDataLen, 0x4E60, 100);
    connect();
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::calls_of(BleCall::SetDataLen).size() == 1; }));
    ASSERT_TRUE(nwp_sim_ble::central_disconnect());
    ASSERT_TRUE(wait_note("Start advertising ... Local Name : ZYN_Usart_Echo", 2));
    run(2 * kS);
    // Still one call two seconds after the disconnection: the pending retry was dropped with the
    // link.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::SetDataLen).size(), 1u);

    // So does leaving the shell.
    connect();
    ASSERT_TRUE(run_until([] { return nwp_sim_ble::calls_of(BleCall::SetDataLen).size() == 2; }));
    end();
    // Leaving the shell also cancelled the retry that was due after the second call.
    EXPECT_EQ(nwp_sim_ble::calls_of(BleCall::SetDataLen).size(), 2u);
}

// A set-up step of the echo tool made to fail. radio_up tells whether the processor is still
// running right after the failure.
struct StepFailure {
    const char* name;
    std::function<void()> arm;
    std::string line;
    bool radio_up;
};

void PrintTo(const StepFailure& step, std::ostream* out) {
    *out << step.name;
}

class EchoStepFailure : public Echo, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(EchoStepFailure, PrintsItsLineAdvertisesNothingAndExitsCleanly) {
    GetParam().arm();
    enter("ble_usart_echo", "ble_usart");
    ASSERT_TRUE(wait_note(GetParam().line)) << plain();
    run(500 * kMs);
    // No set-up failure ends in advertising, even when only the last step failed.
    EXPECT_FALSE(nwp_sim_ble::advertising());
    // Only a failed init leaves the processor down; after any later failure it stays up until the
    // exit.
    EXPECT_EQ(nwp_sim::is_up(), GetParam().radio_up);
    end();
}

// Each failure line is red and shows its status as eight hex digits; the init line doubles the
// "0x".
INSTANTIATE_TEST_SUITE_P(Steps, EchoStepFailure,
    ::testing::Values(
        StepFailure{"init", [] { nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21); },
            "\033[31mWi-Fi Initialization Failed, Error Code : 0x0x00000021\033[0m", false},
        StepFailure{"address", [] { nwp_sim::fail_next(NwpSimCall::BleAddress, 0x4E05); },
            "\033[31mGet local device address failed = 0x00004e05\033[0m", true},
        StepFailure{"name", [] { nwp_sim_ble::fail_next(BleCall::SetLocalName, 0x4E12); },
            "\033[31mFailed to set local name, error code : 0x00004e12\033[0m", true},
        StepFailure{"advertising", [] { nwp_sim_ble::fail_next(BleCall::StartAdvertising, 0x4E0D); },
            "\033[31mFailed to start advertising, error code : 0x00004e0d\033[0m", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Echo, ExitWhileTheCentralWritesWithoutPause) {
    start();
    connect();
    const uint16_t rx = rx_handle();
    int sent = 0;
    // A new numbered write every 1ms of device time, until the main prompt returns after "exit".
    ASSERT_TRUE(leave_during([&] {
        const std::string word = "storm " + std::to_string(sent++);
        nwp_sim_ble::central_write(rx, text(word.c_str()));
    }, kMs)) << log();
    // More than one write went out, so the exit really did happen during the storm.
    EXPECT_GT(sent, 1);
    EXPECT_FALSE(nwp_sim::is_up());
    // The tool starts and advertises again after the busy exit, so nothing was left held.
    start();
    end();
}

} // namespace
