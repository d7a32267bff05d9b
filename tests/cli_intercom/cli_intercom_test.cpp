// The shell over the link, driven from the main processor's peer on the
// simulated USART0: the link service, the main registry and the terminal
// service run as on the device.
#include "text.h"
#include "services/cli_intercom/cli_intercom.h"

#include "fw_test.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"
#include "intercom_peer/terminal.h"

#include "cli/cli.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/intercom/intercom.h"
#include "shell_command.h"

#include <FreeRTOS.h>
#include <task.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "print/mivo_stdio_redirect.h"

using namespace intercom_peer;

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;
constexpr const char* kPrompt = kShellPrompt;
constexpr const char* kBanner = "Welcome to Orvel";

// What a command's last line looks like on the terminal, prompt included.
std::string done(const std::string& output) {
    return output + "\r\n" + kPrompt;
}

using fw_test::count_of;

// A command that ignores its terminal for a while.
void sleep_command(PipeSide*, MivoString*, void*) {
    mivo_delay_ms(1000);
    printf("slept\r\n");
}

// Another channel of the link: when its messages arrive.
std::vector<uint64_t> probe_arrivals;
void probe_rx(const void*, size_t, void*) {
    probe_arrivals.push_back(sim::now_ns());
}

// The peer's terminal with this file's default deadlines.
class Terminal : public intercom_peer::Terminal {
public:
    using intercom_peer::Terminal::Terminal;
    bool wait_for(const std::string& needle, uint64_t timeout_ns = kS, size_t from = 0) {
        return intercom_peer::Terminal::wait_for(needle, timeout_ns, from);
    }
    bool wait_disconnect(uint64_t timeout_ns = kS) {
        return intercom_peer::Terminal::wait_disconnect(timeout_ns);
    }
    // Spawns and waits for the banner and the first prompt.
    size_t open() {
        const std::optional<size_t> from = intercom_peer::Terminal::open(kS);
        EXPECT_TRUE(from.has_value()) << text;
        return from.value_or(text.size());
    }
};

class CliIntercomLink : public ::testing::Test {
protected:
    std::unique_ptr<SimDevice> device;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<Terminal> term;

