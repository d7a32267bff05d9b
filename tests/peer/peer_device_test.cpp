// The main processor's peer against a freshly started device process, through
// its sockets, on wall-clock time: link synchronisation, input events and LED
// commands end to end, a peer-requested sync, start-up retries and the
// terminal state after a corrupted frame.
#include "device_process.h"
#include "joined_peer.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sockets.h"
#include "intercom_peer/terminal.h"
#include "intercom_peer/wifi.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000ull;

using fw_test::DeviceProcess;

// Generous: a sanitizer build on two busy cores may take long to start.
constexpr std::chrono::seconds kStartLimit{60};

// Connects once the device has created its sockets.
bool connect(const DeviceProcess& device, DeviceSockets& sockets) {
    std::string error;
    return fw_test::wait_until([&] { return sockets.connect(device.run_dir(), &error); }, kStartLimit);
}

// Waits until the device has created its sockets.
bool sockets_ready(const DeviceProcess& device) {
    return fw_test::wait_until([&] {
        return access((device.run_dir() + "/link.sock").c_str(), F_OK) == 0 &&
               access((device.run_dir() + "/pins.sock").c_str(), F_OK) == 0;
    }, kStartLimit);
}

// The peer on a device process's sockets.
struct PeerLink {
    DeviceSockets sockets;
    Peer peer{sockets, &sockets};

    // Connects and waits for the start-up sync and for the link to carry
    // its first input event (unless `first_event` is false).
    ::testing::AssertionResult open(const DeviceProcess& device, bool first_event = true) {
        if(!connect(device, sockets)) return ::testing::AssertionFailure() << "no sockets\n" << device.log();
        if(!peer.wait_sync(30000 * kMs)) {
            return ::testing::AssertionFailure() << "the device's start-up sync did not complete\n" << device.log();
        }
        if(first_event && !peer.recv_input(10000 * kMs)) {
            return ::testing::AssertionFailure() << "no input event\n" << device.log();
        }
        return ::testing::AssertionSuccess();
    }
};

struct PeerRun {
    int status = -1; // exit status; -1 when it did not end within the limit
    std::string out;
    std::string err;
};

