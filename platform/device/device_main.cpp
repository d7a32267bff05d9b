// Host entry of the simulated device: runs the firmware's `main` on the
// simulated core in real time, its log on standard output. A crash report
// halts the core, and the process then exits non-zero.
//
//   k37_device [--run-dir DIR]     (default ./run, created if missing; one
//                                  device at a time: DIR/device.lock)
//              [--wifi-wired none|socket|tap:NAME]
//                                  the Wi-Fi segment's wired side (default none):
//                                  DIR/wifi_wired.sock or a TAP the device creates
#include "device_env.h"
#include "run_dir_check.h"
#include "run_dir_lock.h"
#include "nwp_sim.h"
#include "nwp_sim_wifi.h"
#include "setup_settings.h"

#include <fw_image.h>
#include <sim_harness.h>

#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int mivo_firmware_main();

namespace {

void print_usage(FILE* to, const char* program) {
    std::fprintf(to, "usage: %s [--run-dir DIR] [--wifi-wired none|socket|tap:NAME]\n", program);
}

int usage(const char* program) {
    print_usage(stderr, program);
    return 2;
}

// A TAP's name takes 1 to 15 bytes.
bool wired_valid(const std::string& mode) {
    if(mode == "none" || mode == "socket") return true;
    return mode.rfind("tap:", 0) == 0 && mode.size() > 4 && mode.size() - 4 < IFNAMSIZ;
}

// mkdir -p
bool make_dirs(const std::string& path) {
    for(size_t i = 1; i <= path.size(); i++) {
        if(i != path.size() && path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if(::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int main(int argc, char** argv) {
    std::string run_dir = "run";
    std::string wired = "none";
    for(int i = 1; i < argc; i++) {
        if(std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_usage(stdout, argv[0]);
            return 0;
        }
        if(std::strcmp(argv[i], "--wifi-wired") == 0 && i + 1 < argc) {
            wired = argv[++i];
            if(!wired_valid(wired)) return usage(argv[0]);
            continue;
        }
        if(std::strcmp(argv[i], "--run-dir") == 0 && i + 1 < argc) {
            run_dir = argv[++i];
        } else if(std::strncmp(argv[i], "--run-dir=", 10) == 0) {
            run_dir = argv[i] + 10;
        } else {
            return usage(argv[0]);
        }
    }
    if(run_dir.empty() || !make_dirs(run_dir)) {
        std::fprintf(stderr, "%s: cannot create run directory %s: %s\n", argv[0], run_dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Before anything of the run directory is read or made: a directory
    // another user could plant files in, or another device uses, is left as
    // it is.
    std::string error = run_dir_check::refusal(run_dir, "k37_device");
    if(!error.empty()) device_fail("%s", error.c_str());
    if(!run_dir_lock::take(run_dir, &error)) device_fail("%s", error.c_str());
    device_env::set(run_dir.c_str(), true);
    // The run directory's files are checked before the firmware boots: a
    // bad one ends the program now, not at its first use minutes later.
    // (nvm3.bin is attached at the first reset, also before the boot.)
    nwp_sim::check_run_files();
    if(!setup_settings::check_file((run_dir + "/matter_setup.txt").c_str(), &error) ||
        !nwp_sim_wifi::check_world_file(run_dir + "/" + kNwpSimWifiWorldFile, &error)) {
        device_fail("%s", error.c_str());
    }
    if(!nwp_sim_wifi::start_wired(wired, run_dir.c_str(), &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    // Log lines must leave as they are written, also into a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A pull on the reset pin boots the firmware again from its reset image.
    return sim::device_run([] { mivo_firmware_main(); }, [] { fw_image::restore(); });
}
