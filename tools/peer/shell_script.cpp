#include "shell_script.h"
#include "shell_command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <poll.h>
#include <unistd.h>

namespace intercom_peer {

namespace {

constexpr uint64_t kMs = 1000000;
// A device that has just synchronised takes frames once it settled.
constexpr uint64_t kSettleNs = 150 * kMs;
// Far longer than the device's shell takes a line: input without line ends
// is refused here, not gathered without bound.
constexpr size_t kMaxLine = 4096;
// While the input is idle the device's output is relayed and its end
// noticed within this.
constexpr uint64_t kIdleStepNs = 20 * kMs;
// The shell's prompt ends in this; it is back when the output ends in it.
constexpr std::string_view kPromptEnd = ">: ";

// The prompt also counts when the shell redrew it after a notification: the
// cursor moves that follow it are not output.
bool ends_in_prompt(std::string_view text) {
    for(;;) {
        size_t end = text.size();
        if(end == 0 || !std::isalpha(static_cast<unsigned char>(text[end - 1]))) break;
        size_t at = end - 1;
        while(at > 0 && (std::isdigit(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == ';')) at--;
        if(at < 2 || text[at - 1] != '[' || text[at - 2] != '\033') break;
        text.remove_suffix(end - (at - 2));
    }
    return text.size() >= kPromptEnd.size() && text.substr(text.size() - kPromptEnd.size()) == kPromptEnd;
}

void send_cli(ChannelPort& peer, std::span<const uint8_t> message) {
    peer.send(static_cast<uint8_t>(Channel::Cli), message);
}

// The line and the shell's Enter, in terminal messages.
void send_line(ChannelPort& peer, const std::string& line) {
    const std::string keys = line + '\r';
    for(size_t at = 0; at < keys.size(); at += kTerminalMaxData) {
        const size_t n = std::min(kTerminalMaxData, keys.size() - at);
        send_cli(peer, terminal_data_message(std::span(reinterpret_cast<const uint8_t*>(keys.data()) + at, n)));
    }
}

class Script {
public:
    Script(ChannelPort& peer, const ScriptOptions& options)
        : peer_(peer), options_(options), startups_(peer.startups()) {}

    void spawn() {
        const uint8_t spawn = kTerminalSpawn;
        send_cli(peer_, std::span<const uint8_t>(&spawn, 1));
    }

    // Relays the shell's output until its prompt is back. False when the
    // device closed the shell or stopped answering.
    bool wait_prompt() {
        uint64_t end = peer_.now_ns() + options_.answer_timeout_ns;
        while(!closed_) {
            if(peer_.startups() != startups_) {
                startups_ = peer_.startups();
                write_all(options_.out_fd, kDeviceRestarted, std::char_traits<char>::length(kDeviceRestarted));
                tail_.clear();
                peer_.run_until([] { return false; }, kSettleNs);
                spawn();
                end = peer_.now_ns() + options_.answer_timeout_ns;
            }
            while(auto decoded = peer_.recv(0)) take(*decoded);
            if(ends_in_prompt(tail_)) {
                tail_.clear();
                return true;
            }
            if(options_.gone && options_.gone()) return false;
            if(peer_.now_ns() >= end) return false;
            peer_.run_until([] { return false; }, kMs);
        }
        return false;
    }

    bool closed() const { return closed_; }
    bool gone() const { return options_.gone && options_.gone(); }

    enum class Next : uint8_t { Line, End, Gone, TooLong };

    // The next line of the input (LF or CRLF), without its end. While none
    // is ready what the device sends is relayed, and a device that went away
    // or a shell it closed ends the wait.
    Next next_line(std::string* line) {
        for(;;) {
            const size_t nl = pending_.find('\n');
            if(nl != std::string::npos || (eof_ && !pending_.empty())) {
                if(nl != std::string::npos && nl > kMaxLine) return Next::TooLong;
                *line = pending_.substr(0, nl);
                pending_.erase(0, nl == std::string::npos ? nl : nl + 1);
                if(!line->empty() && line->back() == '\r') line->pop_back();
                lines_++;
                return Next::Line;
            }
            if(eof_) return Next::End;
            if(pending_.size() > kMaxLine) return Next::TooLong;
            while(auto decoded = peer_.recv(0)) take(*decoded);
            if(gone() || peer_.closed()) return Next::Gone;
            if(closed_) return Next::End;
            if(!readable()) {
                peer_.run_until([&] { return readable() || gone() || peer_.closed(); }, kIdleStepNs, kIdleStepNs);
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(options_.in_fd, buffer, std::min(sizeof(buffer), kMaxLine + 1 - pending_.size()));
            if(n > 0) {
                pending_.append(buffer, static_cast<size_t>(n));
            } else if(n == 0 || errno != EINTR) {
                eof_ = true;
            }
        }
    }

    // What came before a line was sent is not its answer.
    void sending() { tail_.clear(); }
    // Lines taken from the input so far.
    size_t lines() const { return lines_; }

private:
    bool readable() const {
        pollfd p{options_.in_fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
    }

    void take(const Decoded& decoded) {
        if(decoded.error != DecodeError::None) return;
        if(decoded.frame.channel != static_cast<uint8_t>(Channel::Cli)) return;
        const std::vector<uint8_t>& m = decoded.frame.data;
        if(m.size() == 1 && m[0] == kTerminalDisconnect) {
            closed_ = true;
            return;
        }
        if(const auto data = terminal_data(m)) {
            write_all(options_.out_fd, data->data(), data->size());
            tail_.append(data->begin(), data->end());
            if(tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
        }
    }

    ChannelPort& peer_;
    const ScriptOptions& options_;
    uint32_t startups_;
    std::string tail_;
    bool closed_ = false;
    std::string pending_;
    bool eof_ = false;
    size_t lines_ = 0;
};

} // namespace

int shell_script(ChannelPort& peer, const ScriptOptions& options) {
    Script script(peer, options);
    script.spawn();
    bool answered = script.wait_prompt();
    std::string line;
    Script::Next next = Script::Next::End;
    while(answered && (next = script.next_line(&line)) == Script::Next::Line) {
        script.sending();
        send_line(peer, line);
        answered = script.wait_prompt();
    }
    if(!script.closed()) {
        const uint8_t disconnect = kTerminalDisconnect;
        send_cli(peer, std::span<const uint8_t>(&disconnect, 1));
        // Let the Disconnect leave before the connection closes.
        peer.run_until([] { return false; }, 50 * kMs);
    }
    write_all(options.out_fd, "\r\n", 2);
    if(next == Script::Next::TooLong) {
        const std::string text = "k37_peer: line " + std::to_string(script.lines() + 1) + " of the input is longer than " +
                                 std::to_string(kMaxLine) + " bytes\n";
        write_all(STDERR_FILENO, text.data(), text.size());
        return 1;
    }
    if(next == Script::Next::Gone) return 1;
    if(answered || script.closed()) return 0;
    if(!(options.gone && options.gone())) {
        const char* text = "k37_peer: the device stopped answering\n";
        write_all(STDERR_FILENO, text, std::char_traits<char>::length(text));
    }
    return 1;
}

} // namespace intercom_peer
