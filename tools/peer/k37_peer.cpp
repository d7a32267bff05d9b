// Drives a running device from the host as its main processor would.
#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"
#include "backup_command.h"
#include "ble_command.h"
#include "cmd_command.h"
#include "shell_command.h"
#include "shell_script.h"
#include "wifi_command.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000;

int usage() {
    fprintf(stderr,
        "usage: k37_peer [--run-dir DIR] COMMAND\n"
        "  sync                          synchronise with the device and exit\n"
        "  reset                         restart the device with its reset pin, then synchronise\n"
        "  shell                         the device's shell in this terminal (Ctrl+] leaves);\n"
        "                                with input from a pipe or file, one command a line\n"
        "  cmd LINE...                   run each line in a fresh shell; exit 1 after \"RET: 1\"\n"
        "  watch [SECONDS]               print input events (default: until interrupted)\n"
        "  led off|static|fade|rainbow [R G B]\n"
        "                                set the status LED preset and colour (0-255)\n"
        "  backup read FILE|write FILE|wipe\n"
        "                                back up, restore or erase the key store\n"
        "  ble status|enable|disable|init|notify|watch ...\n"
        "                                the BLE service on channel 5 (k37_peer ble for more)\n"
        "  wifi init|scan|connect|info|disconnect|deinit|data ...\n"
        "                                the Wi-Fi service on channels 1 and 2 (k37_peer wifi for more)\n"
        "DIR defaults to ./run (the device's --run-dir).\n");
    return 2;
}

bool parse_u8(const char* text, uint8_t* out) {
    char* end = nullptr;
    const long v = strtol(text, &end, 0);
    if(!end || *end || v < 0 || v > 255) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

int device_gone() {
    fprintf(stderr, "k37_peer: the device is gone (its sockets closed)\n");
    return 1;
}

// A device that is still starting sends leaders by itself; one that already
// runs is asked with a request pulse.
bool synchronise(Peer& peer, DeviceSockets& sockets) {
    // Between start-up attempts the device pauses 500 ms.
    if(peer.wait_sync(700 * kMs)) return true;
    for(int attempt = 0; attempt < 3 && !sockets.closed(); ++attempt) {
        peer.request_sync();
        if(peer.wait_sync(2500 * kMs)) return true;
    }
    return false;
}

int not_synchronised(DeviceSockets& sockets) {
    if(sockets.closed()) return device_gone();
    fprintf(stderr,
        "k37_peer: the device does not synchronise (its link may have failed for good;\n"
        "  `k37_peer reset` restarts it)\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string run_dir = "run";
    int i = 1;
    if(i + 1 < argc && strcmp(argv[i], "--run-dir") == 0) {
        run_dir = argv[i + 1];
        i += 2;
    }
    if(i >= argc) return usage();
    const std::string command = argv[i++];
    std::vector<const char*> args(argv + i, argv + argc);
    // Checked before the link is touched: a peer that asks for a
    // synchronisation must stay to answer it.
    if(command == "backup" && !backup_args_valid(args)) return usage();
    if(command == "wifi" && !wifi_args_valid(args)) return wifi_command_usage();
    if(command == "cmd" && args.empty()) return usage();

    DeviceSockets sockets;
    std::string error;
    if(!sockets.connect(run_dir, &error)) {
        fprintf(stderr, "k37_peer: cannot connect: %s\n", error.c_str());
        return 1;
    }
    Peer peer(sockets, &sockets);
    // The device may be sending frames we came in the middle of.
    peer.join_running();
    if(command == "reset") {
        // The firmware starts over and synchronises as at power-on.
        sockets.write_line("reset");
        if(!peer.wait_sync(5000 * kMs)) return not_synchronised(sockets);
        printf("reset; synchronised\n");
        return 0;
    }
    if(!synchronise(peer, sockets)) return not_synchronised(sockets);

    if(command == "sync") {
        printf("synchronised\n");
        return 0;
    }
    if(command == "shell") {
        const auto gone = [&] { return sockets.closed(); };
        if(!isatty(STDIN_FILENO)) {
            ScriptOptions options;
            options.gone = gone;
            const int rc = shell_script(peer, sockets, options);
            return sockets.closed() ? device_gone() : rc;
        }
        const int rc = shell_session(peer, sockets, {}, gone);
        return sockets.closed() ? device_gone() : rc;
    }
    // Generous: a loaded host may run the device slowly.
    if(command == "cmd") return cmd_command(peer, args, 60000 * kMs);
    if(command == "backup") {
        // Generous: a loaded host may run the device slowly.
        const int rc = backup_command(peer, args, 10000 * kMs);
        return rc == 2 ? usage() : rc;
    }
    if(command == "ble") return ble_command(peer, sockets, args);
    if(command == "wifi") return wifi_command(peer, sockets, args);
    if(command == "led") {
        if(args.empty()) return usage();
        const auto preset = parse_led_preset(args[0]);
        LedCommand led;
        if(!preset) return usage();
        led.preset = static_cast<uint8_t>(*preset);
        if(args.size() == 4) {
            if(!parse_u8(args[1], &led.r) || !parse_u8(args[2], &led.g) || !parse_u8(args[3], &led.b))
                return usage();
        } else if(args.size() != 1) {
            return usage();
        }
        peer.send_led(led);
        // Let the frame leave before the connection closes.
        peer.run_until([] { return false; }, 50 * kMs);
        return sockets.closed() ? device_gone() : 0;
    }
    if(command == "watch") {
        const long seconds = args.empty() ? -1 : strtol(args[0], nullptr, 10);
        const uint64_t start = sockets.now_ns();
        for(;;) {
            if(seconds >= 0 && sockets.now_ns() - start >= static_cast<uint64_t>(seconds) * 1000 * kMs)
                return 0;
            auto event = peer.recv_input(100 * kMs);
            if(event) {
                printf("%s\n", describe(*event).c_str());
                fflush(stdout);
            }
            if(sockets.closed()) return device_gone();
            if(peer.device_pulses() > 0 && !peer.synced()) {
                // The device restarted: answer its start-up attempts again.
                if(!peer.wait_sync(5000 * kMs)) return not_synchronised(sockets);
            }
        }
    }
    return usage();
}
