// The pins protocol: its lines, and the socket end to end with the firmware
// on the simulated core.
#include "gpio_test_support.h"

#include "mivo_hal_pwm.h"

#include "mivo/core/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using chip_gpio::PinsCommand;
using Kind = chip_gpio::PinsCommand::Kind;

// One expected parse result; `flag` carries the down/up of a button and the low/release of a
// request, and `steps` the signed detent count of an encoder line.
struct ParseCase {
    const char* line;
    Kind kind;
    const char* name;
    bool flag;
    int steps;
};

// Stray spaces, a trailing carriage return and a slash inside a name are all accepted, and the
// encoder takes both ends of its range, ±10000.
const ParseCase kParseCases[] = {
    {"button Ok down", Kind::Button, "Ok", true, 0},
    {"button Start/Pause up\r", Kind::Button, "Start/Pause", false, 0},
    {"  button   Back  down ", Kind::Button, "Back", true, 0},
    {"switch Apps", Kind::Switch, "Apps", false, 0},
    {"encoder +3", Kind::Encoder, "", false, 3},
    {"encoder -10000", Kind::Encoder, "", false, -10000},
    {"request low", Kind::Request, "", true, 0},
    {"request release", Kind::Request, "", false, 0},
    {"reset", Kind::Reset, "", false, 0},
};

// A refused line and the reason its sender is told.
struct RefusedLine {
    std::string line;
    const char* error;
};

// Each refusal is matched to its exact message. Both 0 and 10001 fall outside 1..10000, a
// twenty-digit count that cannot fit an integer gets the same range message rather than a
// different one, and so does trailing junk after the digits.
const RefusedLine kRefusedLines[] = {
    {"reset now", "usage: reset"},
    {"", "empty line"},
    {"button Menu down", "usage: button Ok|Back|Start/Pause down|up"},
    {"button Ok pressed", "usage: button Ok|Back|Start/Pause down|up"},
    {"button Ok", "usage: button Ok|Back|Start/Pause down|up"},
    {"switch Middle", "usage: switch Orvel|Status|Off|Apps|Settings"},
    {"encoder 3", "usage: encoder +N|-N"},
    {"encoder +0", "usage: encoder +N|-N (N from 1 to 10000)"},
    {"encoder +10001", "usage: encoder +N|-N (N from 1 to 10000)"},
    {"encoder +99999999999999999999", "usage: encoder +N|-N (N from 1 to 10000)"},
    {"encoder +3x", "usage: encoder +N|-N (N from 1 to 10000)"},
    {"request high", "usage: request low|release"},
    {"led 1 2 3", "unknown command"},
    {std::string(300, 'x'), "line too long"},
};

