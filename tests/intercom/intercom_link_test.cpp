// The link service against the main processor's peer over the simulated
// USART0 and request line.
#include "text.h"
#include "services/intercom/intercom.h"

#include "fw_test.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"

#include "mivo/core/kernel.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"

#include <chip_gpio.h>
#include <chip_uart.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;

using fw_test::count_of;

// What the device side's test thread sees, reset with every boot.
struct DeviceSide {
    Intercom* intercom = nullptr;
    std::vector<std::vector<uint8_t>> received[IntercomChannelMax];
    std::vector<size_t> tx_results;
    bool block_channel_3 = false;
};
DeviceSide device_side;

void record_rx(const void* data, size_t size, void* context) {
    auto* list = static_cast<std::vector<std::vector<uint8_t>>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    list->emplace_back(bytes, bytes + size);
    if(list == &device_side.received[3] && device_side.block_channel_3) {
        for(;;) mivo_delay_ms(1000); // a callback that never returns
    }
}

class IntercomLink : public ::testing::Test {
protected:
    std::unique_ptr<SimDevice> device;
    std::unique_ptr<Peer> peer;
    // Runs on the thread "Test" once the record exists.
    std::function<void(Intercom*)> on_device;

    void boot(SyncReplies replies = {}) {
        device_side = DeviceSide{};
        fw_test::BootOptions options;
        options.before_scheduler = [] { mivo_hal_init_early(); };
        auto body = on_device;
        fw_test::boot(
            [body] {
                mivo_hal_init();
                MivoThread* srv = mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
                mivo_thread_start(srv);
                Intercom* intercom = static_cast<Intercom*>(mivo_record_open("intercom"));
                device_side.intercom = intercom;
                for(uint8_t ch : {uint8_t{0}, uint8_t{3}, uint8_t{4}}) {
                    intercom_set_rx_callback(intercom, ch, record_rx, &device_side.received[ch]);
                }
                if(body) body(intercom);
                for(;;) mivo_delay_ms(1000);
            },
            options);
        device = std::make_unique<SimDevice>();
        peer = std::make_unique<Peer>(*device, device.get());
        peer->set_sync_replies(replies);
    }

    void boot_synced() {
        boot();
        ASSERT_TRUE(peer->wait_sync(2 * kS));
        // The device settles 100 ms before it sends or dispatches.
        peer->run_until([] { return false; }, 150 * kMs);
    }

    void run(uint64_t ns) { peer->run_until([] { return false; }, ns); }
    const std::string& log() { return fw_test::log_text(); }
};

TEST_F(IntercomLink, SynchronisesOnBootWithOnePulseAndOneLeaderEach) {
    boot();
    ASSERT_TRUE(peer->wait_sync(2 * kS));
    EXPECT_EQ(peer->device_pulses(), 1u);
    // The pulse leaves the request line an input, free for the peer.
    EXPECT_FALSE(chip_gpio::chip_drives_low(chip_gpio::Domain::Ulp, 1));
    EXPECT_TRUE(chip_gpio::request_level());
    // The echo is seen one 5 ms pass later, after a second leader.
    EXPECT_LE(peer->leaders_seen(0x55), 2u);
    EXPECT_EQ(peer->leaders_seen(0xAA), 1u);
    EXPECT_LT(sim::now_ns(), 100 * kMs);
    EXPECT_EQ(count_of(log(), "Initial sync failed"), 0u);
}

TEST_F(IntercomLink, SilentPeerIsRetriedEvery500ms) {
    boot({.answer_first = false, .answer_second = true, .delay_ns = 0});
    run(3200 * kMs);
    // Each attempt: a 1000 ms phase 1 and a 500 ms pause.
    EXPECT_EQ(peer->device_pulses(), 3u);
    EXPECT_EQ(count_of(log(), "Initial sync failed, retrying in 500 ms"), 2u);
    EXPECT_EQ(peer->leaders_seen(0xAA), 0u); // phase 2 never started
    // About one leader each 5 ms pass (plus tick rounding) for two full phases.
    EXPECT_GE(peer->leaders_seen(0x55), 300u);
    EXPECT_LE(peer->leaders_seen(0x55), 402u);
    peer->set_sync_replies({});
    EXPECT_TRUE(peer->wait_sync(2 * kS));
}

