// In network namespaces of their own: the controller's PASE set-up plus one
// read against the device, and the same against a reference on/off node
// from the controller's packages, in turn over rounds (bench_rounds.h); and
// the device's core-heap free bytes while the controller holds a PASE
// session open.
#include "bench_rounds.h"

#include <cstdio>
#include <string>

namespace {

using namespace matter_e2e;

// The reference node on the loopback of a namespace of its own.
struct Reference {
    TempDir dir{"matter_bench_reference"};
    fw_test::BackgroundProcess node;
    explicit Reference(const std::string& setup_file)
        : node({"unshare", "-rn", "--", "sh", "-c", "ip link set lo up && exec node \"$0\" --storage \"$1\" --setup-file \"$2\"",
              std::string(K37_CONTROLLER_DIR) + "/onoff_device.mjs", (dir.path / "node").string(), setup_file}) {}
    std::vector<std::string> in_namespace(const std::vector<std::string>& argv) const {
        return fw_test::in_namespace_of(node.pid(), argv);
    }
};

// One PASE set-up and read: its flows, or none when it failed (said on
// standard error).
std::vector<Flow> timed(const std::vector<std::string>& argv, const char* against) {
    const CommandOutcome r = fw_test::run_command(argv);
    if(r.status != 0) {
        std::fprintf(stderr, "controller against the %s: %s\n", against, r.out.c_str());
        return {};
    }
    return flows_in(r.out);
}

} // namespace

int main() {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) {
        std::printf("# matter namespace bench skipped: %s\n", reason.c_str());
        return 77; // the tests' skip code: `make bench` reports a skip
    }
    DeviceProcess device = DeviceProcess::in_new_namespace("matter_bench", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    const std::string failure = bring_up(device, &address);
    if(!failure.empty()) {
        std::fprintf(stderr, "matter bench: %s\n", failure.c_str());
        return 1;
    }
    const std::string setup_file = device.run_dir() + "/matter_setup.txt";
    Reference reference(setup_file);
    if(!reference.node.wait_output("ready", 120s)) {
        std::fprintf(stderr, "reference node: %s\n", reference.node.output().c_str());
        return 1;
    }

    TempDir storage("matter_bench_controller");
    Samples on_device, on_reference;
    {
        Capture device_side(device.in_namespace(Capture::argv(kTap)));
        Capture reference_side(reference.in_namespace(Capture::argv("lo")));
        if(!device_side.ready() || !reference_side.ready()) {
            std::fprintf(stderr, "matter bench: no capture on the nodes' side\n");
            return 1;
        }
        for(int round = 0; round < kRounds; round++) {
            const std::string n = std::to_string(round);
            const auto on_dev = [&] {
                on_device.add(timed(controller_argv(device, address, (storage.path / ("d" + n)).string(), {"--mode", "bench"}),
                    "device"));
            };
            const auto on_ref = [&] {
                on_reference.add(timed(reference.in_namespace({"node", std::string(K37_CONTROLLER_DIR) + "/" + kPaseScript,
                                           "--address", "::1", "--setup-file", setup_file, "--storage",
                                           (storage.path / ("r" + n)).string(), "--mode", "bench"}),
                    "reference"));
            };
            in_turn(round, on_dev, on_ref);
        }
        std::vector<Datagram> d, r;
        if(device_side.finish(d)) on_device.shares(d);
        if(reference_side.finish(r)) on_reference.shares(r);
    }
    const bool whole = print_rounds({"pase_read"}, on_device, on_reference);

    {
        fw_test::BackgroundProcess open(controller_argv(device, address, (storage.path / "held").string(), {"--mode", "hold"}));
        if(open.wait_output("PASE: open", 120s)) {
            const double bytes = core_heap_free(device);
            if(bytes >= 0) {
                std::printf("matter_heap_free_pase_open: %.0f bytes\n", bytes);
                std::printf("matter_heap_free_pase_open_share: %.1f %%\n", 100.0 * bytes / kCoreHeapBytes);
            }
        } else {
            std::fprintf(stderr, "held session: %s\n", open.output().c_str());
        }
    }
    return whole ? 0 : 1;
}
