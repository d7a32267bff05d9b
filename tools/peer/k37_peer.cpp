// Drives a running device from the host as its main processor would.
#include "intercom_peer/link_holder.h"
#include "intercom_peer/wall_budgets.h"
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

constexpr uint64_t kReadyNs = budget::kCallReady.ns();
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

// A command's status, or why the link ended under it.
int ended(const HolderClient& link, int status) {
    return link.closed() ? fail(error_of(link)) : status;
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

    // One program holds the device's link; this one is served by it (and
    // may have started it).
    HolderClient link;
    std::string error;
    if(!link.attach(run_dir, command_line(argc, argv), &error)) return fail(error);
    if(command == "reset") {
        if(!link.reset(kReadyNs, &error)) return fail(error);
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
    if(command == "cmd") return ended(link, cmd_command(link, args, budget::kShellLine.ns()));
    if(command == "backup") {
        const int rc = backup_command(link, args, budget::kBackupReply.ns());
        return rc == 2 ? usage() : ended(link, rc);
    }
    if(command == "ble") return ended(link, ble_command(link, args));
    if(command == "wifi") return ended(link, wifi_command(link, args));
    if(command == "led") {
        link.send_led(line.led);
        return ended(link, 0);
    }
    if(command == "watch") {
        const uint64_t start = link.now_ns();
        for(;;) {
            if(line.seconds && link.now_ns() - start >= static_cast<uint64_t>(*line.seconds) * 1000 * kMs)
                return 0;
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
