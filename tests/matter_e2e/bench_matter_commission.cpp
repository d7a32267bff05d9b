// The controller's commissioning of a fresh device, then a new CASE session
// with one read and a wildcard read of the whole node; and the same against
// a fresh reference on/off node from the controller's packages on a link of
// its own (a veth pair) in a namespace of its own, in turn over rounds
// (bench_rounds.h). And the device's core-heap free bytes once it is
// commissioned.
#include "bench_rounds.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace matter_e2e;

constexpr const char* kReferenceLink = "v0";
const std::vector<std::string> kFlows = {"commission", "case_read", "wildcard_read"};

// The controller's run: its flows, or none when it failed (said on
// standard error).
std::vector<Flow> timed(const CommandOutcome& r, const char* against) {
    const std::vector<Flow> flows = flows_in(r.out);
    if(r.status != 0 || flows.size() != kFlows.size()) {
        std::fprintf(stderr, "controller against the %s: %s\n", against, r.out.c_str());
        return {};
    }
    return flows;
}

// A fresh device commissioned; false when it did not come up. The first
// one's commissioning settings are kept at `settings` for the reference.
bool device_round(Samples& samples, bool first, const std::string& settings) {
    DeviceProcess device =
        DeviceProcess::in_new_namespace("matter_bench_commission", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    const std::string failure = bring_up(device, &address);
    if(!failure.empty()) {
        std::fprintf(stderr, "matter commissioning bench: %s\n", failure.c_str());
        return false;
    }
    if(first) std::filesystem::copy_file(device.run_dir() + "/matter_setup.txt", settings);
    TempDir storage("matter_bench_commission_controller");
    Capture side(device.in_namespace(Capture::argv(kTap)));
    if(!side.ready()) return false;
    samples.add(timed(run_controller(device, address, storage.path.string(), {"--mode", "bench"}, 300s, kCommissionScript),
        "device"));
    std::vector<Datagram> d;
    if(side.finish(d)) samples.shares(d);
    if(first && !samples.ms.empty()) {
        const double bytes = core_heap_free(device);
        if(bytes >= 0) {
            std::printf("matter_heap_free_commissioned: %.0f bytes\n", bytes);
            std::printf("matter_heap_free_commissioned_share: %.1f %%\n", 100.0 * bytes / kCoreHeapBytes);
        }
    }
    return true;
}

// A fresh reference node commissioned; false when it did not come up.
bool reference_round(Samples& samples, const std::string& setup_file) {
    TempDir dir("matter_bench_commission_reference");
    // Addresses usable at once: no duplicate detection on this link.
    const std::string link = std::string("ip link set lo up && for c in all default; do echo 0 > "
                                         "/proc/sys/net/ipv6/conf/$c/accept_dad; done && ip link add ") +
                             kReferenceLink + " type veth peer name v1 && ip link set " + kReferenceLink +
                             " up && ip link set v1 up && exec node \"$0\" --storage \"$1\" --setup-file \"$2\" --interface " +
                             kReferenceLink;
    fw_test::BackgroundProcess node({"unshare", "-rn", "--", "sh", "-c", link,
        std::string(K37_CONTROLLER_DIR) + "/onoff_device.mjs", (dir.path / "node").string(), setup_file});
    if(!node.wait_output("ready", 120s)) {
        std::fprintf(stderr, "reference node: %s\n", node.output().c_str());
        return false;
    }
    const auto in_ns = [&](const std::vector<std::string>& argv) { return fw_test::in_namespace_of(node.pid(), argv); };
    std::string address;
    fw_test::wait_until([&] {
        const CommandOutcome r = fw_test::run_command(in_ns({"ip", "-6", "addr", "show", kReferenceLink}));
        const size_t at = r.out.find("inet6 fe80::");
        if(at != std::string::npos) address = r.out.substr(at + 6, r.out.find('/', at) - at - 6);
        return !address.empty();
    }, 60s);
    // The controller reaches the node's own address over the loopback.
    Capture side(in_ns(Capture::argv("lo")));
    if(!side.ready()) return false;
    samples.add(timed(fw_test::run_command(in_ns({"node", std::string(K37_CONTROLLER_DIR) + "/" + kCommissionScript,
                                               "--address", address + "%" + kReferenceLink, "--setup-file", setup_file,
                                               "--storage", (dir.path / "controller").string(), "--interface",
                                               kReferenceLink, "--mode", "bench"}),
                          "", 300s),
        "reference"));
    std::vector<Datagram> d;
    if(side.finish(d)) samples.shares(d);
    return true;
}

} // namespace

int main() {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) {
        std::printf("# matter commissioning bench skipped: %s\n", reason.c_str());
        return 77; // the tests' skip code: `make bench` reports a skip
    }
    // The reference takes the device's commissioning settings.
    TempDir settings("matter_bench_commission_settings");
    const std::string setup_file = (settings.path / "matter_setup.txt").string();
    Samples on_device, on_reference;
    for(int round = 0; round < kRounds; round++) {
        bool up = true;
        const auto on_dev = [&] { up = up && device_round(on_device, round == 0, setup_file); };
        const auto on_ref = [&] { up = up && reference_round(on_reference, setup_file); };
        in_turn(round, on_dev, on_ref);
        if(!up) return 1;
    }
    return print_rounds(kFlows, on_device, on_reference) ? 0 : 1;
}