// Runs k37_peer against the device with `input` on its standard input; the
// limit leaves the program's own time-outs (60 s) to report.
PeerRun run_k37_peer(const DeviceProcess& device, const std::vector<std::string>& args,
    const std::string& input = "", std::chrono::seconds limit = std::chrono::seconds(120)) {
    PeerRun run;
    int in[2], out[2], err[2];
    if(!sockets_ready(device) || pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
    const pid_t pid = fork();
    if(pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for(int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<const char*> argv = {K37_PEER_PATH, "--run-dir", device.run_dir().c_str()};
        for(const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(K37_PEER_PATH, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if(!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    const auto end = std::chrono::steady_clock::now() + limit;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    while(p[0].fd >= 0 || p[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if(left.count() <= 0) break;
        if(poll(p, 2, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
        for(int i = 0; i < 2; i++) {
            if(p[i].fd < 0 || p[i].revents == 0) continue;
            char buf[1024];
            const ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if(n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else {
                p[i].fd = -1; // poll skips it from now on
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while(waitpid(pid, &status, WNOHANG) == 0) {
        if(std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A new client of the device's pins socket, or -1.
int connect_pins(const DeviceProcess& device) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = device.run_dir() + "/pins.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The "led" line a fresh pins client is told first.
std::string led_line(const DeviceProcess& device) {
    const int fd = connect_pins(device);
    if(fd < 0) return "no pins socket";
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if(poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if(n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text.substr(0, text.find('\n'));
}

bool is_only_red(const std::string& line) {
    unsigned r = 0, g = 0, b = 0;
    return sscanf(line.c_str(), "led %u %u %u", &r, &g, &b) == 3 && r > 0 && g == 0 && b == 0;
}

bool is_only_green(const std::string& line) {
    unsigned r = 0, g = 0, b = 0;
    return sscanf(line.c_str(), "led %u %u %u", &r, &g, &b) == 3 && r == 0 && g > 0 && b == 0;
}

// The peer program has handed its message to the link when it exits; the
// device applies it on its own time.
bool led_becomes(const DeviceProcess& device, bool (*wanted)(const std::string&)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while(std::chrono::steady_clock::now() < end) {
        if(wanted(led_line(device))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// As a person would try it: the program answers the start-up sync and sends
// at once; the second run asks a running device for a sync and sends at once.
TEST(PeerDevice, PeerProgramSetsTheLedAtStartUpAndAfterARequestedSync) {
    DeviceProcess device("led");
    const PeerRun red = run_k37_peer(device, {"led", "static", "255", "0", "0"});
    ASSERT_EQ(red.status, 0) << red.err << device.log();
    EXPECT_TRUE(led_becomes(device, is_only_red)) << led_line(device) << "\n" << device.log();
    const PeerRun green = run_k37_peer(device, {"led", "static", "0", "255", "0"});
    ASSERT_EQ(green.status, 0) << green.err << device.log();
    EXPECT_TRUE(led_becomes(device, is_only_green)) << led_line(device) << "\n" << device.log();
}

// A main processor that lost the link for good starts the board over with
// its reset pin; the peer program says when the link does not answer.
TEST(PeerDevice, ResetPinRestartsADeviceWhoseLinkFailed) {
    DeviceProcess device("reset");
    {
        PeerLink link;
        ASSERT_TRUE(link.open(device, false));
        const uint8_t data[4] = {1, 0, 0, 255};
        link.peer.send_frame(3, data, FrameFault::BadCheck);
        ASSERT_TRUE(device.wait_log("Corrupted frame received", 1, std::chrono::seconds(60), [&] { link.peer.pump(); }))
            << device.log();
    }
    const PeerRun dead = run_k37_peer(device, {"sync"});
    EXPECT_EQ(dead.status, 1) << dead.err;
    EXPECT_EQ(dead.err, "k37_peer: the device does not synchronise (its link may have failed for good; "
                        "`k37_peer reset` restarts it)\n");
    const PeerRun reset = run_k37_peer(device, {"reset"});
    ASSERT_EQ(reset.status, 0) << device.log();
    EXPECT_EQ(reset.out, "reset; synchronised\n");
    ASSERT_EQ(run_k37_peer(device, {"led", "static", "255", "0", "0"}).status, 0);
    EXPECT_TRUE(led_becomes(device, is_only_red)) << led_line(device) << "\n" << device.log();
}

TEST(PeerDevice, ShellRunsAScriptFromItsInput) {
    DeviceProcess device("script");
    const PeerRun run = run_k37_peer(device, {"shell"}, "free\r\nuptime\n");
    ASSERT_EQ(run.status, 0) << run.out;
    const size_t free_at = run.out.find("Free heap size: ");
    const size_t uptime_at = run.out.find("Uptime: ");
    EXPECT_NE(free_at, std::string::npos) << run.out;
    EXPECT_NE(uptime_at, std::string::npos) << run.out;
    EXPECT_LT(free_at, uptime_at);
}

// `cmd` as a factory script meets it: each line's output ends its own line
// (uptime prints no line end of its own), a command the shell does not know
// fails and ends the run, and a tool left waiting in its own shell fails at
// once, naming the call that drives one, and is left for the next call.
TEST(PeerDevice, CmdSaysWhatFailedAndKeepsLinesApart) {
    DeviceProcess device("cmd");
    struct CmdRun {
        std::vector<std::string> lines;
        int status;
        std::vector<std::string> out; // in this order
        std::string err;
        std::string not_out = "\x01";
    };
    const CmdRun runs[] = {
        {{"free", "uptime", "device_info"}, 0, {"Free heap size: ", "\r\nUptime: ", "\r\nsl_firmware_commit "}, ""},
        {{"bogus_cmd"}, 1, {"could not find command `bogus_cmd`, try `help`"}, ""},
        {{"uptime", "bogus_cmd", "free"}, 1, {"Uptime: ", "could not find command `bogus_cmd`"}, "", "Free heap"},
        {{"crypto_test"}, 1, {"Welcome to crypto test shell!"},
            "k37_peer: crypto_test waits in a shell of its own (crypto_test>: ): `k37_peer shell` drives it\n"},
        {{"crypto_test\rhelp\rexit", "uptime"}, 0, {"+----", "crypto_test>: help", "crypto_test>: exit\r\nUptime: "},
            ""},
    };
    for(const CmdRun& run : runs) {
        std::vector<std::string> args = {"cmd"};
        args.insert(args.end(), run.lines.begin(), run.lines.end());
        SCOPED_TRACE(args[1]);
        const auto start = std::chrono::steady_clock::now();
        const PeerRun r = run_k37_peer(device, args);
        EXPECT_EQ(r.status, run.status) << r.out << r.err << device.log();
        size_t at = 0;
        for(const std::string& text : run.out) {
            at = r.out.find(text, at);
            if(at == std::string::npos) {
                ADD_FAILURE() << "no " << testing::PrintToString(text) << " in order in\n" << r.out;
                break;
            }
        }
        EXPECT_EQ(r.out.find(run.not_out), std::string::npos) << r.out;
        EXPECT_EQ(r.err, run.err);
        // A tool's shell is not waited on for a line's whole time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    }
}

// A watcher that is served events sees the device die under it and says so,
// not that it could not connect.
TEST(PeerDevice, PeerProgramNoticesADeadDevice) {
    using namespace std::chrono_literals;
    DeviceProcess device("dead");
    ASSERT_TRUE(sockets_ready(device));
    fw_test::BackgroundProcess watch({K37_PEER_PATH, "--run-dir", device.run_dir(), "watch", "600"});
    const int pins = connect_pins(device);
    ASSERT_GE(pins, 0);
    const auto say = [&](const std::string& line) { (void)!write(pins, (line + "\n").data(), line.size() + 1); };
    // A press before it listens reaches nobody: press until one shows.
    const bool served = fw_test::wait_until([&] {
        say("button Ok down");
        std::this_thread::sleep_for(100ms); // held past the debounce time: a press, not a bounce
        say("button Ok up");
        return watch.wait_output("button Ok press", 500ms);
    }, 90s);
    close(pins);
    ASSERT_TRUE(served) << watch.output() << device.log();
    kill(device.pid(), SIGKILL);
    EXPECT_EQ(watch.wait_exit(60s), 1) << watch.output();
    EXPECT_NE(watch.output().find("k37_peer: the device is gone (its sockets closed)\n"), std::string::npos)
        << watch.output();
}

// A piped shell as every other call: input that never ends a line is
// refused once it is longer than any line, not gathered without bound, and
// one whose input is idle (`sleep 60 | k37_peer shell`) ends when the device
// dies, saying so.
TEST(PeerDevice, APipedShellBoundsItsInputAndEndsWhenTheDeviceDies) {
    using namespace std::chrono_literals;
    DeviceProcess device("piped");
    ASSERT_TRUE(sockets_ready(device));
    {
        fw_test::BackgroundProcess zeros(
            {"sh", "-c", "exec \"$0\" --run-dir \"$1\" shell < /dev/zero", K37_PEER_PATH, device.run_dir()});
        EXPECT_EQ(zeros.wait_exit(90s), 1) << zeros.output();
        EXPECT_NE(zeros.output().find("k37_peer: line 1 of the input is longer than 4096 bytes\n"), std::string::npos)
            << zeros.output();
    }

    fw_test::BackgroundProcess idle({K37_PEER_PATH, "--run-dir", device.run_dir(), "shell"});
    ASSERT_TRUE(idle.wait_output("917>: ", 90s)) << idle.output() << device.log();
    kill(device.pid(), SIGKILL);
    EXPECT_EQ(idle.wait_exit(60s), 1) << idle.output();
    EXPECT_NE(idle.output().find("k37_peer: the device is gone (its sockets closed)\n"), std::string::npos)
        << idle.output();
}

// Each run's last echo is written just before it hangs up.
TEST(PeerDevice, RepeatedSyncRunsAllSucceed) {
    DeviceProcess device("syncs");
    for(int i = 0; i < 8; i++) {
        const PeerRun run = run_k37_peer(device, {"sync"});
        ASSERT_EQ(run.status, 0) << "run " << i << "\n" << device.log();
        EXPECT_EQ(run.out, "synchronised\n");
    }
}

// A host that stops the device program for a while (as a loaded machine
// may) leaves its simulated time behind wall time. Running on, it must not
// rush through the backlog: here a frame waits on the peer's reading the
// whole time, and its transmit time-out may only count simulated time the
// device really waited.
TEST(PeerDevice, StoppedDeviceProgramKeepsItsLink) {
    DeviceProcess device("stopped");
    PeerLink link;
    ASSERT_TRUE(link.open(device));
    auto& sockets = link.sockets;
    auto& peer = link.peer;
    peer.set_reading(false);
    sockets.write_line("encoder +8000"); // a stream of input frames
    // The device holds its next frame once four lie unread; stopped a moment
    // later, well inside its time-out.
    ASSERT_TRUE(fw_test::wait_until([&] {
        int unread = 0;
        return ioctl(sockets.link_fd(), FIONREAD, &unread) == 0 && unread >= static_cast<int>(4 * kFrameSize);
    }, std::chrono::seconds(60))) << device.log();
    kill(device.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(device.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.set_reading(true);
    int events = 0;
    for(; events < 20; events++) {
        if(!peer.recv_input(5000 * kMs)) break;
    }
    EXPECT_EQ(events, 20);
    device.wait_log("never", 1, std::chrono::milliseconds(200), [&] { peer.pump(); });
    EXPECT_EQ(device.log().find("Other side has died"), std::string::npos) << device.log();
}

TEST(PeerDevice, SynchronisesAndCarriesInputAndLed) {
    DeviceProcess device("io");
    PeerLink link;
    ASSERT_TRUE(link.open(device, false));
    auto& sockets = link.sockets;
    auto& peer = link.peer;

    // The input service reports the held keys, then that it is done.
    const auto done = peer.recv_input(2000 * kMs);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->type, InputPacketType::AbsSendDone);

    sockets.write_line("button Ok down");
    const auto press = peer.recv_input(2000 * kMs);
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->type, InputPacketType::Input);
    EXPECT_EQ(press->device, InputDevice::Button);
    EXPECT_EQ(press->code, static_cast<uint8_t>(InputButton::Ok));
    EXPECT_EQ(press->action, InputAction::Press);

    sockets.write_line("button Ok up");
    const auto release = peer.recv_input(2000 * kMs);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->action, InputAction::Release);

    // A static red LED shows on the pins as a duty on the red channel only.
    LedCommand red;
    red.preset = static_cast<uint8_t>(LedPreset::StaticColor);
    red.r = 255;
    peer.send_led(red);
    ASSERT_TRUE(peer.run_until([&] {
        const auto led = peer.last_led();
        return led && (*led)[0] > 0 && (*led)[1] == 0 && (*led)[2] == 0;
    }, 10000 * kMs)) << "no red on the LED pins";

    // The peer asks for a synchronisation with a falling edge on the line.
    const uint32_t syncs = peer.sync_count();
    peer.request_sync();
    ASSERT_TRUE(peer.wait_sync(10000 * kMs));
    EXPECT_GT(peer.sync_count(), syncs);
}

TEST(PeerDevice, RetriesEvery500MsWhileThePeerIsSilent) {
    DeviceProcess device("silent");
    ASSERT_TRUE(device.wait_log("Initial sync failed, retrying in 500 ms", 2, std::chrono::seconds(10)))
        << device.log();
}

TEST(PeerDevice, CorruptedFrameEndsInTheRepeatedErrorState) {
    DeviceProcess device("corrupt");
    PeerLink link;
    ASSERT_TRUE(link.open(device));
    auto& peer = link.peer;
    const uint8_t data[4] = {1, 0, 0, 255};
    peer.send_frame(3, data, FrameFault::BadCheck);
    // The text is published and logged every 5000 ms from then on.
    ASSERT_TRUE(device.wait_log("Corrupted frame received", 2, std::chrono::seconds(12), [&] { peer.pump(); }))
        << device.log();
}

TEST(PeerDevice, PeerThatStopsReadingEndsInTheTransmitTimeOut) {
    DeviceProcess device("deaf");
    PeerLink link;
    ASSERT_TRUE(link.open(device));
    auto& sockets = link.sockets;
    auto& peer = link.peer;
    peer.set_reading(false);
    // The device stops once a few frames are unread; the turns make more.
    sockets.write_line("encoder +3000");
    ASSERT_TRUE(device.wait_log("Other side has died", 1, std::chrono::seconds(20), [&] { peer.pump(); }))
        << device.log();
}

} // namespace

// The station's processor shared with the shell's tools, as a user meets it:
// the radio tools, which need it in a mode of their own, are refused and
// leave it up; the crypto self-test and the back-up server then find it
// working, and the station is still there.
TEST(PeerDevice, RadioToolsLeaveTheStationsProcessorToItsUsers) {
    DeviceProcess device("nwp_owner");
    const PeerRun init = run_k37_peer(device, {"wifi", "init"});
    ASSERT_EQ(init.status, 0) << init.out << device.log();

    const PeerRun shell = run_k37_peer(device, {"shell"},
        "wifi_rf_test\nexit\nble_test\nexit\ncrypto_test\nhmac\nsha\nexit\n", std::chrono::seconds(180));
    ASSERT_EQ(shell.status, 0) << shell.out << device.log();
    EXPECT_NE(shell.out.find("Failed to start Wi-Fi client interface: 0x12"), std::string::npos) << shell.out;
    EXPECT_NE(shell.out.find("Wi-Fi Initialization Failed, Error Code : 0x12"), std::string::npos) << shell.out;
    EXPECT_EQ(shell.out.find("Wi-Fi initialization successful"), std::string::npos) << shell.out;
    for(const char* verdict : {"HMAC_SHA256 mode success", "\033[32mSHA256 mode success"}) {
        EXPECT_NE(shell.out.find(verdict), std::string::npos) << verdict << "\n" << shell.out;
    }
    EXPECT_EQ(shell.out.find("mode failed"), std::string::npos) << shell.out;
    EXPECT_EQ(device.log().find("CRASH"), std::string::npos) << device.log();

    const std::string image = device.run_dir() + "/../backup.bin";
    const PeerRun backup = run_k37_peer(device, {"backup", "read", image}, "", std::chrono::seconds(60));
    ASSERT_EQ(backup.status, 0) << backup.out << device.log();
    EXPECT_EQ(std::filesystem::file_size(image), 20480u);
    const PeerRun info = run_k37_peer(device, {"wifi", "info"});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("state Down"), std::string::npos) << info.out;
}


// The shell's tools leave the services as they found them, as a user meets
// them through the peer program: subcommands typed in one go with a tool's
// start are taken, a refused argument changes no state, the station cannot
// come up on a processor a tool runs in its own mode, and the station's
// scans are answered after the command demo scanned.
TEST(PeerDevice, ToolsLeaveTheServicesAsTheyFoundThem) {
    DeviceProcess device("tool_services");
    struct ToolRun {
        const char* lines; // one `cmd` line: its Enters reach the tool while it starts
        std::vector<const char*> shown;
    };
    const ToolRun runs[] = {
        {"wifi_calibration\rset_power 19\rset_channel 14\rexit", {"Invalid power value", "Invalid channel number"}},
        // In Receive the channel could not be set.
        {"wifi_rf_test\rrx abc\rset_channel 6\rexit", {"invalid argument", "Channel set: 2437 MHz"}},
    };
    for(const ToolRun& run : runs) {
        SCOPED_TRACE(run.lines);
        const PeerRun r = run_k37_peer(device, {"cmd", run.lines}, "", std::chrono::seconds(90));
        EXPECT_EQ(r.status, 0) << r.out << device.log();
        EXPECT_EQ(r.out.find("could not find command"), std::string::npos) << r.out;
        for(const char* text : run.shown) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }

    {
        fw_test::JoinedPeer link;
        ASSERT_EQ(link.join(device.run_dir()), "");
        Terminal terminal(link.peer);
        ASSERT_TRUE(terminal.open(30000 * kMs)) << terminal.text << device.log();
        const size_t from = terminal.text.size();
        terminal.type("wifi_rf_test\r");
        ASSERT_TRUE(terminal.wait_for("Wi-Fi initialization successful", 30000 * kMs, from)) << terminal.text;
        const auto refused = link.wifi_exchange(wifi::encode_request(wifi::RequestType::Init));
        ASSERT_TRUE(refused) << device.log();
        EXPECT_EQ(refused->status, 4) << "FailedToInitialize\n" << device.log();
        const size_t tool_end = terminal.text.size();
        terminal.type("exit\r");
        ASSERT_TRUE(terminal.wait_for(kShellPrompt, 30000 * kMs, tool_end)) << terminal.text;
        terminal.disconnect();
        const auto init = link.wifi_exchange(wifi::encode_request(wifi::RequestType::Init));
        ASSERT_TRUE(init) << device.log();
        EXPECT_EQ(init->status, 0) << device.log();
        EXPECT_TRUE(terminal.faults.empty()) << terminal.faults.front();
    }

    const PeerRun tool_scan = run_k37_peer(device, {"cmd", "wifi_cli_test wifi_scan"}, "", std::chrono::seconds(90));
    EXPECT_EQ(tool_scan.status, 0) << tool_scan.out << device.log();
    EXPECT_NE(tool_scan.out.find("Home 37"), std::string::npos) << tool_scan.out;
    for(const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
            {"wifi", "scan"}, {"wifi", "deinit"}, {"wifi", "init"}, {"wifi", "scan"}}) {
        SCOPED_TRACE(step[1]);
        const PeerRun r = run_k37_peer(device, step, "", std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << r.out << device.log();
        if(step[1] == "scan") {
            EXPECT_NE(r.out.find("Home 37"), std::string::npos) << r.out;
        }
    }
}
