// What the simulation costs the host around the device program: its share
// of a host core while idle (fresh, and once commissioned) beside a
// reference on/off node from the controller's packages, and the simulated
// core's speed against wall time while a controller commissions it and
// under a flood of Wi-Fi GetInfo requests (one Debug line each), read from
// the tick counts its log lines carry as they arrive.
#include "matter_e2e_support.h"

#include "intercom_peer/link_holder.h"
#include "intercom_peer/wifi.h"
#include "intercom_peer/wire.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace matter_e2e;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleWindow = 10s;
constexpr auto kFloodWindow = 6s;
constexpr uint64_t kAnswerNs = 10000000000ull;

// CPU time of every thread of `pid` so far, in ns (-1 when it is gone).
double cpu_ns(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if(!d) return -1;
    double sum = 0;
    while(const dirent* e = readdir(d)) {
        if(e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double on_cpu = 0;
        if(in >> on_cpu) sum += on_cpu;
    }
    closedir(d);
    return sum;
}

// Share of one host core `pid` takes over `window`, in %; `idle` runs
// meanwhile (reading a child's output); -1 when it could not be read.
double core_share(pid_t pid, std::chrono::seconds window, const std::function<void()>& idle = [] {}) {
    const double c0 = cpu_ns(pid);
    const auto t0 = Clock::now();
    while(Clock::now() - t0 < window) {
        idle();
        std::this_thread::sleep_for(100ms);
    }
    const double c1 = cpu_ns(pid);
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    return c0 < 0 || c1 < 0 ? -1 : 100.0 * (c1 - c0) / wall;
}

// The tick counts of the device's log lines against when they arrived.
class LogClock {
public:
    explicit LogClock(const DeviceProcess& device) : device_(device), seen_(device.log().size()) {}

    // Takes what arrived since the last call.
    void poll() {
        const std::string& log = device_.log();
        const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        for(size_t eol; (eol = log.find('\n', seen_)) != std::string::npos; seen_ = eol + 1) {
            const std::string line = log.substr(seen_, eol - seen_);
            char* end = nullptr;
            const unsigned long long tick = std::strtoull(line.c_str(), &end, 10);
            if(end != line.c_str() && end[0] == ' ' && end[1] == '\033') samples_.push_back({now, static_cast<double>(tick)});
        }
    }
    // Simulated seconds per wall second over the lines taken; -1 with too
    // few of them.
    double speed() const {
        if(samples_.size() < 2) return -1;
        const double wall = samples_.back().first - samples_.front().first;
        const double sim = (samples_.back().second - samples_.front().second) / 1000.0;
        return wall > 1.0 ? sim / wall : -1;
    }

private:
    const DeviceProcess& device_;
    size_t seen_;
    std::vector<std::pair<double, double>> samples_; // wall s, tick
};

void print_share(const char* name, double share) {
    if(share < 0) std::printf("%s: failed\n", name);
    else std::printf("%s: %.2f %% of a core\n", name, share);
}

void print_speed(const char* name, double speed) {
    if(speed < 0) std::printf("%s: failed\n", name);
    else std::printf("%s: %.3f sim_s/wall_s\n", name, speed);
}

// The reference node idle on the loopback of a namespace of its own.
double reference_idle_share() {
    TempDir dir("bench_sim_reference");
    const std::string setup = (dir.path / "setup.txt").string();
    std::ofstream(setup) << "passcode=20202021\n";
    fw_test::BackgroundProcess reference({"unshare", "-rn", "--", "sh", "-c",
        "ip link set lo up && exec node \"$0\" --storage \"$1\" --setup-file \"$2\"",
        std::string(K37_CONTROLLER_DIR) + "/onoff_device.mjs", (dir.path / "node").string(), setup});
    if(!reference.wait_output("ready", 120s)) {
        std::fprintf(stderr, "reference node: %s\n", reference.output().c_str());
        return -1;
    }
    std::this_thread::sleep_for(2s); // its start-up done
    return core_share(reference.pid(), kIdleWindow);
}

// GetInfo requests one after the other's answer for `window`.
bool flood(const DeviceProcess& device, LogClock& clock) {
    using namespace intercom_peer;
    HolderClient link;
    std::string error;
    const auto wifi = static_cast<uint8_t>(Channel::Wifi);
    if(!link.attach(device.run_dir(), "bench_device_sim", &error) || !link.wait_ready(kAnswerNs, &error) ||
        !link.use(wifi, ChannelUse::Own, kAnswerNs, &error)) {
        std::fprintf(stderr, "flood: %s\n", error.c_str());
        return false;
    }
    const std::vector<uint8_t> request = wifi::encode_request(wifi::RequestType::GetInfo);
    const auto t0 = Clock::now();
    const double c0 = cpu_ns(device.pid());
    int answers = 0;
    while(Clock::now() - t0 < kFloodWindow) {
        link.send(wifi, request);
        if(!link.recv_channel(wifi, kAnswerNs)) {
            std::fprintf(stderr, "flood: no answer to GetInfo\n");
            return false;
        }
        clock.poll();
        answers++;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("sim_getinfo_flood_rate: %.0f requests/s\n", answers / wall);
    std::printf("sim_getinfo_flood_device_share: %.1f %% of a core\n", 100.0 * (cpu_ns(device.pid()) - c0) / (wall * 1e9));
    return true;
}

} // namespace

int main() {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) {
        std::printf("# device simulation bench skipped: %s\n", reason.c_str());
        return 77; // the tests' skip code: `make bench` reports a skip
    }
    print_share("sim_idle_reference_node", reference_idle_share());

    DeviceProcess device = DeviceProcess::in_new_namespace("bench_sim", {"--wifi-wired", std::string("tap:") + kTap});
    std::string failure = prepare_namespace(device);
    if(!failure.empty()) {
        std::fprintf(stderr, "device simulation bench: %s\n", failure.c_str());
        return 1;
    }
    std::this_thread::sleep_for(2s);
    const auto read_log = [&] { (void)device.log(); };
    print_share("sim_idle_fresh", core_share(device.pid(), kIdleWindow, read_log));

    std::string address;
    failure = bring_up(device, &address);
    if(!failure.empty()) {
        std::fprintf(stderr, "device simulation bench: %s\n", failure.c_str());
        return 1;
    }
    TempDir storage("bench_sim_controller");
    {
        LogClock clock(device);
        fw_test::BackgroundProcess controller(
            controller_argv(device, address, storage.path.string(), {"--mode", "bench"}, kCommissionScript));
        int status = -1;
        const auto end = Clock::now() + 300s;
        while(Clock::now() < end && (status = controller.wait_exit(0ms)) < 0 && controller.pid() > 0) {
            clock.poll();
            std::this_thread::sleep_for(2ms);
        }
        clock.poll();
        if(status != 0) {
            std::fprintf(stderr, "controller: %s\n", controller.output().c_str());
            return 1;
        }
        print_speed("sim_speed_commissioning", clock.speed());
    }
    std::this_thread::sleep_for(3s);
    print_share("sim_idle_commissioned", core_share(device.pid(), kIdleWindow, read_log));

    LogClock clock(device);
    if(!flood(device, clock)) return 1;
    print_speed("sim_speed_getinfo_flood", clock.speed());
    return 0;
}
