// A device in a network namespace of its own, its Wi-Fi station joined to
// the access point of its radio world by the main processor's peer, its
// wired side the TAP tap0 on the host's stack; then a Matter controller from
// npm run in the same namespace against the station's link-local address.
#pragma once

#include "child_process.h"
#include "device_process.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace matter_e2e {

using namespace std::chrono_literals;
using fw_test::CommandOutcome;
using fw_test::DeviceProcess;

constexpr const char* kTap = "tap0";

// Why the namespace test with its controller cannot run here; "" when it can.
inline std::string why_not_runnable() {
    const std::string reason = fw_test::namespace_unavailable_reason();
    return reason.empty() ? fw_test::controller_unavailable_reason(K37_NODE_CHECK) : reason;
}

// The first access point of the radio world: {ssid, security, passphrase}.
struct AccessPoint {
    std::string ssid, security, passphrase;
};
inline AccessPoint first_access_point(const std::string& run_dir) {
    std::ifstream in(run_dir + "/nwp_wifi_world.txt");
    std::string line;
    const std::regex row(R"re(ssid="([^"]*)" security=(\d+).*passphrase="([^"]*)")re");
    while(std::getline(in, line)) {
        std::smatch m;
        if(std::regex_search(line, m, row)) return {m[1], m[2], m[3]};
    }
    return {};
}

// The text after `key` on its log line.
inline std::string logged_value(const std::string& log, const std::string& key) {
    const size_t at = log.find(key);
    if(at == std::string::npos) return "";
    const size_t from = at + key.size();
    return log.substr(from, log.find_first_of("\r\n", from) - from);
}

// Which start of the device process to wait for (its log goes on across
// restarts) and whether that start opens a commissioning window.
struct Start {
    int number = 1;
    bool window = true;
};

// The number after `key` in `out`, or -1.
inline double logged_figure(const std::string& out, const std::string& key) {
    const std::string v = logged_value(out, key);
    return v.empty() ? -1.0 : std::atof(v.c_str());
}

// The device's core heap: its size, and its free bytes now (-1 when the
// shell did not tell).
constexpr double kCoreHeapBytes = 142240.0;
inline double core_heap_free(const DeviceProcess& device) {
    const CommandOutcome free = fw_test::run_command({K37_PEER_PATH, "--run-dir", device.run_dir(), "cmd", "free"});
    const double bytes = logged_figure(free.out, "Free heap size: ");
    if(bytes < 0) std::fprintf(stderr, "free: %s\n", free.out.c_str());
    return bytes;
}

// The device started and its namespace ready: tap0 up, DAD off. Returns ""
// or what went wrong.
inline std::string prepare_namespace(DeviceProcess& device, Start start = {}) {
    if(!device.started()) return "device did not start";
    if(!device.wait_log("startup hooks", start.number, 60s)) return "no start-up: " + device.log();
    if(!fw_test::wait_until(
           [&] { return fw_test::run_command(device.in_namespace({"ip", "link", "show", kTap})).status == 0; }, 60s))
        return "no tap0";
    // Addresses usable at once: no duplicate detection on this segment.
    const std::string dad_off = std::string("for c in all default ") + kTap +
                                "; do echo 0 > /proc/sys/net/ipv6/conf/$c/accept_dad; done";
    for(const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
            {"ip", "link", "set", "lo", "up"}, {"sh", "-c", dad_off}, {"ip", "link", "set", kTap, "up"}}) {
        const CommandOutcome r = fw_test::run_command(device.in_namespace(c));
        if(r.status != 0) return c.back() + ": " + r.out;
    }
    return "";
}

// The station initialised and its radio world scanned (the radio writes it
// out at the first scan): the access point to join, or "" in `failure`.
inline AccessPoint station_ready(const DeviceProcess& device, std::string* failure) {
    const std::string peer = K37_PEER_PATH;
    const CommandOutcome init = fw_test::run_command({peer, "--run-dir", device.run_dir(), "wifi", "init"});
    if(init.status != 0) {
        *failure = "wifi init: " + init.out + device.log();
        return {};
    }
    const CommandOutcome scan = fw_test::run_command({peer, "--run-dir", device.run_dir(), "wifi", "scan"});
    if(scan.status != 0) {
        *failure = "wifi scan: " + scan.out + device.log();
        return {};
    }
    const AccessPoint ap = first_access_point(device.run_dir());
    *failure = ap.ssid.empty() ? "no access point in the radio world" : "";
    return ap;
}

