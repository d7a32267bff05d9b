// Link throughput of the device program: the link service on the core in
// real time behind the link socket, and the peer in another process through
// the socket, channel traffic both ways at full load. Payload rate per wall
// second against the wire's limit, and simulated time against wall time.
//
//   bench_device                 the peer; starts the device itself
//   bench_device --device DIR    the device side (run directory DIR)
#include "services/intercom/intercom.h"

#include "child_process.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"

#include "mivo/core/kernel.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_init.h"

#include <device_env.h>
#include <sim_harness.h>
#include <sim_time.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000;
constexpr double kMeasureS = 3.0;
// 11,250,000 baud, 10 bits a byte, 1019 payload bytes a 1024-byte frame.
constexpr double kWireLimit = 11250000.0 / 10.0 * 1019.0 / 1024.0;

// ---- the device side ------------------------------------------------------

uint64_t device_rx_bytes = 0;

void count_rx(const void*, size_t size, void*) { device_rx_bytes += size; }

// Reports simulated time and the payload received, for the peer.
int32_t report_entry(void*) {
    for(;;) {
        char line[96];
        const int n = snprintf(line, sizeof(line), "report %llu %llu\n",
            static_cast<unsigned long long>(sim_time_ns()), static_cast<unsigned long long>(device_rx_bytes));
        if(write(STDOUT_FILENO, line, static_cast<size_t>(n)) < 0) {
        }
        mivo_delay_ms(100);
    }
}

int32_t init_entry(void*) {
    mivo_hal_init();
    MivoThread* srv = mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    mivo_thread_start(srv);
    Intercom* intercom = static_cast<Intercom*>(mivo_record_open("intercom"));
    intercom_set_rx_callback(intercom, IntercomChannelCli, count_rx, nullptr);
    mivo_thread_start(mivo_thread_alloc_ex("Report", 2048, report_entry, nullptr));
    static uint8_t message[10 * kIntercomFrameDataSize];
    for(;;) intercom_tx(intercom, IntercomChannelWifiData, message, sizeof(message), MivoWaitForever);
}

int run_device(const char* run_dir) {
    device_env::set(run_dir, true);
    return sim::device_run([] {
        mivo_init();
        mivo_hal_cortex_init_early();
        mivo_hal_init_early();
        mivo_thread_start(mivo_thread_alloc_ex("Init", 4096, init_entry, nullptr));
        mivo_run();
    });
}

// ---- the peer side ----------------------------------------------------------

struct Report {
    double wall_s;
    uint64_t sim_ns;
    uint64_t rx_bytes;  // payload the device received
    uint64_t peer_rx;   // payload the peer received, when the report arrived
};

// The latest report line in what the device wrote, if one is complete.
bool take_report(fw_test::ChildProcess& device, std::string& text, Report* latest, double wall_s) {
    while(device.read_output(text, 0) > 0) {
    }
    bool got = false;
    for(size_t eol; (eol = text.find('\n')) != std::string::npos; text.erase(0, eol + 1)) {
        unsigned long long sim_ns = 0, rx = 0;
        if(sscanf(text.c_str(), "report %llu %llu", &sim_ns, &rx) == 2) {
            *latest = {wall_s, sim_ns, rx, 0};
            got = true;
        }
    }
    return got;
}

int run_peer() {
    const auto base = std::filesystem::temp_directory_path() / ("k37_bench_device_" + std::to_string(getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    const std::string run_dir = base.string();
    int rc = 1;
    {
        fw_test::ChildProcess device({"/proc/self/exe", "--device", run_dir});
        std::string device_text;
        DeviceSockets sockets;
        std::string error;
        bool connected = false;
        for(int i = 0; i < 400 && !connected; i++) {
            connected = sockets.connect(run_dir, &error);
            if(!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Peer peer(sockets, &sockets);
        if(!connected || !peer.wait_sync(5000 * kMs)) {
            fprintf(stderr, "bench_device: no synchronisation (%s)\n", error.c_str());
        } else {
            peer.wait_quiet();
            const std::vector<uint8_t> payload(kFrameDataSize, 0x42);
            const auto wall_start = std::chrono::steady_clock::now();
            const auto wall = [&] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            };
            Report first{}, last{};
            bool have_first = false;
            uint64_t peer_rx_bytes = 0;
            while(wall() < kMeasureS + 0.5) {
                // A frame each way per turn: the device's flow control holds
                // our writes, our reads free its transmitter.
                peer.send_frame(static_cast<uint8_t>(Channel::Cli), payload);
                while(auto d = peer.recv(0)) {
                    if(d->error == DecodeError::None) peer_rx_bytes += d->frame.data.size();
                }
                Report r;
                if(take_report(device, device_text, &r, wall())) {
                    r.peer_rx = peer_rx_bytes;
                    if(!have_first && r.wall_s >= 0.5) {
                        first = r;
                        have_first = true;
                    } else if(have_first) {
                        last = r;
                    }
                }
            }
            const double wall_s = last.wall_s - first.wall_s;
            if(!have_first || wall_s <= 0 || last.sim_ns <= first.sim_ns) {
                fprintf(stderr, "bench_device: no reports from the device\n");
            } else {
                const double sim_s = static_cast<double>(last.sim_ns - first.sim_ns) / 1e9;
                const double to_peer = static_cast<double>(last.peer_rx - first.peer_rx) / wall_s;
                const double to_device = static_cast<double>(last.rx_bytes - first.rx_bytes) / wall_s;
                printf("device_link_to_peer: %.1f %% of %.0f B/s\n", 100.0 * to_peer / kWireLimit, kWireLimit);
                printf("device_link_to_device: %.1f %% of %.0f B/s\n", 100.0 * to_device / kWireLimit, kWireLimit);
                printf("device_sim_speed: %.3f sim_s/wall_s\n", sim_s / wall_s);
                printf("device_bad_frames: %u frames\n", peer.bad_frames());
                rc = 0;
            }
        }
    }
    std::filesystem::remove_all(base);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    if(argc == 3 && strcmp(argv[1], "--device") == 0) return run_device(argv[2]);
    return run_peer();
}