// Each refused line is parsed a second time with a null error pointer, so the parser must refuse
// without needing somewhere to write its reason.
TEST(PinsProtocol, ParsesTheOutsidesLinesAndRejectsTheRest) {
    for(const ParseCase& c : kParseCases) {
        std::string error;
        const std::optional<PinsCommand> command = chip_gpio::pins_parse(c.line, &error);
        // ASSERT rather than EXPECT, because the dereferences below would be invalid on an empty
        // optional; the parser's own error is printed with the line.
        ASSERT_TRUE(command.has_value()) << c.line << ": " << error;
        EXPECT_EQ(command->kind, c.kind) << c.line;
        EXPECT_EQ(command->name, c.name) << c.line;
        EXPECT_EQ(command->flag, c.flag) << c.line;
        EXPECT_EQ(command->steps, c.steps) << c.line;
    }
    for(const RefusedLine& c : kRefusedLines) {
        std::string error;
        EXPECT_FALSE(chip_gpio::pins_parse(c.line, &error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
        EXPECT_FALSE(chip_gpio::pins_parse(c.line, nullptr)) << c.line;
    }
}

// A high level reads as released, a low one as pulled. Switching from Apps to Settings must leave
// only the Settings pin low, with the Apps and Off pins high.
TEST(PinsProtocol, SwitchPositionPullsOnePinLowAndReleasesTheOthers) {
    ASSERT_TRUE(fw_test::run_booted([] {
        gpio_test::bring_up_pins();
        chip_gpio::pins_apply(*chip_gpio::pins_parse("switch Apps", nullptr));
        chip_gpio::pins_apply(*chip_gpio::pins_parse("switch Settings", nullptr));
    }));
    EXPECT_TRUE(chip_gpio::level(chip_gpio::Domain::Ulp, 6));   // Apps released again
    EXPECT_FALSE(chip_gpio::level(chip_gpio::Domain::Hp, 51));  // Settings
    EXPECT_TRUE(chip_gpio::level(chip_gpio::Domain::Uulp, 0));  // Off
}

// A client of the socket, on its own host thread.
class Client {
public:
    // The socket path is copied with snprintf, so an overlong path is cut to fit sun_path. A
    // failed connect leaves `connected_` false, and callers check it before reading.
    explicit Client(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    void send_line(const std::string& line) {
        // The protocol is line-based, so each sent line ends in a newline.
        const std::string text = line + "\n";
        (void)!write(fd_, text.data(), text.size());
    }
    // Waits (wall clock) for a line; returns it, "" on time-out.
    std::string read_line(int timeout_ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for(;;) {
            // Whole lines already buffered from an earlier read are returned first, before the
            // socket is waited on again.
            const size_t nl = buffer_.find('\n');
            if(nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if(left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            // A poll time-out or error loops back, so the deadline check above decides when to
            // give up.
            if(poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = read(fd_, buf, sizeof buf);
            // End of stream or a read error also gives "", the same as a time-out.
            if(n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Writes `limit` bytes of `line` without reading, then reads what came
    // back until nothing more comes for a second; returns its size.
    size_t flood(const std::string& line, size_t limit) {
        // The same line is sent over and over until `limit` bytes have gone. MSG_NOSIGNAL turns a
        // peer that has closed into a failed send instead of a SIGPIPE.
        for(size_t sent = 0; sent < limit;) {
            const ssize_t n = send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
            if(n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        size_t got = 0;
        char buf[4096];
        for(;;) {
            pollfd p{fd_, POLLIN, 0};
            // One second with nothing to read ends the count, as does the peer closing.
            if(poll(&p, 1, 1000) <= 0) return got;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if(n <= 0) return got;
            got += static_cast<size_t>(n);
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Keeps the core turning (its idle picks up the socket's posts) until `done`
// holds or the wall-clock limit passes.
void turn_until(const std::function<bool()>& done, int wall_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wall_ms);
    while(!done() && std::chrono::steady_clock::now() < deadline) {
        mivo_delay_ms(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // virtual time keeps to wall time
    }
}

TEST(PinsSocket, ButtonsRequestLineAndLedTravelBothWays) {
    // The process id keeps socket paths apart between test processes that run at once.
    const std::string path = "/tmp/k37_pins_test_" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(chip_gpio::pins_server_start(path));
    gpio_test::calls().clear();
    // `ready` holds the client back until the firmware has brought the pins up and hooked the
    // button, so the first lines it reads show that state.
    std::atomic<bool> ready{false};
    std::atomic<bool> client_done{false};
    std::vector<std::string> seen;
    std::thread client_thread([&] {
        while(!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Client client(path);
        if(!client.connected()) {
            client_done = true;
            return;
        }
        // The current outputs (and whom the link serves) come first, then
        // replies and changes.
        for(int i = 0; i < 3; i++) seen.push_back(client.read_line());
        client.send_line("bogus");
        seen.push_back(client.read_line());
        client.send_line("button Ok down");
        for(int i = 0; i < 2; i++) seen.push_back(client.read_line());
        // The LED steps through as its pins change hands; keep the last.
        std::string led;
        // Reads until the final colour arrives or a read times out. On a time-out `led` is "" and
        // the comparison below fails.
        while(led != "led 59765 30000 0" && !(led = client.read_line()).empty()) {
        }
        seen.push_back(led);
        client_done = true;
    });
    // Only its address matters: it is passed as the callback context and compared at the end.
    static int context;
    const bool ok = fw_test::run_booted([&] {
        gpio_test::bring_up_pins();
        mivo_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, gpio_test::record, &context);
        mivo_hal_gpio_init(&gpio_u5_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
        ready = true;
        // Returns once the client's "button Ok down" has pulled the pin and the falling edge has
        // run the callback.
        turn_until([] { return !gpio_test::calls().empty(); });
        // The request pulse, as the link sends it.
        mivo_hal_gpio_init(&gpio_u5_irq, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
        mivo_hal_gpio_write_open_drain(&gpio_u5_irq, false);
        // The low of the pulse must last long enough in virtual time for the link to report
        // "request low" before "request high".
        mivo_delay_us(10);
        mivo_hal_gpio_write_open_drain(&gpio_u5_irq, true);
        mivo_hal_pwm_init();
        // 255 and 128 give (255 × 60000) >> 8 = 59765 and (128 × 60000) >> 8 = 30000, which is the
        // last line the client waits for.
        mivo_hal_pwm_set_rgb(255, 128, 0);
        mivo_hal_pwm_start();
        turn_until([&] { return client_done.load(); });
    });
    // Set again here in case the scenario ended before setting it, so the client thread never
    // spins forever and join returns.
    ready = true;
    client_thread.join();
    chip_gpio::pins_server_stop();
    ASSERT_TRUE(ok);
    // One press makes one falling edge, so exactly one call. It runs on exception IRQ 21 at level
    // 5, register byte 20.
    ASSERT_EQ(gpio_test::calls().size(), 1u);
    EXPECT_EQ(gpio_test::calls()[0].exception, SIM_EXC_IRQ(21));
    EXPECT_EQ(gpio_test::calls()[0].priority, gpio_test::prio_byte(5));
    EXPECT_EQ(gpio_test::calls()[0].context, &context);
    EXPECT_EQ(seen, (std::vector<std::string>{"led 0 0 0", "request high", "link none", "error unknown command",
                                              "request low", "request high", "led 59765 30000 0"}));
}

// Every client hears the board; any client may drive it; what a client
// can make the device hold for it is bounded.
TEST(PinsSocket, SeveralClientsAtOnceWithBoundedOutput) {
    // Clients a and b stay connected throughout, while c is only the flood source.
    const std::string path = "/tmp/k37_pins_clients_" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(chip_gpio::pins_server_start(path));
    std::atomic<bool> ready{false};
    std::atomic<bool> client_done{false};
    std::vector<std::string> seen_a, seen_b;
    size_t flood_answers = 0;
    std::thread clients([&] {
        while(!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Client a(path), b(path);
        for(int i = 0; i < 3; i++) {
            seen_a.push_back(a.read_line());
            seen_b.push_back(b.read_line());
        }
        // A line from b is echoed to a as well, which shows that every client hears the board.
        b.send_line("request low");
        seen_a.push_back(a.read_line());
        seen_b.push_back(b.read_line());
        // Detents queue up to a bound; a line past it is refused.
        a.send_line("encoder +10000");
        a.send_line("encoder +10000");
        const std::string busy = a.read_line();
        // Only the text before the colon is compared, so the detail after "error encoder busy" may
        // change freely.
        seen_a.push_back(busy.substr(0, busy.find(':')));
        // A client that does not read its answers gets only so many.
        Client c(path);
        // 4 MiB of "bogus\n" is about 699,000 lines, each answered with the 22-byte "error unknown
        // command\n", or some 15 MiB.
        flood_answers = c.flood("bogus\n", 4 * 1024 * 1024);
        // a's release still reaches both a and b after the flood, so an unread client does not
        // stall the others.
        a.send_line("request release");
        seen_a.push_back(a.read_line());
        seen_b.push_back(b.read_line());
        client_done = true;
    });
    const bool ok = fw_test::run_booted([&] {
        gpio_test::bring_up_pins();
        mivo_hal_gpio_init(&gpio_u5_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
        ready = true;
        // The limit is longer than the default 60 s, since this scenario includes the flood and
        // its one-second drain.
        turn_until([&] { return client_done.load(); }, 180000);
    });
    ready = true;
    clients.join();
    chip_gpio::pins_server_stop();
    ASSERT_TRUE(ok);
    EXPECT_EQ(seen_a, (std::vector<std::string>{"led 0 0 0", "request high", "link none", "request low",
                          "error encoder busy", "request high"}));
    EXPECT_EQ(seen_b,
        (std::vector<std::string>{"led 0 0 0", "request high", "link none", "request low", "request high"}));
    // 4 MiB of bad lines would be answered with some 15 MiB.
    EXPECT_LT(flood_answers, 1024u * 1024u);
}

} // namespace
