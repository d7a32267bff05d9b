// Plays the Bluetooth LE central of a running device through DIR/central.sock.
#include "intercom_peer/wall_budgets.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Writes the same text to stdout for a help request, which then exits 0, and to stderr after a
// misuse, which exits 2.
void print_usage(FILE* to) {
    std::fputs(
        "usage: k37_central [--run-dir DIR] COMMAND [ARGUMENTS]\n"
        "       k37_central --help | -h | help\n"
        "  scan                      the advertising record, if the device advertises\n"
        "  connect [enhanced]        connect to the advertising device\n"
        "  disconnect                end the connection\n"
        "  link                      the connection's MTU, interval, data length and PHY\n"
        "  discover                  services and characteristics with their handles\n"
        "  read HANDLE               a value\n"
        "  write HANDLE HEX          write 1 to 255 bytes\n"
        "  subscribe VALUE_HANDLE    ask for the value's notifications\n"
        "  notifications             the notifications received since the last ask\n"
        "  watch [SECONDS]           print notifications as they arrive (default: until interrupted)\n"
        "HANDLE: 1 to 65535, decimal or 0x-prefixed; HEX: bytes as hex digits.\n"
        "DIR (also --run-dir=DIR) defaults to ./run, as for k37_device.\n",
        to);
}

// Reports a misuse: the problem first, then the usage, then status 2, which main returns
// unchanged.
int usage(const std::string& problem) {
    std::fprintf(stderr, "k37_central: %s\n", problem.c_str());
    print_usage(stderr);
    return 2;
}

// Only the dashed forms. The bare word help counts as help only when it is the whole command line.
bool is_help(const std::string& word) {
    return word == "--help" || word == "-h";
}

