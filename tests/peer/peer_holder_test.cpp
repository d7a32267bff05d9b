// One main processor on every channel at once, as a user drives it: a
// `k37_peer shell` open in a terminal while other k37_peer calls use the
// device's other channels, each through the program that holds the link;
// the refusals (a second terminal user, a link held by a program that is not
// k37_peer, run files that are not what they should be); the open shell
// going on after the board's reset; and the calls that run until stopped
// ending when the device dies. Everything waits on what it observes.
#include "device_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fw_test::CommandOutcome;
using fw_test::DeviceProcess;

constexpr const char* kPrompt = "917>: ";

std::vector<std::string> peer_argv(const DeviceProcess& device, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {K37_PEER_PATH, "--run-dir", device.run_dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

CommandOutcome peer(const DeviceProcess& device, const std::vector<std::string>& args, const std::string& input = "",
    std::chrono::milliseconds limit = 120s) {
    return fw_test::run_command(peer_argv(device, args), input, limit);
}

bool sockets_ready(const DeviceProcess& device) {
    return fw_test::wait_until([&] {
        return access((device.run_dir() + "/link.sock").c_str(), F_OK) == 0 &&
               access((device.run_dir() + "/pins.sock").c_str(), F_OK) == 0;
    }, 30s);
}

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client of one of the device's sockets in its run directory.
class RunSocket {
public:
    RunSocket(const DeviceProcess& device, const char* name) : fd_(connect_unix(device.run_dir() + "/" + name)) {}
    ~RunSocket() {
        if(fd_ >= 0) close(fd_);
    }
    RunSocket(const RunSocket&) = delete;
    RunSocket& operator=(const RunSocket&) = delete;

    bool ok() const { return fd_ >= 0; }

protected:
    void write_bytes(const void* data, size_t size) { (void)!write(fd_, data, size); }
    // Appends what comes before `end`; false once the time or the stream ended.
    bool read_more(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if(left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if(poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) return true;
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof(buf));
        if(n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::string in_;

private:
    int fd_;
};

// A person at the pins socket: buttons, the reset pin, the LED's lines.
class Pins : public RunSocket {
public:
    explicit Pins(const DeviceProcess& device) : RunSocket(device, "pins.sock") {}

    void line(const std::string& text) {
        const std::string l = text + "\n";
        write_bytes(l.data(), l.size());
    }
    // Reads the device's lines until one starts with `prefix` and `wanted`
    // holds for it.
    bool wait_line(const std::string& prefix, const std::function<bool(const std::string&)>& wanted,
        std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            for(size_t eol; (eol = in_.find('\n')) != std::string::npos;) {
                const std::string l = in_.substr(0, eol);
                in_.erase(0, eol + 1);
                if(l.rfind(prefix, 0) == 0 && wanted(l)) return true;
            }
        } while(read_more(end));
        return false;
    }
};

// A program in a pseudo-terminal of its own, as a person's terminal runs
// it: 120 columns, its output read as it comes.
class PtyProcess {
public:
    explicit PtyProcess(const std::vector<std::string>& argv) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if(master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slave = ptsname(master_);
        winsize size{};
        size.ws_col = 120;
        size.ws_row = 40;
        ioctl(master_, TIOCSWINSZ, &size);
        pid_ = fork();
        if(pid_ == 0) {
            setsid();
            const int fd = open(slave.c_str(), O_RDWR);
            ioctl(fd, TIOCSCTTY, 0);
            for(int std_fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, std_fd);
            if(fd > STDERR_FILENO) close(fd);
            std::vector<const char*> a;
            for(const std::string& s : argv) a.push_back(s.c_str());
            a.push_back(nullptr);
            execv(a[0], const_cast<char* const*>(a.data()));
            _exit(127);
        }
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~PtyProcess() {
        if(pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            if(!wait_exit(30s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if(master_ >= 0) close(master_);
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    size_t mark() {
        take();
        return output_.size();
    }
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    // The output from `from` on holds `text`.
    bool wait_output(const std::string& text, std::chrono::milliseconds limit, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for(;;) {
            take();
            if(output_.find(text, from) != std::string::npos) return true;
            if(std::chrono::steady_clock::now() > end) return false;
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    // Until the program exits; its exit status is then `status`.
    bool wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while(std::chrono::steady_clock::now() < end) {
            take();
            int s = 0;
            if(waitpid(pid_, &s, WNOHANG) == pid_) {
                exited_ = true;
                status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
                take();
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    int status = -1;

private:
    void take() {
        char buf[4096];
        ssize_t n;
        while((n = read(master_, buf, sizeof(buf))) > 0) output_.append(buf, static_cast<size_t>(n));
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string output_;
};

// A `k37_peer shell` at its first prompt.
::testing::AssertionResult shell_open(PtyProcess& shell, const DeviceProcess& device) {
    if(!shell.wait_output(kPrompt, 90s)) {
        return ::testing::AssertionFailure() << "no prompt:\n" << shell.output() << "\n" << device.log();
    }
    return ::testing::AssertionSuccess();
}

// The shell answers a command typed into it.
::testing::AssertionResult shell_answers(PtyProcess& shell, const DeviceProcess& device) {
    const size_t from = shell.mark();
    shell.type("uptime\r");
    if(!shell.wait_output("Uptime: ", 60s, from)) {
        return ::testing::AssertionFailure() << "no answer to uptime:\n" << shell.output().substr(from) << "\n"
                                             << device.log();
    }
    return shell.wait_output(kPrompt, 30s, shell.output().find("Uptime: ", from))
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << "no prompt after uptime";
}

std::string station_mac(const DeviceProcess& device) {
    std::ifstream in(device.run_dir() + "/nwp_identity.txt");
    for(std::string line; std::getline(in, line);) {
        if(line.rfind("wifi_mac=", 0) == 0) return line.substr(9);
    }
    return "";
}

// The wired side of the Wi-Fi segment (`--wifi-wired socket`): Ethernet
// frames behind a u16 LE length, both ways.
class WiredSide : public RunSocket {
public:
    explicit WiredSide(const DeviceProcess& device) : RunSocket(device, "wifi_wired.sock") {}

    void send(const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> out(2 + frame.size());
        out[0] = static_cast<uint8_t>(frame.size());
        out[1] = static_cast<uint8_t>(frame.size() >> 8);
        std::memcpy(out.data() + 2, frame.data(), frame.size());
        write_bytes(out.data(), out.size());
    }
    // The next frame, or nothing within `limit`.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if(in_.size() < 2) continue;
            const size_t n = static_cast<uint8_t>(in_[0]) | static_cast<size_t>(static_cast<uint8_t>(in_[1])) << 8;
            if(in_.size() < 2 + n) continue;
            std::vector<uint8_t> frame(in_.begin() + 2, in_.begin() + 2 + static_cast<std::ptrdiff_t>(n));
            in_.erase(0, 2 + n);
            return frame;
        } while(read_more(end));
        return std::nullopt;
    }
};

// An ARP request from the access point's side, asking who has `target`.
std::vector<uint8_t> arp_who_has(const uint8_t target[4]) {
    const uint8_t sender_mac[6] = {0x02, 0x37, 0x37, 0x00, 0x00, 0x01};
    const uint8_t sender_ip[4] = {169, 254, 37, 1};
    std::vector<uint8_t> f(6, 0xFF);
    f.insert(f.end(), sender_mac, sender_mac + 6);
    for(uint8_t b : {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01}) f.push_back(b);
    f.insert(f.end(), sender_mac, sender_mac + 6);
    f.insert(f.end(), sender_ip, sender_ip + 4);
    f.insert(f.end(), 6, 0x00);
    f.insert(f.end(), target, target + 4);
    f.resize(60, 0);
    return f;
}

bool is_arp_reply_from(const std::vector<uint8_t>& f, const uint8_t ip[4]) {
    return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == 0x00 && f[21] == 0x02 &&
           std::memcmp(f.data() + 28, ip, 4) == 0;
}

// Channel 2 through the holder, both ways: an ARP request put on the Wi-Fi
// segment reaches the main processor's interface (a TAP bridged by `wifi
// data --tap` in a namespace of its own), and the host's answer comes back.
void expect_the_data_bridge_carries_frames(const DeviceProcess& device) {
    const std::string reason = fw_test::namespace_unavailable_reason();
    // The rest of the test still runs; the test is reported as skipped.
    if(!reason.empty()) GTEST_SKIP() << "the data bridge is not tried: " << reason;
    constexpr const char* kTap = "k37h";
    const CommandOutcome connect = peer(device, {"wifi", "connect", "Home 37", "2"}, "correct horse\n");
    ASSERT_EQ(connect.status, 0) << connect.out << device.log();
    WiredSide wired(device);
    ASSERT_TRUE(wired.ok());
    std::vector<std::string> argv = fw_test::kNewNetworkNamespace;
    for(const std::string& a : peer_argv(device, {"wifi", "data", "--tap", kTap})) argv.push_back(a);
    fw_test::BackgroundProcess bridge(argv);
    ASSERT_TRUE(bridge.wait_output("bridging channel 2", 60s)) << bridge.output();
    const std::string mac = station_mac(device);
    for(const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
            {"ip", "link", "set", kTap, "address", mac},
            {"ip", "addr", "add", "169.254.37.2/16", "dev", kTap},
            {"ip", "link", "set", kTap, "up"}}) {
        const CommandOutcome r = fw_test::run_command(fw_test::in_namespace_of(bridge.pid(), c));
        ASSERT_EQ(r.status, 0) << c[2] << ": " << r.out;
    }
    const uint8_t main_ip[4] = {169, 254, 37, 2};
    bool answered = false;
    for(int i = 0; i < 60 && !answered; i++) {
        wired.send(arp_who_has(main_ip));
        const auto end = std::chrono::steady_clock::now() + 1s;
        while(!answered && std::chrono::steady_clock::now() < end) {
            const auto frame = wired.receive(200ms);
            answered = frame && is_arp_reply_from(*frame, main_ip);
        }
    }
    EXPECT_TRUE(answered) << "no ARP answer through the bridge\n" << bridge.output() << device.log();
}

// As a user of `make run` meets it: the shell stays open in its terminal
// while every other channel is used from other terminals, some at once.
TEST(PeerHolder, EveryChannelIsUsedWhileTheShellIsOpen) {
    DeviceProcess device("holder_all", {}, {"--wifi-wired", "socket"});
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    PtyProcess shell(peer_argv(device, {"shell"}));
    ASSERT_TRUE(shell_open(shell, device));

    // Input events go to the one that watches them.
    fw_test::BackgroundProcess watch(peer_argv(device, {"watch", "600"}));
    Pins pins(device);
    ASSERT_TRUE(pins.ok());
    const auto press_seen = [&](size_t times) {
        return fw_test::wait_until([&] {
            // Held well past the device's debounce time: a press, not a bounce.
            pins.line("button Ok down");
            std::this_thread::sleep_for(100ms);
            pins.line("button Ok up");
            size_t n = 0;
            watch.wait_output("\n", 500ms);
            for(size_t at = watch.output().find("button Ok press"); at != std::string::npos;
                at = watch.output().find("button Ok press", at + 1))
                n++;
            return n >= times;
        }, 90s);
    };
    ASSERT_TRUE(press_seen(1)) << watch.output() << device.log();

    const CommandOutcome init = peer(device, {"wifi", "init"});
    ASSERT_EQ(init.status, 0) << init.out << device.log();
    EXPECT_NE(init.out.find("Init: Ok"), std::string::npos) << init.out;

    const CommandOutcome led = peer(device, {"led", "static", "0", "0", "255"});
    EXPECT_EQ(led.status, 0) << led.out;
    EXPECT_TRUE(pins.wait_line("led ", [](const std::string& l) {
        unsigned r = 1, g = 1, b = 0;
        return std::sscanf(l.c_str(), "led %u %u %u", &r, &g, &b) == 3 && r == 0 && g == 0 && b > 0;
    }, 60s)) << device.log();

    // A BLE watcher only listens, beside the channel's user: alone on the
    // channel, it watches for its time and ends well.
    const CommandOutcome ble_watch = peer(device, {"ble", "watch", "1"});
    EXPECT_EQ(ble_watch.status, 0) << ble_watch.out;

    // Several at once: two users of the Wi-Fi channel take turns.
    const std::string image = device.run_dir() + "/../holder_backup.bin";
    const std::vector<std::vector<std::string>> together = {
        {"wifi", "scan"}, {"wifi", "info"}, {"ble", "status"}, {"backup", "read", image}};
    std::vector<CommandOutcome> outcomes(together.size());
    {
        std::vector<std::thread> runs;
        for(size_t i = 0; i < together.size(); i++) {
            runs.emplace_back([&, i] { outcomes[i] = peer(device, together[i], "", 180s); });
        }
        for(std::thread& t : runs) t.join();
    }
    for(size_t i = 0; i < together.size(); i++) {
        SCOPED_TRACE(together[i][0] + " " + together[i][1]);
        EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].out << device.log();
    }
    EXPECT_NE(outcomes[0].out.find("Home 37"), std::string::npos) << outcomes[0].out;
    EXPECT_NE(outcomes[1].out.find("GetInfo: Ok"), std::string::npos) << outcomes[1].out;
    EXPECT_NE(outcomes[2].out.find("state "), std::string::npos) << outcomes[2].out;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(image, ec), 20480u);
    std::filesystem::remove(image, ec);

    expect_the_data_bridge_carries_frames(device);

    // Everything still works afterwards: the watcher hears the next press,
    // the shell answers, and it leaves cleanly.
    EXPECT_TRUE(press_seen(2)) << watch.output();
    EXPECT_TRUE(shell_answers(shell, device));
    shell.type("\x1d");
    ASSERT_TRUE(shell.wait_exit(30s)) << shell.output();
    EXPECT_EQ(shell.status, 0) << shell.output();
    EXPECT_NE(shell.output().find("[disconnected]"), std::string::npos) << shell.output();
    EXPECT_EQ(device.log().find("CRASH"), std::string::npos) << device.log();
}

// The terminal takes one user: a second one is told who has it and why it
// cannot have it, and the first goes on.
TEST(PeerHolder, ASecondTerminalUserIsRefusedNamingTheFirst) {
    DeviceProcess device("holder_tty");
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    PtyProcess shell(peer_argv(device, {"shell"}));
    ASSERT_TRUE(shell_open(shell, device));
    // The holder's files are its user's alone.
    for(const char* name : {"peer.sock", "peer.lock"}) {
        struct stat st{};
        ASSERT_EQ(lstat((device.run_dir() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    struct Second {
        std::vector<std::string> args;
        const char* input;
    };
    const Second seconds[] = {{{"shell"}, "uptime\n"}, {{"cmd", "uptime"}, ""}};
    for(const Second& second : seconds) {
        SCOPED_TRACE(second.args[0]);
        const auto start = std::chrono::steady_clock::now();
        const CommandOutcome r = peer(device, second.args, second.input, 60s);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("the terminal"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("in use by pid " + std::to_string(shell.pid()) + " (k37_peer"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Uptime: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("reset"), std::string::npos) << r.out;
        // At once: nothing to wait for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
    EXPECT_TRUE(shell_answers(shell, device));
}

// The device dies (kill -9) under calls that run until stopped: each ends
// at once and says why, the holder goes with the device even while a call
// is suspended (Ctrl+Z), and the next device on the run directory is
// served. A holder left behind would keep the next device's link from every
// later call.
TEST(PeerHolder, CallsThatRunUntilStoppedEndWhenTheDeviceDies) {
    DeviceProcess device("holder_dies");
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    PtyProcess shell(peer_argv(device, {"shell"}));
    ASSERT_TRUE(shell_open(shell, device));
    struct Call {
        const char* name;
        std::vector<std::string> argv;
        std::unique_ptr<fw_test::BackgroundProcess> process;
    };
    std::vector<Call> calls;
    calls.push_back({"watch", peer_argv(device, {"watch"}), nullptr});
    calls.push_back({"ble watch", peer_argv(device, {"ble", "watch"}), nullptr});
    calls.push_back({"suspended watch", peer_argv(device, {"watch"}), nullptr});
    const std::string no_namespace = fw_test::namespace_unavailable_reason();
    if(no_namespace.empty()) {
        std::vector<std::string> bridge = fw_test::kNewNetworkNamespace;
        for(const std::string& a : peer_argv(device, {"wifi", "data", "--tap", "k37d"})) bridge.push_back(a);
        calls.push_back({"wifi data", bridge, nullptr});
    } else {
        std::printf("[ note ] the data bridge is not tried: %s\n", no_namespace.c_str());
    }
    for(Call& c : calls) c.process = std::make_unique<fw_test::BackgroundProcess>(c.argv);

    // Each is attached once it shows what came on its channel.
    Pins pins(device);
    ASSERT_TRUE(pins.ok());
    ASSERT_TRUE(fw_test::wait_until([&] {
        pins.line("button Ok down");
        std::this_thread::sleep_for(100ms);
        pins.line("button Ok up");
        return calls[0].process->wait_output("button Ok press", 500ms) &&
               calls[2].process->wait_output("button Ok press", 500ms);
    }, 90s)) << calls[0].process->output() << calls[2].process->output() << device.log();
    const CommandOutcome status = peer(device, {"ble", "status"});
    ASSERT_EQ(status.status, 0) << status.out << device.log();
    ASSERT_TRUE(calls[1].process->wait_output("status", 60s)) << calls[1].process->output();
    if(calls.size() > 3) {
        ASSERT_TRUE(calls[3].process->wait_output("bridging channel 2", 60s)) << calls[3].process->output();
    }
    Call& suspended = calls[2];
    ASSERT_EQ(kill(suspended.process->pid(), SIGSTOP), 0);

    ASSERT_EQ(kill(device.pid(), SIGKILL), 0);
    for(Call& c : calls) {
        if(&c == &suspended) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.process->wait_exit(60s), 1) << c.process->output();
        EXPECT_NE(c.process->output().find("k37_peer: the device is gone"), std::string::npos) << c.process->output();
    }
    ASSERT_TRUE(shell.wait_exit(60s)) << shell.output();
    EXPECT_EQ(shell.status, 1) << shell.output();
    EXPECT_TRUE(fw_test::wait_until([&] {
        struct stat st{};
        return lstat((device.run_dir() + "/peer.sock").c_str(), &st) != 0;
    }, 60s)) << "the holder stays";

    device.restart();
    // Its pid in the lock once it has cleared what the dead one left.
    ASSERT_TRUE(fw_test::wait_until([&] {
        std::ifstream lock(device.run_dir() + "/device.lock");
        long pid = 0;
        return lock >> pid && pid == device.pid();
    }, 60s)) << device.log();
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    const CommandOutcome sync = peer(device, {"sync"}, "", 90s);
    EXPECT_EQ(sync.status, 0) << sync.out << device.log();
    EXPECT_EQ(sync.out, "synchronised\n");

    // Resumed, the suspended call learns what happened meanwhile.
    ASSERT_EQ(kill(suspended.process->pid(), SIGCONT), 0);
    EXPECT_EQ(suspended.process->wait_exit(60s), 1) << suspended.process->output();
    EXPECT_NE(suspended.process->output().find("k37_peer: the device is gone"), std::string::npos)
        << suspended.process->output();
}

// A program the link's holder serves, that says who it is and then does
// nothing more (a call hung or suspended): {type, channel, size u16 LE}, text;
// a greeting's channel byte is the protocol's version (1).
class IdleHolderProgram : public RunSocket {
public:
    explicit IdleHolderProgram(const DeviceProcess& device) : RunSocket(device, "peer.sock") {
        const std::string who = "idle program";
        std::string hello = {1, 1, static_cast<char>(who.size()), 0};
        hello += who;
        write_bytes(hello.data(), hello.size());
    }
};

// A program that is not k37_peer holds the link: it is named, no reset is
// advised, and the device's link is left alone (no synchronisation is asked
// for on a link another program holds), so it works once that program ends,
// also while a program the refusing holder served stays.
TEST(PeerHolder, ALinkHeldByAnotherProgramIsNamedAndLeftAlone) {
    DeviceProcess device("holder_foreign");
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    // Once synchronised, a failed synchronisation is the link's end.
    const CommandOutcome first = peer(device, {"sync"}, "", 90s);
    ASSERT_EQ(first.status, 0) << first.out << device.log();
    std::unique_ptr<IdleHolderProgram> idle;
    {
        fw_test::BackgroundProcess other({"python3", "-c",
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.connect(sys.argv[1])\n"
            "print('holding', flush=True)\n"
            "time.sleep(600)\n",
            device.run_dir() + "/link.sock"});
        ASSERT_TRUE(other.wait_output("holding", 30s)) << other.output();
        CommandOutcome r;
        std::thread refused([&] { r = peer(device, {"sync"}, "", 90s); });
        // The holder the refused call started waits seconds for the device to
        // serve it; meanwhile another program comes to it.
        // Its socket's name is there from its bind, a moment before it listens.
        const bool holder_up = fw_test::wait_until([&] {
            idle = std::make_unique<IdleHolderProgram>(device);
            return idle->ok();
        }, 60s);
        refused.join();
        ASSERT_TRUE(holder_up);
        ASSERT_TRUE(idle->ok());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("another program"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("pid " + std::to_string(other.pid())), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("python3"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("k37_peer reset"), std::string::npos) << r.out;
    }
    const CommandOutcome after = peer(device, {"sync"}, "", 90s);
    EXPECT_EQ(after.status, 0) << after.out << device.log();
    EXPECT_EQ(device.log().find("Externally requested sync failed"), std::string::npos) << device.log();
}

// The holder's files in the run directory: one left by a holder that died is
// replaced; a link in their place is refused and left as it is, and nothing
// is reached through it.
TEST(PeerHolder, HolderFilesLeftOrLinkedAreHandledSafely) {
    DeviceProcess device("holder_files");
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    const std::string dir = device.run_dir();
    {
        // A socket nobody listens on any more, as a holder killed with
        // SIGKILL leaves it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (dir + "/peer.sock").c_str(), sizeof(addr.sun_path) - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);
        const CommandOutcome r = peer(device, {"sync"}, "", 90s);
        EXPECT_EQ(r.status, 0) << r.out << device.log();
        EXPECT_EQ(r.out, "synchronised\n");
    }
    // A listener elsewhere that a followed link would reach.
    const std::string elsewhere = dir + "/../elsewhere.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, elsewhere.c_str(), sizeof(addr.sun_path) - 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    for(const char* name : {"peer.sock", "peer.lock"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        // The last holder is gone once it let go of its socket.
        ASSERT_TRUE(fw_test::wait_until([&] {
            struct stat st{};
            return lstat((dir + "/peer.sock").c_str(), &st) != 0;
        }, 60s));
        std::error_code ec;
        std::filesystem::remove(path, ec);
        ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        const CommandOutcome r = peer(device, {"sync"}, "", 90s);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(path), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("link"), std::string::npos) << r.out;
        struct stat st{};
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "left as it is";
        EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "reached through the link";
        std::filesystem::remove(path, ec);
    }
    close(listener);
    unlink(elsewhere.c_str());
}

// The holder stays in the session of the program that started it (one of
// its own is given CPU by its own recent use, which a holder that mostly
// waits hardly has: on a busy host it then waits seconds for the CPU and
// misses the device's synchronisation), in a process group of its own, so
// the terminal's signals are not for it; sent to it, they change nothing.
TEST(PeerHolder, TheHolderStaysInItsCallersSessionAndOutlivesTheTerminalsSignals) {
    DeviceProcess device("holder_session");
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    PtyProcess shell(peer_argv(device, {"shell"}));
    ASSERT_TRUE(shell_open(shell, device));
    Pins pins(device);
    ASSERT_TRUE(pins.ok());
    pid_t holder = 0;
    ASSERT_TRUE(pins.wait_line("link ", [&](const std::string& l) {
        holder = static_cast<pid_t>(std::atol(l.c_str() + 5));
        return holder > 0;
    }, 30s));
    ASSERT_NE(holder, shell.pid());
    EXPECT_EQ(getsid(holder), getsid(shell.pid()));
    EXPECT_EQ(getpgid(holder), holder);
    EXPECT_NE(getpgid(holder), getpgid(shell.pid()));

    for(const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP}) ASSERT_EQ(kill(holder, sig), 0) << sig;
    EXPECT_TRUE(shell_answers(shell, device));
    const CommandOutcome led = peer(device, {"led", "off"}, "", 60s);
    EXPECT_EQ(led.status, 0) << led.out;
    char state = 0;
    std::ifstream stat("/proc/" + std::to_string(holder) + "/stat");
    std::string pid_field, comm;
    stat >> pid_field >> comm >> state;
    EXPECT_NE(state, 'T') << "stopped";
    EXPECT_NE(state, 'Z') << "ended";
    EXPECT_EQ(kill(holder, 0), 0);
}

// An open shell after the board's reset, by its pin or by `k37_peer reset`
// from another terminal: it says so and opens the terminal again, as a
// serial console shows the new banner, and answers.
TEST(PeerHolder, AnOpenShellGoesOnAfterTheBoardsReset) {
    DeviceProcess device("holder_reset");
    ASSERT_TRUE(sockets_ready(device)) << device.log();
    PtyProcess shell(peer_argv(device, {"shell"}));
    ASSERT_TRUE(shell_open(shell, device));
    Pins pins(device);
    ASSERT_TRUE(pins.ok());
    const auto restarted = [&](size_t from) {
        if(!shell.wait_output("[device restarted]", 90s, from)) {
            return ::testing::AssertionFailure() << "the shell did not notice:\n" << shell.output().substr(from)
                                                 << "\n" << device.log();
        }
        const size_t at = shell.output().find("[device restarted]", from);
        if(!shell.wait_output(kPrompt, 90s, at)) {
            return ::testing::AssertionFailure() << "no new prompt:\n" << shell.output().substr(from) << "\n"
                                                 << device.log();
        }
        return shell_answers(shell, device);
    };

    size_t from = shell.mark();
    pins.line("reset");
    EXPECT_TRUE(restarted(from));

    from = shell.mark();
    const CommandOutcome reset = peer(device, {"reset"}, "", 90s);
    EXPECT_EQ(reset.status, 0) << reset.out << device.log();
    EXPECT_EQ(reset.out, "reset; synchronised\n");
    EXPECT_TRUE(restarted(from));
}

} // namespace
