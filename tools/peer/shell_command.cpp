/*
 * Runs an interactive shell on the device over the Cli channel. Key bytes from the input go
 * through TerminalKeys, which gathers escape sequences, rewrites variant key forms and packs the
 * result into Data messages of at most 63 bytes. Data from the device is copied to the output. The
 * loop ends on the leave key, a Disconnect from the device, SIGTERM or SIGHUP, the `gone`
 * callback, or a quiet spell after input closes. Signal handlers only set flags, which the loop
 * checks on each 1 ms pass; the old handlers are put back at the end.
 */
#include "shell_command.h"

#include <cerrno>
#include <utility>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace intercom_peer {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint64_t kMs = 1000000;
// Shorter than the device's own wait inside a sequence.
constexpr uint64_t kEscQuietNs = 5 * kMs;
// After the end of piped input: output quiet this long ends the session.
constexpr uint64_t kEofQuietNs = 300 * kMs;
// How long the device runs before each Spawn is sent, so that a freshly synchronised device is
// ready to take the frame.
constexpr uint64_t kSettleNs = 150 * kMs;
constexpr uint64_t kLeaveNs = 300 * kMs;
// Longer sequences are not keys: sent as they stand.
constexpr size_t kMaxSequence = 16;

// The columns the device's shell lays its tables out for ("top" rows).
constexpr unsigned kShellColumns = 100;

// Terminals send the shell's keys in several forms; the device reads one.
struct KeyVariant {
    std::string_view from;
    std::string_view to;
};
// An escape sequence must match a `from` entry exactly to be rewritten; any sequence not listed is
// sent unchanged.
constexpr KeyVariant kKeyVariants[] = {
    {"\x1b[1~", "\x1b[H"}, {"\x1b[7~", "\x1b[H"}, {"\x1bOH", "\x1b[H"},  // Home
    {"\x1b[4~", "\x1b[F"}, {"\x1b[8~", "\x1b[F"}, {"\x1bOF", "\x1b[F"},  // End
    {"\x1bOA", "\x1b[A"}, {"\x1bOB", "\x1b[B"}, {"\x1bOC", "\x1b[C"},   // arrows, application mode
    {"\x1bOD", "\x1b[D"},
    {"\x1bOd", "\x1b[1;5D"}, {"\x1bOc", "\x1b[1;5C"},                      // Ctrl+arrows (rxvt)
    {"\x1b[5D", "\x1b[1;5D"}, {"\x1b[5C", "\x1b[1;5C"},                    // Ctrl+arrows (older xterm)
    {"\x1bOM", "\r"},                                                      // keypad Enter
};

// Set by the signal handlers, cleared when a session starts, and read once per pass of the session
// loop.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t resized = 0;

void on_stop_signal(int) { stop_requested = 1; }
void on_resize_signal(int) { resized = 1; }

