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

constexpr const char* kUsage = "usage: k37_device [--run-dir DIR] [--wifi-wired none|socket|tap:NAME]\n";

void print_help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "Runs the firmware on the chip models in real time, its log on standard output.\n"
        "  --run-dir DIR        the run directory (also --run-dir=DIR; default ./run, created\n"
        "                       if missing): its sockets and files; one device at a time\n"
        "  --wifi-wired MODE    the Wi-Fi segment's wired side: none (the default: frames\n"
        "                       go nowhere), socket (DIR/wifi_wired.sock) or tap:NAME (a TAP\n"
        "                       the device creates, NAME 1 to 15 bytes)\n"
        "  --help, -h           this text\n"
        "Exit status: 1 when the run directory or one of its files cannot be used (said on\n"
        "standard error), 2 on misuse, 3 after a crash report.\n",
        stdout);
}

// Misuse: the word at fault, then the usage.
int usage(const std::string& problem) {
    std::fprintf(stderr, "k37_device: %s\n%s", problem.c_str(), kUsage);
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
        const std::string word = argv[i];
        if(word == "--help" || word == "-h") {
            print_help();
            return 0;
        }
        std::string* value = word == "--run-dir" ? &run_dir : word == "--wifi-wired" ? &wired : nullptr;
        if(word.rfind("--run-dir=", 0) == 0) {
            run_dir = word.substr(10);
        } else if(!value) {
            return usage((word[0] == '-' ? "unknown option " : "unexpected word ") + shown_word(word));
        } else if(i + 1 < argc) {
            *value = argv[++i];
        } else {
            return usage(word + (value == &run_dir ? " needs a directory" : " needs none, socket or tap:NAME"));
        }
        if(run_dir.empty()) return usage("the run directory is empty");
        if(!wired_valid(wired)) {
            return usage("--wifi-wired takes none, socket or tap:NAME (NAME 1 to 15 bytes), not " + shown_word(wired));
        }
    }
    if(!make_dirs(run_dir)) device_fail("cannot create run directory %s: %s", run_dir.c_str(), std::strerror(errno));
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
    if(!nwp_sim_wifi::start_wired(wired, run_dir.c_str(), &error)) device_fail("%s", error.c_str());
    // Log lines must leave as they are written, also into a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A pull on the reset pin boots the firmware again from its reset image.
    return sim::device_run([] { mivo_firmware_main(); }, [] { fw_image::restore(); });
}
