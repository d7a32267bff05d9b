// In network namespaces of their own: the controller's PASE set-up plus one
// read against the device, beside the same against a reference on/off node
// from the controller's packages; and the device's core-heap free bytes
// while the controller holds a PASE session open.
#include "matter_e2e_support.h"

#include <cstdio>
#include <string>

namespace {

using namespace matter_e2e;

// PASE set-up plus one read against the reference node on the loopback of
// a namespace of its own; -1 when it did not run.
double reference_ms(const std::string& setup_file) {
    TempDir dir("matter_bench_reference");
    const std::string node = std::string(K37_CONTROLLER_DIR) + "/onoff_device.mjs";
    fw_test::BackgroundProcess reference({"unshare", "-rn", "--", "sh", "-c",
        "ip link set lo up && exec node \"$0\" --storage \"$1\" --setup-file \"$2\"", node,
        (dir.path / "node").string(), setup_file});
    if(!reference.wait_output("ready", 120s)) {
        std::fprintf(stderr, "reference node: %s\n", reference.output().c_str());
        return -1;
    }
    const CommandOutcome r = fw_test::run_command(fw_test::in_namespace_of(reference.pid(),
        {"node", std::string(K37_CONTROLLER_DIR) + "/pase_onoff.mjs", "--address", "::1", "--setup-file", setup_file,
            "--storage", (dir.path / "controller").string(), "--mode", "bench"}));
    if(r.status != 0) std::fprintf(stderr, "controller against the reference: %s\n", r.out.c_str());
    return r.status == 0 ? logged_figure(r.out, "pase_read_ms: ") : -1;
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

    TempDir storage("matter_bench_controller");
    const CommandOutcome r = run_controller(device, address, (storage.path / "timed").string(), {"--mode", "bench"});
    const double device_ms = r.status == 0 ? logged_figure(r.out, "pase_read_ms: ") : -1;
    if(device_ms < 0) std::fprintf(stderr, "controller against the device: %s\n", r.out.c_str());
    else std::printf("matter_pase_read_ms: %.1f ms\n", device_ms);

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

    const double ref_ms = reference_ms(device.run_dir() + "/matter_setup.txt");
    if(ref_ms > 0) {
        std::printf("matter_pase_read_reference_ms: %.1f ms\n", ref_ms);
        if(device_ms >= 0) std::printf("matter_pase_read_ratio: %.2f x\n", device_ms / ref_ms);
    }
    return device_ms >= 0 && ref_ms > 0 ? 0 : 1;
}