    void SetUp() override {
        probe_arrivals.clear();
        fw_test::BootOptions options;
        options.before_scheduler = [] { mivo_hal_init_early(); };
        fw_test::boot(
            [] {
                mivo_hal_init();
                mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
                cli_on_system_start();
                CliRegistry* registry = static_cast<CliRegistry*>(mivo_record_open("cli"));
                cli_registry_add_command_ex(
                    registry, "sleep", CliCommandFlagDefault, sleep_command, nullptr, 2048);
                mivo_thread_start(
                    mivo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
                intercom_set_rx_callback(static_cast<Intercom*>(mivo_record_open("intercom")),
                    IntercomChannelStatusLights, probe_rx, nullptr);
                for(;;) mivo_delay_ms(1000);
            },
            options);
        device = std::make_unique<SimDevice>();
        peer = std::make_unique<Peer>(*device, device.get());
        term = std::make_unique<Terminal>(*peer);
        ASSERT_TRUE(peer->wait_sync(2 * kS));
        // The link settles before it dispatches.
        peer->run_until([] { return false; }, 150 * kMs);
    }

    void TearDown() override {
        EXPECT_FALSE(sim::is_halted()) << fw_test::log_text();
        for(const std::string& fault : term->faults) ADD_FAILURE() << fault;
    }

    const std::string& log() { return fw_test::log_text(); }
};

std::vector<TaskStatus_t> kernel_tasks(configRUN_TIME_COUNTER_TYPE* total) {
    std::vector<TaskStatus_t> tasks(uxTaskGetNumberOfTasks() + 8);
    tasks.resize(uxTaskGetSystemState(tasks.data(), static_cast<UBaseType_t>(tasks.size()), total));
    return tasks;
}

bool task_exists(const char* name) {
    configRUN_TIME_COUNTER_TYPE total = 0;
    for(const TaskStatus_t& t : kernel_tasks(&total)) {
        if(std::string(t.pcTaskName) == name) return true;
    }
    return false;
}

// Processor time of one task and of all of them, as the kernel counts it.
struct RunTime {
    uint64_t task = 0;
    uint64_t total = 0;
};

RunTime run_time_of(const char* name) {
    configRUN_TIME_COUNTER_TYPE total = 0;
    RunTime result;
    for(const TaskStatus_t& t : kernel_tasks(&total)) {
        if(std::string(t.pcTaskName) == name) result.task = t.ulRunTimeCounter;
    }
    result.total = total;
    return result;
}

TEST_F(CliIntercomLink, SpawnShowsBannerThenPrompt) {
    term->spawn();
    ASSERT_TRUE(term->wait_for(kPrompt)) << term->text;
    const size_t banner = term->text.find(kBanner);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_NE(term->text.find("Run `help` or `?` to list available commands"), std::string::npos);
    EXPECT_LT(banner, term->text.find(kPrompt));
    EXPECT_EQ(term->text.substr(term->text.size() - strlen(kPrompt)), kPrompt);
    EXPECT_GE(term->kinds.size(), 2u); // the banner does not fit one message
    EXPECT_EQ(term->disconnects, 0u);
}

TEST_F(CliIntercomLink, HelpEchoesRunsAndPromptsAgain) {
    term->open();
    const size_t start = term->text.size();
    term->type("help\r");
    ASSERT_TRUE(term->wait_for("Find out more:", kS, start));
    ASSERT_TRUE(term->wait_for(kPrompt, kS, start));
    const std::string out = term->text.substr(start);
    EXPECT_EQ(out.rfind("help\r\nAvailable commands:\r\n", 0), 0u) << out;
    for(const char* name : {"device_info", "echo", "exit", "free", "help", "log", "sleep", "uptime"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name;
    }
}

TEST_F(CliIntercomLink, FullDataMessageReachesTheShell) {
    term->open();
    const std::string word(57, 'w');
    const size_t start = term->text.size();
    term->type("echo " + word + "\r"); // 63 bytes: one message
    ASSERT_TRUE(term->wait_for(done(word), kS, start)) << term->text.substr(start);
}

TEST_F(CliIntercomLink, ExitSendsDisconnectAndANewSpawnStartsAfresh) {
    term->open();
    term->type("echo first\r");
    ASSERT_TRUE(term->wait_for(done("first")));
    term->type("exit\r");
    ASSERT_TRUE(term->wait_disconnect());
    EXPECT_EQ(term->kinds.back(), 'X');

    const size_t from = term->open();
    EXPECT_NE(term->text.find(kBanner, from), std::string::npos);
    // An empty history: Up recalls nothing.
    const size_t start = term->text.size();
    term->type("\x1b[A");
    term->run(100 * kMs);
    EXPECT_EQ(term->text.find("echo first", start), std::string::npos);
    EXPECT_EQ(term->disconnects, 1u);
}

TEST_F(CliIntercomLink, PeerDisconnectDuringARunningCommandEndsItQuietly) {
    term->open();
    term->type("log\r");
    ASSERT_TRUE(term->wait_for("Press CTRL+C to stop..."));
    term->run(100 * kMs);
    term->disconnect();
    term->run(500 * kMs);
    EXPECT_EQ(term->disconnects, 0u); // nothing is sent back
    // The service waited for the command and the shell: it answers again.
    const size_t from = term->open();
    term->type("echo back\r");
    EXPECT_TRUE(term->wait_for(done("back"), kS, from));
    EXPECT_EQ(count_of(log(), "CliIntercom"), 0u) << log(); // no warnings
}

TEST_F(CliIntercomLink, TypeAheadDuringACommandRunsAfterIt) {
    term->open();
    const size_t start = term->text.size();
    term->type("sleep\r");
    term->run(20 * kMs);
    term->type("echo after\r");
    ASSERT_TRUE(term->wait_for(done("after"), 3 * kS, start));
    const std::string out = term->text.substr(start);
    EXPECT_LT(out.find("slept"), out.find("after\r\n"));
}

TEST_F(CliIntercomLink, KeysSentRightAfterSpawnReachTheNewShell) {
    term->spawn();
    term->type("echo quick\r");
    ASSERT_TRUE(term->wait_for(done("quick"), 2 * kS)) << term->text;
}

TEST_F(CliIntercomLink, SecondSpawnRestartsTheShell) {
    term->open();
    term->type("echo old\r");
    ASSERT_TRUE(term->wait_for(done("old")));
    const size_t from = term->open();
    EXPECT_NE(term->text.find(kBanner, from), std::string::npos);
    EXPECT_EQ(term->disconnects, 0u);
    const size_t start = term->text.size();
    term->type("\x1b[A"); // the new shell has no history
    term->run(100 * kMs);
    EXPECT_EQ(term->text.find("echo old", start), std::string::npos);
    term->type("echo new\r");
    EXPECT_TRUE(term->wait_for(done("new"), kS, start));
    EXPECT_NE(log().find("Spawn while connected"), std::string::npos) << log();
}

TEST_F(CliIntercomLink, DisconnectWhileIdleIsIgnored) {
    term->disconnect();
    term->run(50 * kMs);
    term->open();
    term->type("exit\r");
    ASSERT_TRUE(term->wait_disconnect());
    term->disconnect(); // both ends closing at once
    term->run(50 * kMs);
    term->open();
    term->type("echo alive\r");
    EXPECT_TRUE(term->wait_for(done("alive")));
}

// Keys typed into one connection that is then ended never show in the next.
struct StaleCase {
    const char* name;
    bool shell_exits_first; // else the peer ends the connection
    bool with_disconnect;   // the peer sends Disconnect before its Spawn
};

void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class CliIntercomStale : public CliIntercomLink, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(CliIntercomStale, NextShellStartsClean) {
    const StaleCase& c = GetParam();
    term->open();
    // The service is held in a send while the burst comes in, so the burst
    // waits for it in one piece.
    peer->set_reading(false);
    term->type(c.shell_exits_first ? "help\rexit\r" : "help\r");
    term->run(50 * kMs);
    term->type("echo stale");
    if(c.with_disconnect) term->disconnect();
    term->spawn();
    term->type("echo fresh\r");
    term->run(100 * kMs);
    peer->set_reading(true);
    ASSERT_TRUE(term->wait_for(done("fresh"), 2 * kS)) << term->text;
    EXPECT_EQ(term->disconnects, c.shell_exits_first ? 1u : 0u);
    ASSERT_EQ(count_of(term->text, kBanner), 2u);
    const std::string next = term->text.substr(term->text.rfind(kBanner));
    EXPECT_EQ(next.find("stale"), std::string::npos) << next;
    EXPECT_NE(next.find("917>: echo fresh\r\nfresh\r\n"), std::string::npos) << next;
}

INSTANTIATE_TEST_SUITE_P(Ends, CliIntercomStale,
    ::testing::Values(StaleCase{"RestartBySpawn", false, false},
        StaleCase{"PeerDisconnect", false, true}, StaleCase{"DataWhileIdle", true, false},
        StaleCase{"DataWhileIdleThenDisconnect", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliIntercomLink, MalformedMessagesAreDroppedWithAWarning) {
    const std::vector<std::vector<uint8_t>> bad = {
        {},                   // no status byte
        {0xC0},               // type 3
        {0xC2, 'a', 'b'},     // type 3 with a length
        {0x00, 'x'},          // Spawn with a payload
        {0x01},               // Spawn with a length
        {0x41, 'x'},          // Disconnect with a length
        {0x40, 'x'},          // Disconnect with a payload
        {0x85, 'a', 'b'},     // shorter than its length
        {0x81, 'a', 'b'},     // longer than its length
    };
    // While idle none of them opens a shell.
    for(const auto& m : bad) peer->send_frame(static_cast<uint8_t>(Channel::Cli), m);
    term->run(100 * kMs);
    EXPECT_TRUE(term->text.empty()) << term->text;
    EXPECT_EQ(count_of(log(), "Dropped malformed message"), bad.size()) << log();

    // While connected none of them reaches, restarts or ends the shell.
    term->open();
    const size_t start = term->text.size();
    term->type("echo ");
    for(const auto& m : bad) peer->send_frame(static_cast<uint8_t>(Channel::Cli), m);
    term->type("ok\r");
    ASSERT_TRUE(term->wait_for(kPrompt, kS, start));
    EXPECT_EQ(term->text.substr(start), "echo ok\r\n" + done("ok"));
    EXPECT_EQ(term->disconnects, 0u);
    EXPECT_EQ(count_of(term->text, kBanner), 1u);
    EXPECT_EQ(count_of(log(), "Dropped malformed message"), 2 * bad.size());
    EXPECT_NE(log().find("status 0xc2, size 3"), std::string::npos) << log();
}

TEST_F(CliIntercomLink, LastOutputGoesOutBeforeDisconnect) {
    term->open();
    // The link stalls while the shell prints and exits: its output and its
    // end are both waiting when the link moves again.
    peer->set_reading(false);
    term->type("help\recho last words\rexit\r");
    term->run(300 * kMs);
    peer->set_reading(true);
    ASSERT_TRUE(term->wait_disconnect(2 * kS)) << term->text;
    term->run(50 * kMs);
    EXPECT_EQ(term->kinds.back(), 'X');
    EXPECT_EQ(std::count(term->kinds.begin(), term->kinds.end(), 'X'), 1);
    EXPECT_NE(term->text.find("Find out more:"), std::string::npos);
    EXPECT_NE(term->text.find(done("last words") + "exit"), std::string::npos) << term->text;
}

TEST_F(CliIntercomLink, FullShellInputIsRetriedWithoutSpinning) {
    term->open();
    const size_t start = term->text.size();
    term->type("sleep\r");
    term->run(20 * kMs);
    // More than the pipe and the stream hold, while nobody reads them.
    const std::string word(1500, 'k');
    term->type("echo " + word + "\r");
    term->run(100 * kMs);
    const RunTime before = run_time_of("CliIntercomSrv");
    term->run(500 * kMs);
    const RunTime after = run_time_of("CliIntercomSrv");
    ASSERT_GT(after.total, before.total);
    const double share =
        static_cast<double>(after.task - before.task) / static_cast<double>(after.total - before.total);
    EXPECT_LT(share, 0.05);
    // What found no room was dropped, with a warning, and the link went on:
    // the kept part of the line runs once Enter comes.
    ASSERT_TRUE(term->wait_for(done("slept"), 2 * kS, start)) << term->text.substr(start);
    size_t lost = 0;
    const std::string& text = log();
    const std::regex dropped("Terminal input full: ([0-9]+) bytes dropped");
    for(std::sregex_iterator it(text.begin(), text.end(), dropped), end; it != end; ++it) {
        lost += std::stoul((*it)[1]);
    }
    EXPECT_GT(lost, 0u) << text;
    term->type("\r");
    const std::string kept(1501 - lost, 'k'); // the line's end was among the lost bytes
    ASSERT_TRUE(term->wait_for(done(kept), 5 * kS, start)) << lost;
}

// A paste while "top" runs: every byte is read as it comes, so the Ctrl+C
// after it stops the table within one refresh, and the connection ends and
// starts again as usual.
TEST_F(CliIntercomLink, PasteDuringTopThenCtrlCDisconnectAndSpawn) {
    term->open();
    term->type("top\r");
    ASSERT_TRUE(term->wait_for("%CPU"));
    term->type(std::string(2000, 'p'));
    term->run(300 * kMs);
    const size_t before_stop = term->text.size();
    const uint64_t sent_at = sim::now_ns();
    term->type("\x03");
    ASSERT_TRUE(term->wait_for(kPrompt, 1100 * kMs, before_stop)) << term->text.substr(before_stop);
    EXPECT_LT(sim::now_ns() - sent_at, 1000 * kMs);
    term->type("echo still\r");
    ASSERT_TRUE(term->wait_for(done("still"), kS, before_stop));
    EXPECT_EQ(log().find("Terminal input full"), std::string::npos) << log();

    term->disconnect();
    term->run(100 * kMs);
    const size_t from = term->open();
    EXPECT_NE(term->text.find(kBanner, from), std::string::npos);
    term->type("echo again\r");
    EXPECT_TRUE(term->wait_for(done("again"), kS, from));
}

// A peer that leaves while "top" runs: the command stops, and the next
// Spawn on the same link finds a working shell.
TEST_F(CliIntercomLink, TopStopsWhenItsPeerLeaves) {
    term->open();
    term->type("top\r");
    ASSERT_TRUE(term->wait_for("%CPU"));
    term->type(std::string(2000, 'p'));
    term->disconnect();
    term->run(1500 * kMs);
    EXPECT_FALSE(task_exists("top"));
    EXPECT_FALSE(task_exists("CliShell"));
    const size_t from = term->open();
    term->type("echo back\r");
    EXPECT_TRUE(term->wait_for(done("back"), kS, from));
}

// While the service waits for a shell to end, Spawns and Disconnects pile
// up beyond the queue: the link goes on, and the last of them decides.
TEST_F(CliIntercomLink, ControlEventsBeyondTheQueueNeverHoldUpTheLink) {
    term->open();
    term->type("sleep\r");
    term->run(20 * kMs);
    term->disconnect(); // the service now waits for "sleep" to end
    term->run(20 * kMs);
    for(int i = 0; i < 3; ++i) {
        term->spawn();
        term->disconnect();
    }
    const size_t from = term->text.size();
    term->spawn();
    const uint64_t sent_at = sim::now_ns();
    peer->send(static_cast<uint8_t>(Channel::StatusLights), std::vector<uint8_t>{1});
    ASSERT_TRUE(term->run_until([] { return !probe_arrivals.empty(); }, 2 * kS));
    EXPECT_LT(probe_arrivals.front() - sent_at, 200 * kMs);
    // After "sleep" the last Spawn holds: one fresh shell that answers.
    ASSERT_TRUE(term->wait_for(kPrompt, 3 * kS, from)) << term->text.substr(from);
    term->type("echo last\r");
    EXPECT_TRUE(term->wait_for(done("last"), kS, from));
    EXPECT_EQ(term->disconnects, 0u);
}

// Keys typed while "log" runs never hold up the link's other channels.
TEST_F(CliIntercomLink, OtherChannelsNeverWaitBehindTypedKeys) {
    term->open();
    term->type("log\r");
    ASSERT_TRUE(term->wait_for("Press CTRL+C to stop..."));
    term->type(std::string(1500, 'k'));
    const uint64_t sent_at = sim::now_ns();
    peer->send(static_cast<uint8_t>(Channel::StatusLights), std::vector<uint8_t>{1, 2, 3});
    ASSERT_TRUE(term->run_until([] { return !probe_arrivals.empty(); }, 2 * kS));
    EXPECT_LT(probe_arrivals.front() - sent_at, 200 * kMs);
    const size_t before_stop = term->text.size();
    term->type("\x03");
    EXPECT_TRUE(term->wait_for(kPrompt, 500 * kMs, before_stop));
}

TEST_F(CliIntercomLink, HundredShellsLeaveTheHeapAsItWas) {
    term->open();
    term->type("exit\r");
    ASSERT_TRUE(term->wait_disconnect());
    term->run(50 * kMs);
    const size_t free_before = memmgr_get_free_heap();
    // Ended by the shell, by the peer, and by a restarting Spawn in turn.
    for(int i = 0; i < 100; ++i) {
        term->open();
        if(i % 3 == 0) {
            term->type("exit\r");
            ASSERT_TRUE(term->wait_disconnect()) << i;
        } else if(i % 3 == 1) {
            term->disconnect();
        }
        if(HasFailure()) return;
    }
    term->disconnect();
    term->run(50 * kMs);
    EXPECT_FALSE(task_exists("CliShell"));
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

// The peer program's session over the same link, its keyboard and screen
// pipes.
struct SessionCase {
    const char* name;
    std::string keys;
    bool close_keyboard;
    bool banner;        // output came before the end
    const char* shown;  // on the screen
    const char* ending; // the session's last words
};

void PrintTo(const SessionCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerShellSession : public CliIntercomLink, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(PeerShellSession, RelaysAndEndsCleanly) {
    const SessionCase& c = GetParam();
    int keyboard[2];
    int screen[2];
    ASSERT_EQ(pipe(keyboard), 0);
    ASSERT_EQ(pipe(screen), 0);
    ASSERT_EQ(write(keyboard[1], c.keys.data(), c.keys.size()), static_cast<ssize_t>(c.keys.size()));
    if(c.close_keyboard) close(keyboard[1]);
    EXPECT_EQ(shell_session(*peer, {.in_fd = keyboard[0], .out_fd = screen[1], .raw = true}), 0);
    fcntl(screen[0], F_SETFL, O_NONBLOCK);
    std::string shown;
    char buffer[4096];
    for(ssize_t n; (n = read(screen[0], buffer, sizeof(buffer))) > 0;) shown.append(buffer, static_cast<size_t>(n));
    for(int fd : {keyboard[0], screen[0], screen[1]}) close(fd);
    if(!c.close_keyboard) close(keyboard[1]);

    EXPECT_EQ(shown.find(kBanner) != std::string::npos, c.banner) << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - strlen(c.ending)), c.ending) << shown;
    // Either way the device's shell is gone and the next Spawn finds it idle.
    term->run(100 * kMs);
    EXPECT_FALSE(task_exists("CliShell"));
    term->open();
    EXPECT_EQ(log().find("Spawn while connected"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerShellSession,
    ::testing::Values(SessionCase{"EndOfInput", "echo hi\r", true, true, "hi\r\n", "\r\n[disconnected]\r\n"},
        SessionCase{"LeaveKey", "\x1d", false, false, "[connected]", "\r\n[disconnected]\r\n"},
        SessionCase{"DeviceCloses", "exit\r", false, true, "917>: exit", "\r\n[closed by the device]\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
