// The main processor's peer against a freshly started device process, through
// its sockets, on wall-clock time: link synchronisation, input events and LED
// commands end to end, a peer-requested sync, start-up retries and the
// terminal state after a corrupted frame.
#include "device_process.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000ull;

using fw_test::DeviceProcess;

// Connects once the device has created its sockets.
bool connect(const DeviceProcess& device, DeviceSockets& sockets) {
    std::string error;
    for(int i = 0; i < 200; i++) {
        if(sockets.connect(device.run_dir(), &error)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(PeerDevice, SynchronisesAndCarriesInputAndLed) {
    DeviceProcess device("io");
    DeviceSockets sockets;
    ASSERT_TRUE(connect(device, sockets));
    Peer peer(sockets, &sockets);
    ASSERT_TRUE(peer.wait_sync(5000 * kMs)) << "the device's start-up sync did not complete";

    // The input service reports the held keys, then that it is done.
    const auto done = peer.recv_input(2000 * kMs);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->type, InputPacketType::AbsSendDone);

    sockets.write_line("button Ok down");
    const auto press = peer.recv_input(2000 * kMs);
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->type, InputPacketType::Input);
    EXPECT_EQ(press->device, InputDevice::Button);
    EXPECT_EQ(press->code, static_cast<uint8_t>(InputButton::Ok));
    EXPECT_EQ(press->action, InputAction::Press);

    sockets.write_line("button Ok up");
    const auto release = peer.recv_input(2000 * kMs);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->action, InputAction::Release);

    // A static red LED shows on the pins as a duty on the red channel only.
    LedCommand red;
    red.preset = static_cast<uint8_t>(LedPreset::StaticColor);
    red.r = 255;
    peer.send_led(red);
    ASSERT_TRUE(peer.run_until([&] {
        const auto led = peer.last_led();
        return led && (*led)[0] > 0 && (*led)[1] == 0 && (*led)[2] == 0;
    }, 3000 * kMs)) << "no red on the LED pins";

    // The peer asks for a synchronisation with a falling edge on the line.
    const uint32_t syncs = peer.sync_count();
    peer.request_sync();
    ASSERT_TRUE(peer.wait_sync(3000 * kMs));
    EXPECT_GT(peer.sync_count(), syncs);
}

TEST(PeerDevice, RetriesEvery500MsWhileThePeerIsSilent) {
    DeviceProcess device("silent");
    ASSERT_TRUE(device.wait_log("Initial sync failed, retrying in 500 ms", 2, std::chrono::seconds(10)))
        << device.log();
}

TEST(PeerDevice, CorruptedFrameEndsInTheRepeatedErrorState) {
    DeviceProcess device("corrupt");
    DeviceSockets sockets;
    ASSERT_TRUE(connect(device, sockets));
    Peer peer(sockets, &sockets);
    ASSERT_TRUE(peer.wait_sync(5000 * kMs));
    ASSERT_TRUE(peer.recv_input(2000 * kMs).has_value()); // the link runs
    const uint8_t data[4] = {1, 0, 0, 255};
    peer.send_frame(3, data, FrameFault::BadCheck);
    // The text is published and logged every 5000 ms from then on.
    ASSERT_TRUE(device.wait_log("Corrupted frame received", 2, std::chrono::seconds(12), [&] { peer.pump(); }))
        << device.log();
}

TEST(PeerDevice, PeerThatStopsReadingEndsInTheTransmitTimeOut) {
    DeviceProcess device("deaf");
    DeviceSockets sockets;
    ASSERT_TRUE(connect(device, sockets));
    Peer peer(sockets, &sockets);
    ASSERT_TRUE(peer.wait_sync(5000 * kMs));
    ASSERT_TRUE(peer.recv_input(2000 * kMs).has_value());
    peer.set_reading(false);
    sockets.write_line("button Back down");
    ASSERT_TRUE(device.wait_log("Other side has died", 1, std::chrono::seconds(5), [&] { peer.pump(); }))
        << device.log();
}

} // namespace
