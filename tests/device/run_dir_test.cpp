// One device per run directory, from outside: a second device (or `make
// run`'s script) on a directory in use is refused and changes nothing, the
// first goes on serving, and the lock goes with the first whatever ends it.
// The files the device keeps there, with the modes of its secrets, and the
// pins socket tried the way PINS.md says.
#include "device_process.h"
#include "doc_steps.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw_test::CommandOutcome;
using fw_test::DeviceProcess;

// What the run directory holds: each entry's kind, inode, size and change time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for(const fs::directory_entry& e : fs::directory_iterator(dir)) {
        struct stat st {};
        if(lstat(e.path().c_str(), &st) != 0) continue;
        entries[e.path().filename().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                                                 std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) +
                                                 "." + std::to_string(st.st_ctim.tv_nsec);
    }
    return entries;
}

// The device booted and serving its sockets.
::testing::AssertionResult serving(DeviceProcess& device, int start = 1) {
    if(!device.wait_log("startup hooks", start, 60s)) return ::testing::AssertionFailure() << device.log();
    const bool sockets = fw_test::wait_until(
        [&] { return fs::is_socket(device.run_dir() + "/link.sock") && fs::is_socket(device.run_dir() + "/pins.sock"); },
        60s);
    if(!sockets) return ::testing::AssertionFailure() << "no sockets\n" << device.log();
    return ::testing::AssertionSuccess();
}

// A shell line through the device's link and pins, as the main processor runs it.
CommandOutcome uptime(const DeviceProcess& device) {
    return fw_test::run_command({K37_PEER_PATH, "--run-dir", device.run_dir(), "cmd", "uptime"}, "", 120s);
}

std::string in_use(const DeviceProcess& device) {
    return "run directory " + device.run_dir() + " is in use by pid " + std::to_string(device.pid());
}

TEST(RunDirectory, ASecondDeviceIsRefusedAndTheLockGoesWithTheFirst) {
    DeviceProcess first("run_dir_second_device");
    ASSERT_TRUE(serving(first));
    const auto before = snapshot(first.run_dir());

    const CommandOutcome second = fw_test::run_command({K37_DEVICE_PATH, "--run-dir", first.run_dir()}, "", 30s);
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_EQ(second.out, "k37_device: " + in_use(first) + "\n");
    EXPECT_EQ(snapshot(first.run_dir()), before);
    const CommandOutcome answered = uptime(first);
    EXPECT_EQ(answered.status, 0) << answered.out << first.log();
    EXPECT_NE(answered.out.find("Uptime"), std::string::npos) << answered.out;

    // kill -9: the kernel lets go of the lock, the next device takes the
    // directory and its sockets.
    first.restart();
    ASSERT_TRUE(serving(first, 2));
    EXPECT_EQ(doc_steps::text(first.run_dir() + "/device.lock"), std::to_string(first.pid()) + "\n");
    const CommandOutcome again = uptime(first);
    EXPECT_EQ(again.status, 0) << again.out << first.log();
}