// As the usage writes it: decimal digits, or 0x and hex digits (a leading
// zero is no octal).
std::optional<uint16_t> parse_handle(const std::string& text) {
    // A 0x prefix needs at least one digit after it. "0x" alone has size 2, so it is read as
    // decimal and fails the digit test.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const auto is_digit = [hex](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
    };
    // Five digits at most keep strtoul far from overflow. The range check below still refuses
    // 99999 or 0x1FFFF, and 0, since handles start at 1.
    if(digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    const unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if(v < 1 || v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Whole bytes only. An empty value, an odd count of hex digits, or more than 255 bytes (510
// digits) is refused.
bool is_value(const std::string& text) {
    if(text.empty() || text.size() % 2 || text.size() > 2 * 255) return false;
    for(const char c : text) {
        if(!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Starts as Misuse, so any early return that only sets problem is reported as misuse.
// read_command_line switches it to Run or Help.
struct CommandLine {
    enum class Action : uint8_t { Run, Help, Misuse };
    Action action = Action::Misuse;
    std::string run_dir = "run";
    std::vector<std::string> words; // the command and its arguments
    std::optional<long> seconds;    // watch
    std::string problem;
};

// What is wrong with the command's words; empty when nothing is.
std::string check(CommandLine& line) {
    // read_command_line calls this only with at least one word, so words[0] exists.
    const std::string& verb = line.words[0];
    const size_t n = line.words.size() - 1;
    const auto arg = [&](size_t i) -> const std::string& { return line.words[i]; };
    if(verb == "scan" || verb == "disconnect" || verb == "link" || verb == "discover" || verb == "notifications" ||
       verb == "help") {
        return n == 0 ? "" : verb + " takes no arguments";
    }
    if(verb == "connect") return n == 0 || (n == 1 && arg(1) == "enhanced") ? "" : "connect takes only: enhanced";
    // The device is sent the handle in decimal.
    const auto handle_word = [&] {
        const auto handle = parse_handle(arg(1));
        if(handle) line.words[1] = std::to_string(*handle);
        return handle.has_value();
    };
    if(verb == "read" || verb == "subscribe") return n == 1 && handle_word() ? "" : verb + " takes one handle";
    if(verb == "write") return n == 2 && is_value(arg(2)) && handle_word() ? "" : "write takes a handle and hex bytes";
    if(verb == "watch") {
        if(n > 1) return "watch takes at most one argument";
        if(n == 0) return "";
        const std::string& word = arg(1);
        // Ten digits at most, such as 4294967295, fit a long long, so stoll cannot throw. Anything
        // above 2147483647 is then refused.
        const bool digits = !word.empty() && word.size() <= 10 &&
                            std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Non-digits become -1, so the single range check below covers them too.
        const long long v = digits ? std::stoll(word) : -1;
        if(v < 0 || v > 0x7FFFFFFF) return "watch: not a number of seconds: " + word;
        line.seconds = static_cast<long>(v);
        return "";
    }
    return "unknown command " + verb;
}

// The whole command line, before the device is touched.
CommandLine read_command_line(int argc, char** argv) {
    CommandLine line;
    int i = 1;
    // Options come only before the command. The first word without a leading dash ends them, and
    // every later word belongs to the command.
    for(; i < argc && argv[i][0] == '-'; i++) {
        const std::string word = argv[i];
        if(is_help(word)) {
            line.action = CommandLine::Action::Help;
            return line;
        }
        // --run-dir as the last word falls through to the error branch, whose message tells it
        // apart from an unknown option.
        if(word == "--run-dir" && i + 1 < argc) {
            line.run_dir = argv[++i];
        } else if(word.rfind("--run-dir=", 0) == 0) {
            line.run_dir = word.substr(10);
        } else {
            line.problem = word == "--run-dir" ? "--run-dir needs a directory" : "unknown option " + word;
            return line;
        }
        // Both forms can yield an empty directory, for example --run-dir= or an empty argument
        // after --run-dir.
        if(line.run_dir.empty()) {
            line.problem = "the run directory is empty";
            return line;
        }
    }
    line.words.assign(argv + i, argv + argc);
    if(line.words.empty()) {
        line.problem = "no command";
        return line;
    }
    // `help`, or `read --help`: the usage, not a request.
    if((line.words[0] == "help" && line.words.size() == 1) || (line.words.size() == 2 && is_help(line.words[1]))) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    line.problem = check(line);
    if(line.problem.empty()) line.action = CommandLine::Action::Run;
    return line;
}

// Holds one Unix stream socket to the device. in_ keeps bytes read past an answer's last line for
// the next ask, so answers that arrive together are not lost.
class Central {
public:
    ~Central() {
        if(fd_ >= 0) close(fd_);
    }

    bool open(const std::string& path) {
        sockaddr_un addr{};
        // sun_path must hold the path and its terminating zero, so a path that fills it exactly is
        // refused rather than cut.
        if(path.size() >= sizeof addr.sun_path) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // If connect fails, fd_ stays open and the destructor closes it.
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    // Sends one command; its answer lines, the last "ok" or "error ...".
    bool ask(const std::string& command, std::vector<std::string>& lines) {
        const std::string line = command + "\n";
        // MSG_NOSIGNAL turns a closed socket into a failed send instead of a SIGPIPE. A short send
        // also counts as failure.
        if(send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
        lines.clear();
        for(;;) {
            const size_t nl = in_.find('\n');
            if(nl != std::string::npos) {
                lines.push_back(in_.substr(0, nl));
                in_.erase(0, nl + 1);
                // An answer ends at a line that is exactly ok or starts with error. Earlier lines
                // are its content, and a true return guarantees lines is not empty.
                if(lines.back() == "ok" || lines.back().rfind("error", 0) == 0) return true;
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            // Waits at most the central reply budget for more bytes. A timeout or a poll error
            // gives up on the answer.
            if(poll(&p, 1, static_cast<int>(intercom_peer::budget::kCentralReply.wall().count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            // A read of 0 means the device closed the socket before the answer ended.
            if(n <= 0) return false;
            in_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

} // namespace

int main(int argc, char** argv) {
    const CommandLine line = read_command_line(argc, argv);
    if(line.action == CommandLine::Action::Help) {
        print_usage(stdout);
        return 0;
    }
    if(line.action == CommandLine::Action::Misuse) return usage(line.problem);
    const std::string& verb = line.words[0];
    std::string command = verb;
    // Rebuilds the command from the checked words, with handles now in decimal: read 0x2A becomes
    // read 42.
    for(size_t k = 1; k < line.words.size(); k++) command += " " + line.words[k];

    Central central;
    if(!central.open(line.run_dir + "/central.sock")) {
        std::fprintf(stderr, "k37_central: cannot connect to %s/central.sock\n", line.run_dir.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    if(verb == "watch") {
        // Without seconds, the end time is never checked. The loop then runs until the tool is
        // interrupted or an ask fails. With watch 0 the loop body may never run.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(line.seconds.value_or(0));
        while(!line.seconds || std::chrono::steady_clock::now() < end) {
            // Watch is never sent to the device. Instead, notifications is asked every 20 ms, and
            // every reply line except ok, including error lines, is printed.
            if(!central.ask("notifications", lines)) return 1;
            for(const std::string& l : lines) {
                if(l != "ok") std::printf("%s\n", l.c_str());
            }
            std::fflush(stdout);
            usleep(20000);
        }
        return 0;
    }
    if(!central.ask(command, lines)) {
        std::fprintf(stderr, "k37_central: no answer\n");
        return 1;
    }
    for(const std::string& l : lines) {
        if(l == "ok") continue;
        std::printf("%s\n", l.c_str());
    }
    // The status follows the answer's last line: ok gives 0, and an error answer gives 1 after its
    // lines are printed.
    return lines.back() == "ok" ? 0 : 1;
}
