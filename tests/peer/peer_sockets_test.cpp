// The program's transport against stand-in device sockets.
#include "intercom_peer/sockets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace intercom_peer;

namespace {

// Binds a Unix stream listener at `path` with a backlog of one, standing in for one of the
// device's sockets. A `bind` or `listen` failure is only recorded as a test failure, and the
// descriptor is returned either way.
int listen_at(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most `sizeof(sun_path) - 1` bytes keeps the zero-initialised last byte as the
    // terminator, so an over-long path is cut rather than left unterminated.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

class PeerSockets : public ::testing::Test {
protected:
    std::string dir;
    // -1 marks a descriptor that was never opened, which `TearDown` skips.
    int link_listen = -1, pins_listen = -1, link = -1, pins = -1;
    DeviceSockets sockets;

    void SetUp() override {
        char tmpl[] = "/tmp/k37_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        link_listen = listen_at(dir + "/link.sock");
        pins_listen = listen_at(dir + "/pins.sock");
        std::string error;
        bool connected = false;
        // `connect` runs on a thread because it must see the device's serving line. This thread
        // writes that line only after accepting both connections, so calling `connect` here would
        // wait for a line that is never sent.
        std::thread connecting([&] { connected = sockets.connect(dir, &error); });
        link = accept(link_listen, nullptr, nullptr);
        pins = accept(pins_listen, nullptr, nullptr);
        // The device says whom its link serves.
        const std::string serving = "link " + std::to_string(getpid()) + "\n";
        // The serving line carries this process's pid, so `connect` takes the link as its own.
        // `LinkServedToAnotherProgramIsRefused` sends pid 1 instead.
        EXPECT_EQ(::write(pins, serving.data(), serving.size()), static_cast<ssize_t>(serving.size()));
        connecting.join();
        ASSERT_TRUE(connected) << error;
        ASSERT_GE(link, 0);
        ASSERT_GE(pins, 0);
    }
    // Closes each opened descriptor, then removes both socket files before the directory, because
    // `rmdir` only removes an empty directory and closing a socket leaves its file in place.
    void TearDown() override {
        for(int fd : {link, pins, link_listen, pins_listen}) {
            if(fd >= 0) close(fd);
        }
        unlink((dir + "/link.sock").c_str());
        unlink((dir + "/pins.sock").c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(PeerSockets, MissingDeviceIsReported) {
    DeviceSockets other;
    std::string error;
    // A directory with neither socket fails, and the error names `link.sock`.
    EXPECT_FALSE(other.connect(dir + "/nowhere", &error));
    EXPECT_NE(error.find("link.sock"), std::string::npos);
}

// A device that is still starting may serve its link before its pins: the
// failed attempt must not keep the one link connection a device serves.
TEST_F(PeerSockets, HalfMadeConnectionIsClosed) {
    char tmpl[] = "/tmp/k37_peer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string starting = tmpl;
    // Only `link.sock` listens here, like a device part-way through start-up, so `connect` gets
    // its link connection and then fails on `pins.sock`.
    const int listener = listen_at(starting + "/link.sock");
    DeviceSockets other;
    std::string error;
    EXPECT_FALSE(other.connect(starting, &error));
    EXPECT_NE(error.find("pins.sock"), std::string::npos);
    // The backlog kept the link connection queued after `connect` returned, so the accepted socket
    // is the one the failed attempt made.
    const int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    pollfd p{served, POLLIN, 0};
    // Readable within 10 s, with a 0-byte read, means the peer closed its end. A connection left
    // open would make `poll` time out and return 0.
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the link connection was left open";
    char byte = 0;
    EXPECT_EQ(::read(served, &byte, 1), 0);
    close(served);
    close(listener);
    unlink((starting + "/link.sock").c_str());
    rmdir(starting.c_str());
}

// A device that serves another program keeps our connection waiting: it is
// not taken for ours, and the program is named.
TEST_F(PeerSockets, LinkServedToAnotherProgramIsRefused) {
    DeviceSockets other;
    std::string error;
    // Starting at true means a thread that never assigns `connected` cannot pass as a refusal.
    bool connected = true;
    std::thread connecting([&] { connected = other.connect(dir, &error); });
    const int waiting_link = accept(link_listen, nullptr, nullptr);
    const int waiting_pins = accept(pins_listen, nullptr, nullptr);
    // The link line comes after an unrelated `led` line, so `connect` must read past other pins
    // traffic to find it. Pid 1 differs from this test's own pid.
    const std::string serving = "led 0 0 0\nlink 1\n";
    EXPECT_EQ(::write(waiting_pins, serving.data(), serving.size()), static_cast<ssize_t>(serving.size()));
    connecting.join();
    EXPECT_FALSE(connected);
    EXPECT_NE(error.find("held by another program (pid 1"), std::string::npos) << error;
    EXPECT_EQ(error.find("k37_peer reset"), std::string::npos) << error;
    close(waiting_link);
    close(waiting_pins);
}

TEST_F(PeerSockets, LinesAreSplitAcrossReadsAndCarriageReturnsDropped) {
    // 21 bytes: "request high\r\n" is 14 and "led 1 2" is 7. The second line is left incomplete on
    // purpose.
    ASSERT_EQ(::write(pins, "request high\r\nled 1 2", 21), 21);
    sockets.wait(50000000);
    // Only the complete line comes back, with its "\r" removed. "led 1 2" stays buffered until "
    // 3\n" arrives in a later read and completes it.
    EXPECT_EQ(sockets.read_lines(), std::vector<std::string>{"request high"});
    ASSERT_EQ(::write(pins, " 3\n", 3), 3);
    sockets.wait(50000000);
    EXPECT_EQ(sockets.read_lines(), std::vector<std::string>{"led 1 2 3"});
    sockets.write_line("request low");
    char buffer[32] = {};
    // 12 bytes: the 11 of "request low" plus the newline that `write_line` adds.
    ASSERT_EQ(::read(pins, buffer, sizeof(buffer)), 12);
    EXPECT_STREQ(buffer, "request low\n");
}

TEST_F(PeerSockets, PeerSyncsOverRawLinkBytes) {
    Peer peer(sockets, &sockets);
    const uint8_t leaders[] = {0x55};
    // The device sends a 0x55 leader, which the peer echoes back on the link. After that, a 0xAA
    // from the device lets `wait_sync` report sync.
    ASSERT_EQ(::write(link, leaders, 1), 1);
    peer.run_until([&] { return peer.leaders_seen(0x55) == 1; }, 500000000);
    uint8_t echo = 0;
    ASSERT_EQ(::read(link, &echo, 1), 1);
    EXPECT_EQ(echo, 0x55);
    const uint8_t second[] = {0xAA};
    ASSERT_EQ(::write(link, second, 1), 1);
    EXPECT_TRUE(peer.wait_sync(500000000));
    // Stopped reading: bytes stay in the socket.
    sockets.set_reading(false);
    // With reading off, `read` returns 0 although three bytes are waiting. Turning it back on
    // yields all three, so the bytes were left in the socket rather than discarded.
    const uint8_t more[] = {1, 2, 3};
    ASSERT_EQ(::write(link, more, 3), 3);
    uint8_t got[8];
    EXPECT_EQ(sockets.read(got), 0u);
    sockets.set_reading(true);
    sockets.wait(50000000);
    EXPECT_EQ(sockets.read(got), 3u);
}

} // namespace