// A Unix socket bound at `path`, listening; -1 when it cannot be.
int listening_at(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd >= 0 && (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool connects(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if(fd >= 0) close(fd);
    return ok;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The sockets an ended device and its link's holder left are removed when
// the next device takes the directory; any other socket there, served or
// not, is another program's and stays as it is.
TEST(RunDirectory, ADeviceRemovesOnlyItsOwnSocketsLeftFromBefore) {
    const fs::path base = fs::temp_directory_path() / ("k37_run_dir_sockets_" + std::to_string(getpid()));
    fw_test::remove_tree(base);
    const std::string dir = (base / "run").string();
    fs::create_directories(dir);
    std::map<std::string, ino_t> left;
    for(const char* name : {"link.sock", "pins.sock", "central.sock", "peer.sock", "notes.sock"}) {
        const int fd = listening_at(dir + "/" + name);
        ASSERT_GE(fd, 0) << name;
        close(fd);
        left[name] = inode_of(dir + "/" + name);
    }
    const int served = listening_at(dir + "/other.sock");
    ASSERT_GE(served, 0);
    const ino_t other = inode_of(dir + "/other.sock");
    {
        fw_test::ChildProcess device({K37_DEVICE_PATH, "--run-dir", dir});
        std::string log;
        const bool booted = fw_test::wait_until(
            [&] {
                while(device.read_output(log, 0) > 0) {
                }
                return log.find("startup hooks") != std::string::npos && inode_of(dir + "/link.sock") != 0 &&
                       inode_of(dir + "/link.sock") != left["link.sock"] && inode_of(dir + "/pins.sock") != 0;
            },
            60s);
        ASSERT_TRUE(booted) << log;
        EXPECT_EQ(inode_of(dir + "/peer.sock"), 0u) << "a dead holder's socket is left";
        EXPECT_NE(inode_of(dir + "/pins.sock"), left["pins.sock"]);
        EXPECT_EQ(inode_of(dir + "/notes.sock"), left["notes.sock"]) << "another program's socket was removed";
        EXPECT_EQ(inode_of(dir + "/other.sock"), other) << "another program's socket was removed";
        EXPECT_TRUE(connects(dir + "/other.sock"));
    }
    close(served);
    fw_test::remove_tree(base);
}

// `make run` on a directory a device runs on: refused, and neither the
// device's sockets nor its files are touched.
TEST(RunDirectory, MakeRunsScriptRefusesADirectoryInUse) {
    DeviceProcess first("run_dir_make_run");
    ASSERT_TRUE(serving(first));
    const auto before = snapshot(first.run_dir());

    const CommandOutcome run = fw_test::run_command({"env", "RUN_DIR=" + first.run_dir(), "WIFI_WIRED=none", "bash",
                                                        K37_SOURCE_DIR "/scripts/run.sh", K37_BUILD_DIR},
        "", 120s);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(in_use(first)), std::string::npos) << run.out;
    EXPECT_EQ(snapshot(first.run_dir()), before);
    const CommandOutcome answered = uptime(first);
    EXPECT_EQ(answered.status, 0) << answered.out << first.log();
}

// What holds a secret is the owner's alone, whatever the umask leaves.
TEST(RunDirectory, TheDevicesSecretsAreItsOwnersAlone) {
    const mode_t umask_before = umask(022);
    DeviceProcess device("run_dir_modes");
    umask(umask_before);
    ASSERT_TRUE(serving(device));
    // The common flash holds the key store, the world its passphrases.
    for(const char* name : {"nvm3.bin", "nwp_common_flash.bin", "nwp_wifi_world.txt", "device.lock"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(lstat((device.run_dir() + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Each file the device keeps is in its README's table of run files,
    // with the mode its row gives it.
    EXPECT_EQ(doc_steps::unlisted_run_files(device.run_dir()), std::vector<std::string>{});
    EXPECT_EQ(doc_steps::run_files_unlike_their_rows(device.run_dir(), 022), std::vector<std::string>{});
}

// PINS.md's way to try the socket, with what the set-up installs.
TEST(RunDirectory, PinsSocketTriedAsPinsMdSays) {
    const std::string steps = doc_steps::block(K37_SOURCE_DIR "/platform/chip_gpio/PINS.md", "try-pins");
    ASSERT_NE(steps, "") << "PINS.md gives no steps";
    DeviceProcess device("run_dir_pins");
    ASSERT_TRUE(serving(device));
    // Its paths are those of `make run`: run/ in the current directory.
    const std::string base = fs::path(device.run_dir()).parent_path().string();
    fw_test::BackgroundProcess client({"bash", "-c", "cd '" + base + "' && " + steps});
    // The device's state first, then the answer to a line it cannot read.
    EXPECT_TRUE(client.wait_output("request ", 60s)) << client.output();
    EXPECT_NE(client.output().find("led "), std::string::npos) << client.output();
    ASSERT_TRUE(client.write_input("button Nope down\n"));
    EXPECT_TRUE(client.wait_output("error ", 60s)) << client.output();
    client.close_input();
    EXPECT_EQ(client.wait_exit(60s), 0) << client.output();
}

} // namespace