// The terminal's width, 0 when it is not a terminal.
unsigned terminal_columns(int fd) {
    winsize size{};
    // Gives 0 when the fd is not a terminal or the size query fails, and 0 means no narrow-width
    // warning is shown.
    if(!isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// The terminal as it was, put back however the session ends.
class RawMode {
public:
    explicit RawMode(int fd) : fd_(fd) {
        // With fd -1, a non-terminal or a failed tcgetattr, `active_` stays false, and the
        // destructor leaves the terminal as it was.
        if(!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
        termios raw = saved_;
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawMode() {
        if(active_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

void write_text(int fd, const std::string& text) { write_all(fd, text.data(), text.size()); }

void send_cli(ChannelPort& peer, std::span<const uint8_t> message) {
    peer.send(static_cast<uint8_t>(Channel::Cli), message);
}

// A device that has just synchronised takes frames once it settled.
void spawn(ChannelPort& peer) {
    // The predicate is never true, so this simply runs the peer for kSettleNs.
    peer.run_until([] { return false; }, kSettleNs);
    const uint8_t message = kTerminalSpawn;
    send_cli(peer, std::span<const uint8_t>(&message, 1));
}

void send_keys(ChannelPort& peer, TerminalKeys& keys) {
    for(const auto& payload : keys.take()) send_cli(peer, terminal_data_message(payload));
}

bool input_ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes this a non-blocking check. HUP and ERR also count as ready, so the read
    // that follows sees the end of input or the error.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

} // namespace

// Loops over partial writes and retries after EINTR. On any other error, or a write of 0, it gives
// up silently with the rest unwritten.
void write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while(size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if(n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        } else if(n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Bytes after the leave key are ignored. For example, Esc O A goes in as Esc, then 'O' (two bytes,
// still incomplete), then 'A', which completes an Esc O sequence; end_sequence then maps it to Esc
// [ A.
bool TerminalKeys::feed(std::span<const uint8_t> bytes) {
    for(const uint8_t b : bytes) {
        if(left_) break;
        if(sequence_.empty()) {
            if(b == kShellLeaveKey) {
                left_ = true;
            } else if(b == kEsc) {
                sequence_.push_back(b);
            } else {
                add_token(std::span<const uint8_t>(&b, 1));
            }
            continue;
        }
        if(b == kEsc) {
            // Esc Esc: the first one was a key of its own.
            end_sequence();
            sequence_.push_back(b);
            continue;
        }
        sequence_.push_back(b);
        const uint8_t kind = sequence_[1];
        bool complete = false;
        if(sequence_.size() == 2) {
            complete = kind != '[' && kind != 'O'; // Alt+key
        } else if(kind == 'O') {
            complete = true; // Esc O and one letter
        } else {
            // For Esc [ 1 ; 5 D, the bytes '1', ';' and '5' fall below 0x40, so only 'D' (0x44)
            // ends the sequence.
            complete = b >= 0x40 && b <= 0x7E; // the final byte of Esc [
        }
        // The kMaxSequence cap means a runaway sequence is sent as it stands instead of growing
        // without limit.
        if(complete || sequence_.size() >= kMaxSequence) end_sequence();
    }
    return !left_;
}

// An Esc still held when input ends or goes quiet is sent as a key of its own.
void TerminalKeys::flush() {
    if(!sequence_.empty()) end_sequence();
}

std::vector<std::vector<uint8_t>> TerminalKeys::take() {
    if(!current_.empty()) ready_.push_back(std::move(current_));
    current_.clear();
    return std::exchange(ready_, {});
}

void TerminalKeys::add_token(std::span<const uint8_t> token) {
    // A token is never split across messages. For example, 62 bytes pending plus the 3-byte Esc [
    // A would make 65, over 63, so the 62 bytes go as one message and the token starts the next.
    if(current_.size() + token.size() > kTerminalMaxData) {
        ready_.push_back(std::move(current_));
        current_.clear();
    }
    current_.insert(current_.end(), token.begin(), token.end());
}

void TerminalKeys::end_sequence() {
    const std::string_view sequence(reinterpret_cast<const char*>(sequence_.data()), sequence_.size());
    for(const KeyVariant& variant : kKeyVariants) {
        if(sequence != variant.from) continue;
        add_token(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(variant.to.data()), variant.to.size()));
        sequence_.clear();
        return;
    }
    add_token(sequence_);
    sequence_.clear();
}

std::string narrow_terminal_warning(unsigned columns) {
    // Columns of 0 mean the width is unknown, so no warning is given.
    if(columns == 0 || columns >= kShellColumns) return {};
    return "[this terminal is " + std::to_string(columns) + " columns wide; the shell's layout needs " +
           std::to_string(kShellColumns) + "]\r\n";
}

int shell_session(ChannelPort& peer, const ShellOptions& options, const std::function<bool()>& gone) {
    const bool interactive = isatty(options.in_fd);
    // Both flags are cleared before the handlers go in, so a signal left over from an earlier
    // session cannot end this one.
    stop_requested = 0;
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    struct sigaction old_term{}, old_hup{}, old_winch{};
    sigaction(SIGTERM, &action, &old_term);
    sigaction(SIGHUP, &action, &old_hup);
    resized = 0;
    struct sigaction resize{};
    resize.sa_handler = on_resize_signal;
    sigaction(SIGWINCH, &resize, &old_winch);

    write_text(options.out_fd,
        interactive ? "[connected: Ctrl+] leaves]\r\n" : "[connected]\r\n");
    // Once per session, at the start or when the window first gets too narrow.
    std::string warning = narrow_terminal_warning(terminal_columns(options.out_fd));
    // `warned` stays true once a warning was written, so later resizes never repeat it.
    bool warned = !warning.empty();
    write_text(options.out_fd, warning);
    // Raw mode applies only when options.raw is set. The RawMode destructor restores the terminal
    // on every return path below.
    RawMode raw(options.raw ? options.in_fd : -1);

    spawn(peer);
    // A change in this count means the device started again, and the loop then spawns a new shell.
    uint32_t startups = peer.startups();

    TerminalKeys keys;
    bool input_open = true;
    bool closed_by_device = false;
    uint64_t last_key_ns = peer.now_ns();
    uint64_t last_output_ns = peer.now_ns();
    while(!closed_by_device && !keys.left() && !stop_requested && !(gone && gone())) {
        if(peer.startups() != startups) {
            // The old shell went with the device that ran it.
            startups = peer.startups();
            write_text(options.out_fd, kDeviceRestarted);
            spawn(peer);
            last_output_ns = peer.now_ns();
        }
        if(resized) {
            resized = 0;
            warning = warned ? std::string() : narrow_terminal_warning(terminal_columns(options.out_fd));
            warned = warned || !warning.empty();
            write_text(options.out_fd, warning);
        }
        if(input_open && input_ready(options.in_fd)) {
            uint8_t buffer[256];
            const ssize_t n = ::read(options.in_fd, buffer, sizeof(buffer));
            if(n > 0) {
                keys.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
                last_key_ns = peer.now_ns();
            } else if(n == 0 || errno != EINTR) {
                input_open = false;
                keys.flush();
            }
        }
        // A lone Esc with no follow-up for kEscQuietNs is treated as the Esc key itself.
        if(keys.holding() && peer.now_ns() - last_key_ns >= kEscQuietNs) keys.flush();
        send_keys(peer, keys);

        // A zero timeout drains only the frames already received. Bad frames and frames on other
        // channels are skipped.
        while(auto decoded = peer.recv(0)) {
            if(decoded->error != DecodeError::None) continue;
            if(decoded->frame.channel != static_cast<uint8_t>(Channel::Cli)) continue;
            const std::vector<uint8_t>& m = decoded->frame.data;
            if(m.size() == 1 && m[0] == kTerminalDisconnect) {
                closed_by_device = true;
                break;
            }
            if(const auto data = terminal_data(m)) {
                write_all(options.out_fd, data->data(), data->size());
                last_output_ns = peer.now_ns();
            }
        }
        // With piped input, the session ends once both keys and output have been quiet for
        // kEofQuietNs, giving the last command time to print.
        if(!input_open && !closed_by_device && peer.now_ns() - last_output_ns >= kEofQuietNs &&
           peer.now_ns() - last_key_ns >= kEofQuietNs) {
            break;
        }
        // Runs the peer for 1 ms per pass, so the device progresses and the loop polls input at
        // about that rate.
        peer.run_until([] { return false; }, kMs);
    }

    // Disconnect is sent only when this side ended the session, since a device that closed the
    // shell already sent its own.
    if(!closed_by_device) {
        const uint8_t disconnect = kTerminalDisconnect;
        send_cli(peer, std::span<const uint8_t>(&disconnect, 1));
        // A device drops what it has not read when the connection closes,
        // and it reads a frame in tens of milliseconds.
        peer.run_until([] { return false; }, kLeaveNs);
    }
    write_text(options.out_fd, closed_by_device ? "\r\n[closed by the device]\r\n" : "\r\n[disconnected]\r\n");
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGWINCH, &old_winch, nullptr);
    return 0;
}

} // namespace intercom_peer