// The station joined: its link-local address and its commissioning window
// (or, for a start without one, its server) logged.
inline std::string wait_serving(DeviceProcess& device, std::string* link_local, Start start = {}) {
    if(!device.wait_log("IPv6 link-local addr: ", start.number, 60s)) return "no link-local address: " + device.log();
    if(start.window) {
        if(!device.wait_log("Commissioning window open", 1, 60s)) return "no commissioning window: " + device.log();
    } else if(!device.wait_log("Server listening on UDP port", start.number, 60s)) {
        return "no server: " + device.log();
    }
    *link_local = logged_value(device.log(), "IPv6 link-local addr: ");
    return "";
}

// The device joined and serving: its namespace up with DAD off, the station
// connected, its link-local address and its commissioning window (or, for a
// start without one, its server) logged. Returns "" or what went wrong.
inline std::string bring_up(DeviceProcess& device, std::string* link_local, Start start = {}) {
    std::string failure = prepare_namespace(device, start);
    if(!failure.empty()) return failure;
    const AccessPoint ap = station_ready(device, &failure);
    if(!failure.empty()) return failure;
    const CommandOutcome connect = fw_test::run_command(
        {K37_PEER_PATH, "--run-dir", device.run_dir(), "wifi", "connect", ap.ssid, ap.security}, ap.passphrase + "\n");
    if(connect.status != 0) return "wifi connect: " + connect.out + device.log();
    return wait_serving(device, link_local, start);
}

// A scratch directory for the controller's storage, removed at the end.
struct TempDir {
    std::filesystem::path path;
    // `name` must differ from the device's: both live in the temporary directory.
    explicit TempDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / ("k37_" + name + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Waits until `child` printed `text` (what it printed is kept in `out`).
inline bool wait_output(fw_test::ChildProcess& child, std::string& out, const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while(out.find(text) == std::string::npos) {
        if(std::chrono::steady_clock::now() > deadline) return false;
        if(child.read_output(out, 200) < 0) return out.find(text) != std::string::npos;
    }
    return true;
}

// The controller scripts: PASE only, or commissioning into a fabric.
constexpr const char* kPaseScript = "pase_onoff.mjs";
constexpr const char* kCommissionScript = "commission.mjs";

constexpr const char* kTimeScript = "time_source.mjs";

// The host's link-local address on tap0, in the device's namespace.
inline std::string host_link_local(const DeviceProcess& device) {
    const CommandOutcome r = fw_test::run_command(device.in_namespace({"ip", "-6", "-o", "addr", "show", "dev", kTap, "scope", "link"}));
    std::smatch m;
    const std::regex address(R"(inet6 (fe80::[0-9a-f:]+)/)");
    return std::regex_search(r.out, m, address) ? std::string(m[1]) : "";
}

// The node's clock runs on simulated time, which a loaded host slows: near
// the controller's, far from the 2000-01-01 it starts at.
constexpr double kNearMs = 60000.0;

// The controller's "Offset ms: " line as a distance; none reads as far off.
inline double offset_ms(const std::string& out) {
    const std::string v = logged_value(out, "Offset ms: ");
    return v.empty() ? 1e12 : std::fabs(std::atof(v.c_str()));
}

// A controller script against the device's station (its link-local
// address on tap0), with the device's setup file.
inline std::vector<std::string> controller_argv(const DeviceProcess& device, const std::string& address,
    const std::string& storage, const std::vector<std::string>& args, const char* script = kPaseScript) {
    std::vector<std::string> argv = {"node", std::string(K37_CONTROLLER_DIR) + "/" + script, "--address",
        address + "%" + kTap, "--setup-file", device.run_dir() + "/matter_setup.txt", "--storage", storage,
        "--interface", kTap};
    argv.insert(argv.end(), args.begin(), args.end());
    return device.in_namespace(argv);
}

inline CommandOutcome run_controller(const DeviceProcess& device, const std::string& address,
    const std::string& storage, const std::vector<std::string>& args, std::chrono::seconds limit = 120s,
    const char* script = kPaseScript) {
    return fw_test::run_command(controller_argv(device, address, storage, args, script), "", limit);
}

// A controller script against a node commissioned before, from the
// controller's storage (it finds the node by CASE).
inline CommandOutcome run_script(const DeviceProcess& device, const char* script, const std::string& storage,
    const std::vector<std::string>& args, std::chrono::seconds limit = 150s) {
    std::vector<std::string> argv = {
        "node", std::string(K37_CONTROLLER_DIR) + "/" + script, "--storage", storage, "--interface", kTap};
    argv.insert(argv.end(), args.begin(), args.end());
    return fw_test::run_command(device.in_namespace(argv), "", limit);
}

} // namespace matter_e2e
