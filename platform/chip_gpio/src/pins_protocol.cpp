// The pins protocol (PINS.md): parsing of the outside's lines and the
// output sink for the board's lines.
#include "chip_gpio.h"
#include "model.h"

#include <sim_harness.h>

#include <charconv>
#include <utility>
#include <vector>

namespace chip_gpio {

namespace {

// Largest N an "encoder" command may carry; pins_parse rejects anything above it with the usage
// text.
constexpr int kMaxEncoderSteps = 10000;
// Checked after one trailing '\r' is removed, so a 256-character line sent with CRLF still passes.
constexpr size_t kMaxLine = 256;

// The single sink. set_output_sink replaces it and emit calls it.
OutputSink& sink() {
    static OutputSink instance;
    return instance;
}

// Spaces and tabs separate words, and runs of them give no empty words; for example " button
// Ok\tdown " gives {"button", "Ok", "down"}. The views point into `line`, so the caller's text
// must outlive the result.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while(i < line.size()) {
        while(i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        const size_t start = i;
        while(i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        if(i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Names must match exactly, including case.
bool is_button(std::string_view name) {
    return name == "Ok" || name == "Back" || name == "Start/Pause";
}

bool is_position(std::string_view name) {
    return name == "Orvel" || name == "Status" || name == "Off" || name == "Apps" || name == "Settings";
}

// Lets each check end with `return fail(...)`. `error` may be null, and then only the nullopt
// tells the caller the line failed.
std::optional<PinsCommand> fail(std::string* error, const char* text) {
    if(error) *error = text;
    return std::nullopt;
}

} // namespace

namespace detail {

// Lines are dropped while no sink is set, for example before the pins server starts or after it
// stops.
void emit(const std::string& line) {
    if(sink()) sink()(line);
}

} // namespace detail

void set_output_sink(OutputSink s) {
    sink() = std::move(s);
}

// Gives a new or reset client two newline-terminated lines, the LED first and then the request
// level.
std::string state_lines() {
    return detail::led_state_line() + "\n" + (request_level() ? "request high" : "request low") + "\n";
}

// The first word picks the command and the rest must match its exact word count. On any failure
// the error text is the command's usage or a general reason.
std::optional<PinsCommand> pins_parse(std::string_view line, std::string* error) {
    // Strips one carriage return so that CRLF clients parse the same as LF clients.
    if(!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if(line.size() > kMaxLine) return fail(error, "line too long");
    const std::vector<std::string_view> w = split(line);
    if(w.empty()) return fail(error, "empty line");
    // Value-initialised, so fields the chosen kind leaves unset keep their defaults.
    PinsCommand c{};
    if(w[0] == "button") {
        if(w.size() != 3 || !is_button(w[1])) return fail(error, "usage: button Ok|Back|Start/Pause down|up");
        if(w[2] != "down" && w[2] != "up") return fail(error, "usage: button Ok|Back|Start/Pause down|up");
        c.kind = PinsCommand::Kind::Button;
        c.name = std::string(w[1]);
        c.flag = w[2] == "down";
        return c;
    }
    if(w[0] == "switch") {
        if(w.size() != 2 || !is_position(w[1])) return fail(error, "usage: switch Orvel|Status|Off|Apps|Settings");
        c.kind = PinsCommand::Kind::Switch;
        c.name = std::string(w[1]);
        return c;
    }
    if(w[0] == "encoder") {
        if(w.size() != 2 || w[1].size() < 2 || (w[1][0] != '+' && w[1][0] != '-')) {
            return fail(error, "usage: encoder +N|-N");
        }
        int n = 0;
        const char* first = w[1].data() + 1;
        const char* last = w[1].data() + w[1].size();
        // Parses after the sign and must use every character. "+12x" fails because end != last,
        // "+0" fails the lower bound, and "-25" gives n = 25 and steps = -25.
        const auto [end, ec] = std::from_chars(first, last, n);
        if(ec != std::errc() || end != last || n < 1 || n > kMaxEncoderSteps) {
            return fail(error, "usage: encoder +N|-N (N from 1 to 10000)");
        }
        c.kind = PinsCommand::Kind::Encoder;
        c.steps = w[1][0] == '-' ? -n : n;
        return c;
    }
    if(w[0] == "reset") {
        if(w.size() != 1) return fail(error, "usage: reset");
        c.kind = PinsCommand::Kind::Reset;
        return c;
    }
    if(w[0] == "request") {
        // "low" sets flag true (pull low) and "release" sets it false.
        if(w.size() != 2 || (w[1] != "low" && w[1] != "release")) return fail(error, "usage: request low|release");
        c.kind = PinsCommand::Kind::Request;
        c.flag = w[1] == "low";
        return c;
    }
    return fail(error, "unknown command");
}

// Returns an empty string when the command took effect, or the refusal text otherwise.
std::string pins_apply(const PinsCommand& command) {
    switch(command.kind) {
    case PinsCommand::Kind::Button: button(command.name, command.flag); break;
    case PinsCommand::Kind::Switch: switch_position(command.name); break;
    case PinsCommand::Kind::Encoder: {
        // Magnitude of the turn. steps is within ±10000 after parsing, so the negation cannot
        // overflow.
        const size_t steps = static_cast<size_t>(command.steps < 0 ? -command.steps : command.steps);
        // The whole turn is refused and none of it is queued if it would push the queued detents
        // past kMaxEncoderPending.
        if(encoder_pending() + steps > kMaxEncoderPending) {
            return "encoder busy: " + std::to_string(encoder_pending()) + " detents still to turn";
        }
        encoder_turn(command.steps);
        break;
    }
    case PinsCommand::Kind::Request: request_pull_low(command.flag); break;
    case PinsCommand::Kind::Reset: sim::request_reset(); break;
    }
    return "";
}

} // namespace chip_gpio
