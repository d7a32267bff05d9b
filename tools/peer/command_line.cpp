/*
 * Reads and checks k37_peer's whole command line. read_command_line takes the leading options
 * (--help, --run-dir), then the command word and its arguments. check_args validates those
 * arguments per command and hands backup, ble and wifi to their own validators. The result is a
 * CommandLine whose action is Help or Run, or stays Misuse with problem saying why. parse_decimal
 * and parse_seconds are the number parsers the commands share.
 */
#include "command_line.h"

#include "backup_command.h"
#include "ble_command.h"
#include "wifi_command.h"

#include <cstdlib>
#include <cstring>

namespace intercom_peer {

namespace {

bool is_help(const char* word) {
    return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0;
}

// *out is written only on success, so a failed value leaves the field as it was.
bool parse_u8(const char* text, uint8_t* out) {
    const auto v = parse_decimal(text, 255);
    if(v) *out = static_cast<uint8_t>(*v);
    return v.has_value();
}

// Takes a preset alone or a preset with three colour values; two or three words fail. With one
// word, r, g and b keep their defaults.
bool parse_led(const std::vector<const char*>& args, LedCommand* led) {
    if(args.size() != 1 && args.size() != 4) return false;
    const auto preset = parse_led_preset(args[0]);
    if(!preset) return false;
    led->preset = static_cast<uint8_t>(*preset);
    // The colours are parsed in order, stopping at the first bad one.
    return args.size() == 1 || (parse_u8(args[1], &led->r) && parse_u8(args[2], &led->g) && parse_u8(args[3], &led->b));
}

// The words after `line.command`; empty when they are right for it, else
// what is wrong.
std::string check_args(CommandLine& line) {
    const std::string& c = line.command;
    const auto& args = line.args;
    if(c == "sync" || c == "reset" || c == "shell" || c == "help") {
        return args.empty() ? "" : c + " takes no arguments";
    }
    if(c == "cmd") return args.empty() ? "cmd needs at least one shell line" : "";
    if(c == "watch") {
        if(args.size() > 1) return "watch takes at most one argument";
        if(args.empty()) return "";
        // check_args fills line.seconds as it checks, which is why it takes the line non-const;
        // with no argument, seconds stays empty.
        line.seconds = parse_seconds(args[0]);
        return line.seconds ? "" : std::string("watch: not a number of seconds: ") + args[0];
    }
    if(c == "led") return parse_led(args, &line.led) ? "" : "led: a preset, then none or three values 0-255";
    if(c == "backup") return backup_args_valid(args) ? "" : "backup: read FILE, write FILE or wipe";
    if(c == "ble") return ble_args_valid(args) ? "" : "wrong arguments for ble";
    if(c == "wifi") return wifi_args_valid(args) ? "" : "wrong arguments for wifi";
    return "unknown command " + c;
}

} // namespace

// Empty text is refused. Checking against max after every digit keeps v at most max*10+9, so the
// 64-bit sum cannot overflow however long the text is. With max 255, "300" fails at its third
// digit, while "0255" passes as 255 because leading zeros are allowed.
std::optional<uint32_t> parse_decimal(const char* text, uint32_t max) {
    if(!*text) return std::nullopt;
    uint64_t v = 0;
    for(const char* c = text; *c; c++) {
        if(*c < '0' || *c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(*c - '0');
        if(v > max) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<uint32_t> parse_seconds(const char* text) {
    return parse_decimal(text, 0x7FFFFFFF);
}

CommandLine read_command_line(int argc, char** argv) {
    CommandLine line;
    int i = 1;
    // Options come before the command; its own words may begin with '-'.
    for(; i < argc && argv[i][0] == '-'; i++) {
        const char* word = argv[i];
        // Help wins at once, before any later word is checked: `k37_peer --help bogus` prints the
        // usage.
        if(is_help(word)) {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if(std::strcmp(word, "--run-dir") == 0) {
            if(i + 1 == argc) {
                line.problem = "--run-dir needs a directory";
                return line;
            }
            line.run_dir = argv[++i];
        } else if(std::strncmp(word, "--run-dir=", 10) == 0) {
            // "--run-dir=" with nothing after it, or "--run-dir" followed by an empty word, leaves
            // run_dir empty; the check below refuses both.
            line.run_dir = word + 10;
        } else {
            line.problem = std::string("unknown option ") + word;
            return line;
        }
        if(line.run_dir.empty()) {
            line.problem = "the run directory is empty";
            return line;
        }
    }
    if(i >= argc) {
        line.problem = "no command";
        return line;
    }
    // args keeps pointers into argv, so they stay valid only for as long as argv does.
    line.command = argv[i++];
    line.args.assign(argv + i, argv + argc);
    if(line.command == "help" && line.args.empty()) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    // `k37_peer ble --help`: the usage, not a BLE request.
    if(line.args.size() == 1 && is_help(line.args[0])) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    line.problem = check_args(line);
    // When problem is not empty, action keeps its default, Misuse.
    if(line.problem.empty()) line.action = CommandLine::Action::Run;
    return line;
}

void print_usage(FILE* to) {
    std::fputs(
        "usage: k37_peer [--run-dir DIR] COMMAND [ARGUMENTS]\n"
        "       k37_peer --help | -h | help\n"
        "  sync                          synchronise with the device and exit\n"
        "  reset                         restart the device with its reset pin, then synchronise\n"
        "  shell                         the device's shell in this terminal (Ctrl+] leaves);\n"
        "                                with input from a pipe or file, one command a line\n"
        "  cmd LINE...                   run each line in a fresh shell, each line's output on lines\n"
        "                                of its own; exit 1 after \"RET: 1\" or a command the shell\n"
        "                                does not know; a CR in LINE is an Enter for the tool it\n"
        "                                starts, and a line that leaves a tool waiting in its own\n"
        "                                shell fails at once (`shell` drives one)\n"
        "  watch [SECONDS]               print input events for SECONDS (default: until interrupted)\n"
        "  led off|static|fade|rainbow [R G B]\n"
        "                                set the status LED preset and colour (0-255)\n"
        "  backup read FILE|write FILE|wipe\n"
        "                                back up (FILE created 0600), restore or erase the key store\n"
        "  ble status|enable|disable     the BLE service's state; advertising on and off\n"
        "  ble init SERVICE [INDEX=HEX...]\n"
        "                                set a GATT service's values and register it\n"
        "  ble notify SERVICE INDEX HEX  update a value and notify a connected central\n"
        "  ble watch [SECONDS]           print what arrives on the BLE channel\n"
        "                                SERVICE: device_info, battery, uart, hm10\n"
        "  wifi init|scan|info|disconnect|deinit\n"
        "                                the Wi-Fi service's station requests\n"
        "  wifi connect SSID SECURITY [dhcp|static ADDR/PREFIX GATEWAY] [v4|v6]\n"
        "                                join an access point; the passphrase is read from\n"
        "                                standard input unless SECURITY is 0 (2 WPA2, 7 WPA3)\n"
        "  wifi data --tap IF            bridge the Wi-Fi data channel and the TAP interface IF\n"
        "DIR (also --run-dir=DIR) defaults to ./run, as for k37_device.\n",
        to);
}

} // namespace intercom_peer
