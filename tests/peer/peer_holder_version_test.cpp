// The greeting between the link's holder and a program it serves carries
// the protocol's version: a k37_peer rebuilt while an older holder runs, and
// an older k37_peer coming to a newer holder, refuse each other in one line
// instead of speaking unchecked. Each side here is the real one; the other
// writes the bytes an older build writes: {type, channel, size u16 LE}, text.
#include "intercom_peer/link_holder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using namespace intercom_peer;

namespace {

constexpr char kHello = 1, kWelcome = 64, kFailed = 66;

int listen_at(const std::string& path, int flags = 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

int connect_to(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
}

std::string message(char type, char channel, const std::string& text = "") {
    return std::string{type, channel, static_cast<char>(text.size() & 0xFF), static_cast<char>(text.size() >> 8)} +
           text;
}

// Reads whole messages from `fd` until `count` came or the time is up.
std::vector<std::string> read_messages(int fd, size_t count, std::chrono::seconds limit) {
    std::vector<std::string> messages;
    std::string in;
    const auto end = std::chrono::steady_clock::now() + limit;
    while(messages.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if(poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n <= 0) break;
        in.append(buffer, static_cast<size_t>(n));
        while(in.size() >= 4) {
            const size_t size = static_cast<uint8_t>(in[2]) | static_cast<size_t>(static_cast<uint8_t>(in[3])) << 8;
            if(in.size() < 4 + size) break;
            messages.push_back(in.substr(0, 4 + size));
            in.erase(0, 4 + size);
        }
    }
    return messages;
}

class HolderVersion : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/k37_version_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
};

// A holder of the build before: it welcomes any program, its greeting
// without a version.
TEST_F(HolderVersion, AProgramRefusesAHolderOfAnotherBuild) {
    const std::string path = dir + "/peer.sock";
    const int listen_fd = listen_at(path);
    std::string hello;
    std::thread older([&] {
        const int fd = accept(listen_fd, nullptr, nullptr);
        const auto got = read_messages(fd, 1, std::chrono::seconds(30));
        if(!got.empty()) hello = got[0];
        const std::string welcome = message(kWelcome, 0);
        EXPECT_EQ(write(fd, welcome.data(), welcome.size()), static_cast<ssize_t>(welcome.size()));
        // Holds on, as a holder serving others does.
        read_messages(fd, 1, std::chrono::seconds(30));
        close(fd);
    });
    {
        HolderClient client;
        std::string error;
        EXPECT_FALSE(client.attach(dir, "k37_peer sync", &error));
        EXPECT_EQ(error, path + " is served by a holder of another build of k37_peer (holder protocol 0, the "
                                "program's 1): use one build on a run directory, or let that holder end with the "
                                "calls it serves");
    }
    older.join();
    close(listen_fd);
    ASSERT_GE(hello.size(), 4u);
    EXPECT_EQ(hello[0], kHello);
    EXPECT_EQ(hello[1], 1) << "the version in the program's greeting";
}

// A program of the build before says hello without a version; it is
// welcomed as before and then told, as its own build shows a failure, why
// the link is not for it, and nothing it asks is done.
TEST_F(HolderVersion, AHolderRefusesAProgramOfAnotherBuild) {
    const std::string path = dir + "/peer.sock";
    // As the holder is handed its socket.
    const int listen_fd = listen_at(path, SOCK_NONBLOCK);
    std::thread holder([&] { serve_link(dir, listen_fd); });
    const int fd = connect_to(path);
    const std::string hello = message(kHello, 0, "k37_peer sync");
    EXPECT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    const auto got = read_messages(fd, 2, std::chrono::seconds(30));
    close(fd);
    holder.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], message(kWelcome, 1));
    EXPECT_EQ(got[1], message(kFailed, 0,
                          path + " is served by a holder of another build of k37_peer (holder protocol 1, the "
                                 "program's 0): use one build on a run directory, or let that holder end with the "
                                 "calls it serves"));
}

} // namespace
