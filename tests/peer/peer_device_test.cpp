// The main processor's peer against a freshly started device process, through
// its sockets, on wall-clock time: link synchronisation, input events and LED
// commands end to end, a peer-requested sync, start-up retries and the
// terminal state after a corrupted frame.
#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000ull;

// A device process with a run directory of its own; its log is read from stdout.
class DeviceProcess {
public:
    explicit DeviceProcess(const std::string& name) {
        base_ = std::filesystem::temp_directory_path() /
                ("k37_peer_device_" + name + "_" + std::to_string(getpid()));
        std::filesystem::remove_all(base_);
        run_dir_ = (base_ / "run").string();
        int fds[2];
        if(pipe(fds) != 0) return;
        pid_ = fork();
        if(pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(K37_DEVICE_PATH, K37_DEVICE_PATH, "--run-dir", run_dir_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }

    ~DeviceProcess() {
        if(pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if(out_ >= 0) close(out_);
        std::filesystem::remove_all(base_);
    }

    const std::string& run_dir() const { return run_dir_; }

    // Connects once the device has created its sockets.
    bool connect(DeviceSockets& sockets) {
        std::string error;
        for(int i = 0; i < 200; i++) {
            if(sockets.connect(run_dir_, &error)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // Log text until `count` occurrences of `text` or the time runs out;
    // `idle` runs between reads (a connected peer must keep reading).
    bool wait_log(const std::string& text, int count, std::chrono::milliseconds limit,
        const std::function<void()>& idle = [] {}) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while(occurrences(text) < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if(left.count() <= 0) return false;
            idle();
            pollfd p{out_, POLLIN, 0};
            if(poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 10))) <= 0) continue;
            char buf[1024];
            const ssize_t n = read(out_, buf, sizeof(buf));
            if(n <= 0) return false;
            log_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    const std::string& log() const { return log_; }

private:
    int occurrences(const std::string& text) const {
        int n = 0;
        for(size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) n++;
        return n;
    }

    std::filesystem::path base_;
    std::string run_dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string log_;
};

TEST(PeerDevice, SynchronisesAndCarriesInputAndLed) {
    DeviceProcess device("io");
    DeviceSockets sockets;
    ASSERT_TRUE(device.connect(sockets));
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
    ASSERT_TRUE(device.connect(sockets));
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
    ASSERT_TRUE(device.connect(sockets));
    Peer peer(sockets, &sockets);
    ASSERT_TRUE(peer.wait_sync(5000 * kMs));
    ASSERT_TRUE(peer.recv_input(2000 * kMs).has_value());
    peer.set_reading(false);
    sockets.write_line("button Back down");
    ASSERT_TRUE(device.wait_log("Other side has died", 1, std::chrono::seconds(5), [&] { peer.pump(); }))
        << device.log();
}

} // namespace
