// Drives a running device from the host as its main processor would.
#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"
#include "backup_command.h"
#include "ble_command.h"
#include "cmd_command.h"
#include "command_line.h"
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

// Misuse: what is wrong, then the usage, on standard error.
int usage(const std::string& problem = "") {
    if(!problem.empty()) fprintf(stderr, "k37_peer: %s\n", problem.c_str());
    print_usage(stderr);
    return 2;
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
    // Read whole before the link is touched: a peer that asks for a
    // synchronisation must stay to answer it.
    const CommandLine line = read_command_line(argc, argv);
    if(line.action == CommandLine::Action::Help) {
        print_usage(stdout);
        return 0;
    }
    if(line.action == CommandLine::Action::Misuse) return usage(line.problem);
    const std::string& run_dir = line.run_dir;
    const std::string& command = line.command;
    const std::vector<const char*>& args = line.args;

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
        peer.send_led(line.led);
        // Let the frame leave before the connection closes.
        peer.run_until([] { return false; }, 50 * kMs);
        return sockets.closed() ? device_gone() : 0;
    }
    if(command == "watch") {
        const uint64_t start = sockets.now_ns();
        for(;;) {
            if(line.seconds && sockets.now_ns() - start >= static_cast<uint64_t>(*line.seconds) * 1000 * kMs)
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