TEST_F(IntercomLink, MissingSecondReplyFailsTheAttempt) {
    boot({.answer_first = true, .answer_second = false, .delay_ns = 0});
    run(1300 * kMs);
    EXPECT_EQ(peer->leaders_seen(0xAA), 1u);
    EXPECT_EQ(count_of(log(), "Initial sync failed"), 1u);
}

TEST_F(IntercomLink, LateRepliesWithinTheLimitStillSynchronise) {
    boot({.answer_first = true, .answer_second = true, .delay_ns = 300 * kMs});
    ASSERT_TRUE(peer->wait_sync(2 * kS));
    run(500 * kMs);
    EXPECT_EQ(count_of(log(), "Initial sync failed"), 0u);
}

TEST_F(IntercomLink, SenderBeforeTheFirstSyncGetsZeroAfterItsTimeout) {
    on_device = [](Intercom* intercom) {
        const uint8_t m[6] = {};
        device_side.tx_results.push_back(intercom_tx(intercom, IntercomChannelInput, m, sizeof(m), 100));
    };
    boot({.answer_first = false, .answer_second = true, .delay_ns = 0});
    run(300 * kMs);
    EXPECT_EQ(device_side.tx_results, std::vector<size_t>{0});
}

TEST_F(IntercomLink, FramesBothWaysAndLongSendsSplit) {
    on_device = [](Intercom* intercom) {
        const uint8_t press[6] = {0, 0, 0, 0, 1, 0};
        device_side.tx_results.push_back(
            intercom_tx(intercom, IntercomChannelInput, press, sizeof(press), MivoWaitForever));
        static uint8_t big[2500];
        for(size_t i = 0; i < sizeof(big); ++i) big[i] = static_cast<uint8_t>(i * 3);
        device_side.tx_results.push_back(
            intercom_tx(intercom, IntercomChannelWifiData, big, sizeof(big), MivoWaitForever));
    };
    boot_synced();
    auto event = peer->recv_input(100 * kMs);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (InputEvent{InputPacketType::Input, InputDevice::Button, 1, InputAction::Press, 0}));
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for(int i = 0; i < 3; ++i) {
        auto frame = peer->recv_channel(2, 100 * kMs);
        ASSERT_TRUE(frame);
        sizes.push_back(frame->data.size());
        joined.insert(joined.end(), frame->data.begin(), frame->data.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1019, 1019, 462}));
    ASSERT_EQ(joined.size(), 2500u);
    EXPECT_EQ(joined[2499], static_cast<uint8_t>(2499 * 3));
    EXPECT_EQ(device_side.tx_results, (std::vector<size_t>{6, 2500}));

    peer->send_led({1, 255, 0, 0});
    run(10 * kMs);
    ASSERT_EQ(device_side.received[3].size(), 1u);
    EXPECT_EQ(device_side.received[3][0], (std::vector<uint8_t>{1, 0, 0, 255}));
    EXPECT_EQ(peer->bad_frames(), 0u);
}

