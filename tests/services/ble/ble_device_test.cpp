// The BLE peripheral of a started device process, driven as its peers do:
// the main processor through `k37_peer ble`, the central through
// `k37_central`. Each step waits on what it observes.
#include "device_process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace {

using fw_test::DeviceProcess;
using namespace std::chrono_literals;

struct Result {
    int status = -1;
    std::string out;
};

// Runs one tool against the device while its log keeps being read.
Result run_tool(DeviceProcess& device, const std::string& tool, const std::string& args) {
    const std::string command = std::string(tool) + " --run-dir " + device.run_dir() + " " + args + " 2>&1";
    Result result;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        FILE* pipe = popen(command.c_str(), "r");
        if(!pipe) {
            done = true;
            return;
        }
        char buf[512];
        while(std::fgets(buf, sizeof buf, pipe)) result.out += buf;
        const int rc = pclose(pipe);
        result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        done = true;
    });
    while(!done) device.wait_log("\x01", 1, 50ms);
    runner.join();
    return result;
}

Result peer(DeviceProcess& device, const std::string& args) {
    return run_tool(device, K37_PEER_PATH, args);
}

Result central(DeviceProcess& device, const std::string& args) {
    return run_tool(device, K37_CENTRAL_PATH, args);
}

// One command written to central.sock itself; its answer up to the last line.
std::string raw_central(DeviceProcess& device, const std::string& line) {
    const std::string path = device.run_dir() + "/central.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if(path.size() >= sizeof(addr.sun_path)) return "path too long";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if(fd >= 0) close(fd);
        return "cannot connect";
    }
    const std::string request = line + "\n";
    std::string answer;
    if(write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        timeval limit{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[256];
        // Until a last line of "ok" or "error ...".
        const auto ended = [&] {
            const bool ok = answer == "ok\n" || (answer.size() > 3 && answer.compare(answer.size() - 4, 4, "\nok\n") == 0);
            return ok || (answer.find("error") != std::string::npos && answer.back() == '\n');
        };
        while(answer.empty() || !ended()) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if(n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

// Repeats `step` until it succeeds or the time is up.
template <typename Step>
bool eventually(DeviceProcess& device, std::chrono::seconds limit, Step step) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(std::chrono::steady_clock::now() < end) {
        if(step()) return true;
        device.wait_log("\x01", 1, 100ms);
    }
    return false;
}

// Once the device serves its link and its central.
bool sockets_ready(DeviceProcess& device) {
    return eventually(device, 20s, [&] {
        return std::filesystem::exists(device.run_dir() + "/central.sock") &&
               std::filesystem::exists(device.run_dir() + "/link.sock");
    });
}

// The value handle of the characteristic `uuid` in `discover`'s answer
// ("char DECL VALUE CCCD PROPS UUID" lines); 0 when it has none.
unsigned value_handle(const std::string& discovered, const std::string& uuid) {
    std::istringstream lines(discovered);
    for(std::string line; std::getline(lines, line);) {
        unsigned decl = 0, value = 0, cccd = 0;
        char found[64] = {};
        if(std::sscanf(line.c_str(), "char %u %u %u %*s %63s", &decl, &value, &cccd, found) == 4 && uuid == found)
            return value;
    }
    return 0;
}

TEST(BleDevice, PeerAndCentralMeetThroughTheDevice) {
    DeviceProcess device("ble");
    ASSERT_TRUE(sockets_ready(device)) << device.log();

    Result r = peer(device, "sync");
    ASSERT_EQ(r.status, 0) << r.out << device.log();
    r = peer(device, "ble status");
    ASSERT_EQ(r.status, 0) << r.out << device.log();
    EXPECT_NE(r.out.find("state 0"), std::string::npos) << r.out;

    r = peer(device, "ble init battery 0=64 1=010203");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("response init battery"), std::string::npos) << r.out;
    r = peer(device, "ble enable");
    ASSERT_EQ(r.status, 0) << r.out;

    ASSERT_TRUE(eventually(device, 20s, [&] { return central(device, "scan").status == 0; })) << device.log();
    r = central(device, "scan");
    EXPECT_NE(r.out.find("0201060319800809094f7276656c616e0003ffffff0302"), std::string::npos) << r.out;

    ASSERT_EQ(central(device, "connect").status, 0);
    r = central(device, "discover");
    ASSERT_EQ(r.status, 0) << r.out;
    const unsigned level = value_handle(r.out, "2a19");
    ASSERT_NE(level, 0u) << r.out;
    EXPECT_EQ(central(device, "read " + std::to_string(level)).out, "value 64\n");
    // The socket itself reads handles in decimal or 0x hex, never in octal.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", level);
    for(const std::string& handle : {"0" + std::to_string(level), std::string(hex)}) {
        EXPECT_EQ(raw_central(device, "read " + handle), "value 64\nok\n") << handle;
    }
    ASSERT_EQ(central(device, "subscribe " + std::to_string(level)).status, 0);
    ASSERT_TRUE(device.wait_log("Buffer configuration done", 1, 20s)) << device.log();

    ASSERT_EQ(peer(device, "ble notify battery 0 55").status, 0);
    const std::string expected = "notify " + std::to_string(level) + " 55";
    std::string seen;
    ASSERT_TRUE(eventually(device, 20s, [&] {
        seen += central(device, "notifications").out;
        return seen.find(expected) != std::string::npos;
    })) << seen << device.log();
}

// After a reset the main processor may define a service before it asks for
// the status: the service is registered once the radio is set up, and a
// central finds it.
TEST(BleDevice, ServiceDefinedBeforeTheFirstStatusIsDiscovered) {
    DeviceProcess device("ble_order");
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    Result r = peer(device, "reset");
    ASSERT_EQ(r.status, 0) << r.out << device.log();

    r = peer(device, "ble init uart 0=68656c6c6f 1=776f726c64");
    ASSERT_EQ(r.status, 0) << r.out << device.log();
    EXPECT_NE(r.out.find("response init uart"), std::string::npos) << r.out;
    ASSERT_EQ(peer(device, "ble status").status, 0);
    ASSERT_EQ(peer(device, "ble enable").status, 0);

    ASSERT_TRUE(eventually(device, 20s, [&] { return central(device, "scan").status == 0; })) << device.log();
    ASSERT_EQ(central(device, "connect").status, 0);
    r = central(device, "discover");
    ASSERT_EQ(r.status, 0) << r.out;
    const unsigned rx = value_handle(r.out, "6e400002-b5a3-f393-e0a9-e50e24dcca9e");
    ASSERT_NE(rx, 0u) << r.out << device.log();
    EXPECT_EQ(central(device, "read " + std::to_string(rx)).out, "value 68656c6c6f\n");
}

} // namespace
