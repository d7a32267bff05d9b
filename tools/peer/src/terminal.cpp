#include "intercom_peer/terminal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace intercom_peer {

namespace {

constexpr uint64_t kStepNs = 1000000;
constexpr const char* kRetLine = "RET: ";

// True when only colour changes ("\033[...m") stand between the line's
// start (`from` or a line feed) and `at`.
bool at_line_start(const std::string& text, size_t from, size_t at) {
    while(at > from && text[at - 1] == 'm') {
        const size_t escape = text.rfind('\033', at - 1);
        if(escape == std::string::npos || escape < from ||
            text.find_first_not_of("0123456789;", escape + 2) != at - 1 || text[escape + 1] != '[') {
            return false;
        }
        at = escape;
    }
    return at == from || text[at - 1] == '\n';
}

// End of the RET line at or after `from` (past its "\r\n"), or npos.
size_t ret_line_end(const std::string& text, size_t from, bool* ok) {
    for(size_t at = text.find(kRetLine, from); at != std::string::npos; at = text.find(kRetLine, at + 1)) {
        if(!at_line_start(text, from, at)) continue;
        const size_t end = text.find("\r\n", at);
        if(end == std::string::npos) return std::string::npos;
        *ok = text.compare(at, end - at, "RET: 0") == 0;
        return end + 2;
    }
    return std::string::npos;
}

// Where each prompt ("\r\n" NAME ">: ", not a redrawn one) after `from`
// starts, and its name.
std::vector<std::pair<size_t, std::string>> prompts(const std::string& text, size_t from) {
    std::vector<std::pair<size_t, std::string>> found;
    for(size_t at = text.find(">: ", from); at != std::string::npos; at = text.find(">: ", at + 1)) {
        size_t name = at;
        while(name > from && (std::isalnum(static_cast<unsigned char>(text[name - 1])) || text[name - 1] == '_')) {
            name--;
        }
        if(name == at || name < from + 2 || text.compare(name - 2, 2, "\r\n") != 0) continue;
        found.emplace_back(name - 2, text.substr(name, at - name));
    }
    return found;
}

// A shell's refusal of a command it does not know, at a line's start.
bool says_unknown(const std::string& text, size_t from, size_t end) {
    constexpr const char* kUnknown = "could not find command `";
    for(size_t at = text.find(kUnknown, from); at != std::string::npos && at < end; at = text.find(kUnknown, at + 1)) {
        if(at_line_start(text, from, at)) return true;
    }
    return false;
}

} // namespace

void Terminal::send(std::initializer_list<uint8_t> message) {
    peer_.send(static_cast<uint8_t>(Channel::Cli), std::vector<uint8_t>(message));
}

void Terminal::type(const std::string& text) {
    for(size_t at = 0; at < text.size(); at += kTerminalMaxData) {
        const size_t n = std::min(kTerminalMaxData, text.size() - at);
        peer_.send(static_cast<uint8_t>(Channel::Cli),
            terminal_data_message(std::span(reinterpret_cast<const uint8_t*>(text.data()) + at, n)));
    }
}

bool Terminal::run_until(const std::function<bool()>& done, uint64_t timeout_ns) {
    bool met = false;
    // A device that went away answers nothing more: no use waiting on.
    peer_.run_until(
        [&] {
            collect();
            met = done();
            return met || peer_.closed();
        },
        timeout_ns, kStepNs);
    return met;
}

bool Terminal::wait_for(const std::string& needle, uint64_t timeout_ns, size_t from) {
    return run_until([&] { return text.find(needle, from) != std::string::npos; }, timeout_ns);
}

bool Terminal::wait_disconnect(uint64_t timeout_ns) {
    const size_t before = disconnects;
    return run_until([&] { return disconnects > before; }, timeout_ns);
}

std::optional<size_t> Terminal::open(uint64_t timeout_ns) {
    const size_t from = text.size();
    spawn();
    if(!wait_for(kShellPrompt, timeout_ns, from)) return std::nullopt;
    return from;
}

void Terminal::collect() {
    while(auto decoded = peer_.recv(0)) {
        if(decoded->error != DecodeError::None) {
            faults.emplace_back("bad frame from the device");
            continue;
        }
        if(decoded->frame.channel != static_cast<uint8_t>(Channel::Cli)) continue;
        const std::vector<uint8_t>& m = decoded->frame.data;
        if(m.empty()) {
            faults.emplace_back("empty terminal message");
            continue;
        }
        if(m.size() == 1 && m[0] == kTerminalDisconnect) {
            ++disconnects;
            kinds.push_back('X');
            continue;
        }
        // The device sends Data with 1 to 63 bytes and nothing else.
        const auto data = terminal_data(m);
        if(!data) {
            faults.emplace_back("bad terminal message, status " + std::to_string(m[0]) + ", " +
                                std::to_string(m.size()) + " bytes");
            continue;
        }
        text.append(data->begin(), data->end());
        kinds.push_back('D');
    }
}

LineResult run_shell_line(Terminal& terminal, const std::string& line, uint64_t timeout_ns) {
    LineResult result;
    const std::optional<size_t> opened = terminal.open(timeout_ns);
    if(!opened) return result;
    const size_t prompt = terminal.text.find(kShellPrompt, *opened) + std::strlen(kShellPrompt);
    terminal.type(line + "\r");
    const size_t enters = static_cast<size_t>(std::count(line.begin(), line.end(), '\r')) + 1;
    const std::string main_name(kShellPrompt + 2, std::strlen(kShellPrompt) - 5);
    // The shell echoes the line, then moves to the next one; the command has
    // ended when the next prompt shows. A tool's own shell that showed its
    // prompt after the line's last Enter waits for lines that do not come.
    size_t start = std::string::npos;
    size_t end = std::string::npos;
    terminal.run_until(
        [&] {
            if(start == std::string::npos) {
                // The shell echoes up to the first Enter; a tool takes the rest.
                const size_t echo = terminal.text.find("\r\n", prompt + std::min(line.find('\r'), line.size()));
                if(echo == std::string::npos) return false;
                start = echo + 2;
            }
            end = terminal.text.find(kShellPrompt, start);
            if(end != std::string::npos) return true;
            const auto shown = prompts(terminal.text, prompt);
            if(shown.size() < enters || shown.back().second == main_name) return false;
            result.nested = shown.back().second + ">: ";
            end = std::max(start, shown.back().first);
            return true;
        },
        timeout_ns);
    if(!result.nested.empty()) {
        result.output = terminal.text.substr(start, end - start);
    } else if(start != std::string::npos && end != std::string::npos) {
        result.complete = true;
        bool ok = false;
        const size_t ret_end = ret_line_end(terminal.text, start, &ok);
        if(ret_end != std::string::npos && ret_end <= end) {
            result.ok = ok;
            end = ret_end;
        }
        result.output = terminal.text.substr(start, end - start);
        result.unknown = says_unknown(terminal.text, start, end);
    }
    terminal.disconnect();
    return result;
}

} // namespace intercom_peer