TEST_F(IntercomLink, UnknownChannelsAreDroppedAndReceptionGoesOn) {
    boot_synced();
    const uint8_t data[] = {1, 2, 3};
    for(uint8_t channel : {uint8_t{7}, uint8_t{15}, uint8_t{16}, uint8_t{255}}) peer->send_frame(channel, data);
    peer->send_frame(4, data);
    run(20 * kMs);
    ASSERT_EQ(device_side.received[4].size(), 1u);
    EXPECT_EQ(device_side.received[4][0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(count_of(log(), "Corrupted"), 0u);
}

struct BadFrameCase {
    const char* name;
    FrameFault fault;
};

class IntercomLinkBadFrame : public IntercomLink, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(IntercomLinkBadFrame, EndsInTheErrorStateWithoutDumpingData) {
    boot_synced();
    // Key material in a first, good frame stays in the receive buffer.
    const uint8_t secret[] = {0xC0, 0xFF, 0xEE, 0x5E, 0xC2, 0xE7};
    peer->send_frame(4, secret);
    const uint8_t short_data[] = {0xC0};
    peer->send_frame(4, short_data, GetParam().fault);
    run(10 * kMs);
    peer->send_frame(4, short_data); // never received
    run(11 * kS);
    EXPECT_EQ(device_side.received[4].size(), 1u);
    EXPECT_EQ(count_of(log(), "Corrupted frame received"), 3u); // at 0, 5 and 10 s
    EXPECT_NE(log().find("chan : 4"), std::string::npos) << log();
    EXPECT_EQ(log().find("FF EE"), std::string::npos);
    EXPECT_EQ(log().find("data :"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, IntercomLinkBadFrame,
    ::testing::Values(BadFrameCase{"BadCheck", FrameFault::BadCheck},
        BadFrameCase{"OversizeSize", FrameFault::OversizeSize}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntercomLink, DroppedBytesShiftTheNextFrameIntoAnError) {
    boot_synced();
    const uint8_t data[] = {1, 2};
    peer->send_frame(4, data, FrameFault::DropBytes, 5);
    peer->send_frame(4, data);
    run(20 * kMs);
    EXPECT_TRUE(device_side.received[4].empty());
    EXPECT_EQ(count_of(log(), "Corrupted frame received"), 1u);
}

TEST_F(IntercomLink, FramesBeforeTheFirstSyncAreDroppedWhole) {
    boot({.answer_first = false, .answer_second = true, .delay_ns = 0});
    run(1100 * kMs); // first attempt failed; reception runs until the next
    std::vector<uint8_t> noise(kFrameSize, 0x3C);
    peer->send_raw(noise);
    const uint8_t early[] = {7};
    peer->send_frame(4, early); // valid, but before any agreement on boundaries
    run(200 * kMs);
    peer->set_sync_replies({});
    ASSERT_TRUE(peer->wait_sync(2 * kS));
    const uint8_t data[] = {9};
    peer->send_frame(4, data);
    run(10 * kMs);
    ASSERT_EQ(device_side.received[4].size(), 1u);
    EXPECT_EQ(device_side.received[4][0], std::vector<uint8_t>{9});
    EXPECT_EQ(count_of(log(), "Corrupted"), 0u);
}

// The peer keeps quiet after the second echo, so traffic may follow a
// synchronisation at once; a stray byte sent during the device's settling
// time is cleared before reception resumes.
TEST_F(IntercomLink, TrafficRightAfterASyncKeepsItsFrameBoundaries) {
    struct Case {
        const char* name;
        bool requested;
        bool stray_byte;
    };
    for(const Case& c : {Case{"start-up", false, false}, Case{"requested", true, false},
            Case{"stray byte while settling", false, true}}) {
        SCOPED_TRACE(c.name);
        boot();
        ASSERT_TRUE(peer->wait_sync(2 * kS));
        if(c.requested) {
            peer->request_sync();
            ASSERT_TRUE(peer->wait_sync(500 * kMs));
        }
        if(c.stray_byte) {
            run(50 * kMs);
            chip_uart::peer_send(chip_uart::Port::Usart0, "\x01", 1);
        }
        const uint8_t data[] = {5, 6};
        peer->send_frame(4, data);
        peer->send_frame(4, data);
        run(10 * kMs);
        EXPECT_EQ(device_side.received[4].size(), 2u);
        EXPECT_EQ(count_of(log(), "Corrupted"), 0u);
    }
}

TEST_F(IntercomLink, PeerThatStopsReadingIsDeclaredDead) {
    on_device = [](Intercom* intercom) {
        mivo_delay_ms(300);
        const uint8_t m[6] = {1};
        intercom_tx(intercom, IntercomChannelInput, m, sizeof(m), MivoWaitForever);
    };
    boot_synced();
    peer->set_reading(false);
    run(6500 * kMs);
    EXPECT_EQ(count_of(log(), "Other side has died"), 2u); // after 1 s, then 5 s later
}

TEST_F(IntercomLink, PeerRequestedSyncAndReArming) {
    boot_synced();
    peer->request_sync();
    ASSERT_TRUE(peer->wait_sync(500 * kMs));
    EXPECT_EQ(peer->sync_count(), 2u);
    run(150 * kMs);
    // Re-armed by the success: a second request is served too.
    peer->request_sync();
    ASSERT_TRUE(peer->wait_sync(500 * kMs));
    run(150 * kMs);
    const uint8_t data[] = {5, 6};
    peer->send_frame(4, data);
    run(10 * kMs);
    EXPECT_EQ(device_side.received[4].size(), 1u);
}

TEST_F(IntercomLink, FailedPeerRequestedSyncIsTerminal) {
    boot_synced();
    peer->set_sync_replies({.answer_first = false, .answer_second = true, .delay_ns = 0});
    peer->request_sync();
    run(6500 * kMs);
    EXPECT_EQ(count_of(log(), "Externally requested sync failed"), 2u);
}

TEST_F(IntercomLink, RequestDuringATransmissionWaitsForItsEnd) {
    on_device = [](Intercom* intercom) {
        mivo_delay_ms(300);
        const uint8_t m[6] = {0, 0, 1, 0, 3, 0};
        intercom_tx(intercom, IntercomChannelInput, m, sizeof(m), MivoWaitForever);
    };
    boot_synced();
    peer->set_reading(false); // the frame stalls on the wire
    run(200 * kMs);
    peer->request_sync();
    run(300 * kMs);
    peer->set_reading(true);
    auto event = peer->recv_input(50 * kMs);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->device, InputDevice::Switch);
    ASSERT_TRUE(peer->wait_sync(500 * kMs));
    run(6 * kS);
    EXPECT_EQ(count_of(log(), "IntercomSrv"), 0u) << log();
}

// A peer that answers a late leader, or bytes of a frame it took for
// leaders, puts them between its frames: they are no header.
TEST_F(IntercomLink, LeadersWhereAHeaderBelongsAreDropped) {
    boot_synced();
    const uint8_t data[] = {5, 6};
    for(const std::vector<uint8_t>& stray : {std::vector<uint8_t>{0x55}, std::vector<uint8_t>{0x55, 0x55, 0xAA},
            std::vector<uint8_t>(kFrameSize, 0x55), std::vector<uint8_t>(kFrameSize + 3, 0xAA)}) {
        peer->send_raw(stray);
        peer->send_frame(4, data);
    }
    run(20 * kMs);
    EXPECT_EQ(device_side.received[4].size(), 4u);
    EXPECT_EQ(count_of(log(), "Corrupted"), 0u) << log();
}

// Frames for the main processor back to back, their data full of leader
// bytes, while peers that come in the middle of them (as a fresh k37_peer
// does) ask for a synchronisation again and again: each succeeds, and the
// frames on both sides keep their boundaries.
TEST_F(IntercomLink, RequestsDuringABlastAlwaysSucceed) {
    on_device = [](Intercom* intercom) {
        static uint8_t frame[1014];
        for(size_t i = 0; i < sizeof(frame); ++i) frame[i] = (i / 3) % 2 ? 0x55 : 0xAA;
        for(;;) intercom_tx(intercom, IntercomChannelWifiData, frame, sizeof(frame), MivoWaitForever);
    };
    boot_synced();
    for(int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Peer fresh(*device, device.get());
        fresh.join_running();
        run(3 * kMs + round * 170000); // land anywhere in a frame
        fresh.request_sync();
        ASSERT_TRUE(fresh.wait_sync(500 * kMs)) << log();
        fresh.send_led({1, 0, 0, static_cast<uint8_t>(round)});
        auto frame = fresh.recv_channel(IntercomChannelWifiData, 100 * kMs);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data.size(), 1014u);
        EXPECT_EQ(fresh.bad_frames(), 0u);
    }
    run(10 * kMs);
    EXPECT_EQ(device_side.received[3].size(), 10u);
    EXPECT_EQ(count_of(log(), "IntercomSrv"), 0u) << log();
}

// The peer asks while its own frames are still on their way in: the
// exchange takes them off first instead of one byte a pass.
TEST_F(IntercomLink, RequestWhileThePeersFramesAreInFlight) {
    boot_synced();
    const std::vector<uint8_t> data(1019, 0);
    for(int i = 0; i < 3; ++i) peer->send_frame(4, data);
    peer->request_sync();
    ASSERT_TRUE(peer->wait_sync(1500 * kMs)) << log();
    run(150 * kMs);
    const uint8_t after[] = {9};
    peer->send_frame(4, after);
    run(10 * kMs);
    ASSERT_FALSE(device_side.received[4].empty());
    EXPECT_EQ(device_side.received[4].back(), std::vector<uint8_t>{9});
    EXPECT_EQ(count_of(log(), "IntercomSrv"), 0u) << log();
}

TEST_F(IntercomLink, StuckReceiverBoundsTheHandshake) {
    boot_synced();
    device_side.block_channel_3 = true;
    peer->send_led({1, 0, 0, 0});
    run(10 * kMs);
    peer->request_sync();
    run(2500 * kMs);
    EXPECT_EQ(count_of(log(), "Externally requested sync failed"), 1u);
}

} // namespace
