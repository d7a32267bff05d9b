// Drives a running device from the host as its main processor would.
#include "intercom_peer/link_holder.h"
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

// Generous: a loaded host may run the device slowly; the holder's own
// synchronisation gives up within 10 s.
constexpr uint64_t kReadyNs = 60000 * kMs;
constexpr uint64_t kResetNs = 60000 * kMs;
// How long a request/response channel another program uses is waited for.
constexpr uint64_t kTurnNs = 120000 * kMs;

int fail(const std::string& why) {
    fprintf(stderr, "k37_peer: %s\n", why.c_str());
    return 1;
}

// Why the link ended under a command.
std::string error_of(const HolderClient& link) {
    return link.device_gone() ? "the device is gone (its sockets closed)" : "the program that held the link went away";
}

// This program's command line, as other programs are shown it.
std::string command_line(int argc, char** argv) {
    std::string line = "k37_peer";
    for(int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
    return line;
}

// The channels a command uses, and how.
std::vector<std::pair<Channel, ChannelUse>> channels_of(const std::string& command,
    const std::vector<const char*>& args) {
    if(command == "shell" || command == "cmd") return {{Channel::Cli, ChannelUse::Own}};
    if(command == "watch") return {{Channel::Input, ChannelUse::Listen}};
    if(command == "led") return {{Channel::StatusLights, ChannelUse::Send}};
    if(command == "backup") return {{Channel::CryptoBackup, ChannelUse::Own}};
    if(command == "ble") {
        const bool watching = !args.empty() && strcmp(args[0], "watch") == 0;
        return {{Channel::Ble, watching ? ChannelUse::Listen : ChannelUse::Own}};
    }
    if(command == "wifi") {
        const bool data = !args.empty() && strcmp(args[0], "data") == 0;
        return {{data ? Channel::WifiData : Channel::Wifi, ChannelUse::Own}};
    }
    return {};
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

    // One program holds the device's link; this one is served by it (and
    // may have started it).
    HolderClient link;
    std::string error;
    if(!link.attach(run_dir, command_line(argc, argv), &error)) return fail(error);
    if(command == "reset") {
        if(!link.reset(kResetNs, &error)) return fail(error);
        printf("reset; synchronised\n");
        return 0;
    }
    if(!link.wait_ready(kReadyNs, &error)) return fail(error);
    if(command == "sync") {
        printf("synchronised\n");
        return 0;
    }
    for(const auto& [channel, use] : channels_of(command, args)) {
        if(!link.use(static_cast<uint8_t>(channel), use, kTurnNs, &error)) return fail(error);
    }

    if(command == "shell") {
        const auto gone = [&] { return link.closed(); };
        if(!isatty(STDIN_FILENO)) {
            ScriptOptions options;
            options.gone = gone;
            const int rc = shell_script(link, options);
            return link.closed() ? fail(error_of(link)) : rc;
        }
        const int rc = shell_session(link, {}, gone);
        return link.closed() ? fail(error_of(link)) : rc;
    }
    // Generous: a loaded host may run the device slowly.
    if(command == "cmd") return cmd_command(link, args, 60000 * kMs);
    if(command == "backup") {
        // Generous: a loaded host may run the device slowly.
        const int rc = backup_command(link, args, 10000 * kMs);
        return rc == 2 ? usage() : rc;
    }
    if(command == "ble") return ble_command(link, args);
    if(command == "wifi") return wifi_command(link, args);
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
        link.send_led(led);
        return link.closed() ? fail(error_of(link)) : 0;
    }
    if(command == "watch") {
        const long seconds = args.empty() ? -1 : strtol(args[0], nullptr, 10);
        const uint64_t start = link.now_ns();
        for(;;) {
            if(seconds >= 0 && link.now_ns() - start >= static_cast<uint64_t>(seconds) * 1000 * kMs) return 0;
            auto event = link.recv_input(100 * kMs);
            if(event) {
                printf("%s\n", describe(*event).c_str());
                fflush(stdout);
            }
            if(link.closed()) return fail(error_of(link));
        }
    }
    return usage();
}
