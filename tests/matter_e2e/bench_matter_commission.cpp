// In the device's network namespace: the controller's commissioning of the
// device, beside the same of a reference on/off node from the controller's
// packages on a link of its own (a veth pair) in that namespace; and the
// device's core-heap free bytes once it is commissioned.
#include "matter_e2e_support.h"

#include <cstdio>
#include <string>

namespace {

using namespace matter_e2e;

constexpr const char* kReferenceLink = "v0";

// Commissioning of the reference node; -1 when it did not run.
double reference_ms(const DeviceProcess& device, const std::string& setup_file) {
    for(const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
            {"ip", "link", "add", kReferenceLink, "type", "veth", "peer", "name", "v1"},
            {"ip", "link", "set", kReferenceLink, "up"}, {"ip", "link", "set", "v1", "up"}}) {
        const CommandOutcome r = fw_test::run_command(device.in_namespace(c));
        if(r.status != 0) {
            std::fprintf(stderr, "reference link: %s\n", r.out.c_str());
            return -1;
        }
    }
    TempDir dir("matter_bench_commission_reference");
    fw_test::BackgroundProcess reference(device.in_namespace({"node",
        std::string(K37_CONTROLLER_DIR) + "/onoff_device.mjs", "--storage", (dir.path / "node").string(),
        "--setup-file", setup_file, "--interface", kReferenceLink}));
    if(!reference.wait_output("ready", 120s)) {
        std::fprintf(stderr, "reference node: %s\n", reference.output().c_str());
        return -1;
    }
    std::string address;
    fw_test::wait_until([&] {
        const CommandOutcome r = fw_test::run_command(device.in_namespace({"ip", "-6", "addr", "show", kReferenceLink}));
        const size_t at = r.out.find("inet6 fe80::");
        if(at != std::string::npos) address = r.out.substr(at + 6, r.out.find('/', at) - at - 6);
        return !address.empty();
    }, 60s);
    const CommandOutcome r = fw_test::run_command(device.in_namespace({"node",
        std::string(K37_CONTROLLER_DIR) + "/" + kCommissionScript, "--address", address + "%" + kReferenceLink,
        "--setup-file", setup_file, "--storage", (dir.path / "controller").string(), "--interface", kReferenceLink,
        "--mode", "bench"}), "", 300s);
    if(r.status != 0) std::fprintf(stderr, "controller against the reference: %s\n", r.out.c_str());
    return r.status == 0 ? logged_figure(r.out, "commission_ms: ") : -1;
}

} // namespace

int main() {
    const std::string reason = why_not_runnable();
    if(!reason.empty()) {
        std::printf("# matter commissioning bench skipped: %s\n", reason.c_str());
        return 77; // the tests' skip code: `make bench` reports a skip
    }
    DeviceProcess device =
        DeviceProcess::in_new_namespace("matter_bench_commission", {"--wifi-wired", std::string("tap:") + kTap});
    std::string address;
    const std::string failure = bring_up(device, &address);
    if(!failure.empty()) {
        std::fprintf(stderr, "matter commissioning bench: %s\n", failure.c_str());
        return 1;
    }

    TempDir storage("matter_bench_commission_controller");
    const CommandOutcome r = run_controller(device, address, storage.path.string(), {"--mode", "bench"}, 300s,
        kCommissionScript);
    const double device_ms = r.status == 0 ? logged_figure(r.out, "commission_ms: ") : -1;
    if(device_ms < 0) {
        std::fprintf(stderr, "controller against the device: %s\n", r.out.c_str());
    } else {
        std::printf("matter_commission_ms: %.1f ms\n", device_ms);
        const double bytes = core_heap_free(device);
        if(bytes >= 0) {
            std::printf("matter_heap_free_commissioned: %.0f bytes\n", bytes);
            std::printf("matter_heap_free_commissioned_share: %.1f %%\n", 100.0 * bytes / kCoreHeapBytes);
        }
    }

    const double ref_ms = reference_ms(device, device.run_dir() + "/matter_setup.txt");
    if(ref_ms > 0) {
        std::printf("matter_commission_reference_ms: %.1f ms\n", ref_ms);
        if(device_ms >= 0) std::printf("matter_commission_ratio: %.2f x\n", device_ms / ref_ms);
    }
    return device_ms >= 0 && ref_ms > 0 ? 0 : 1;
}
