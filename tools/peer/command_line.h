#pragma once
// k37_peer's whole command line, read before the device is touched: help
// and misuse never reach the link.

#include "intercom_peer/wire.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace intercom_peer {

struct CommandLine {
    enum class Action : uint8_t { Run, Help, Misuse };
    Action action = Action::Misuse;
    std::string run_dir = "run";
    std::string command;
    // The words after the command, checked.
    std::vector<const char*> args;
    // Misuse: what is wrong, for the line before the usage.
    std::string problem;
    // `watch`: seconds, none for "until interrupted".
    std::optional<uint32_t> seconds;
    // `led`.
    LedCommand led;
};

CommandLine read_command_line(int argc, char** argv);
void print_usage(FILE* to);
// A number as the usage writes them: decimal digits only (no sign, no
// octal or hexadecimal form), at most `max`.
std::optional<uint32_t> parse_decimal(const char* text, uint32_t max);
// A whole number of seconds (0 to 2^31 - 1), as `watch` takes it.
std::optional<uint32_t> parse_seconds(const char* text);

} // namespace intercom_peer
