// The shape every tool application shares, on a small fixture tool: a worker
// that prints every 10 ms, a numeric and an enumerated setter, typed into
// over the simulated link from the main processor's terminal on virtual time.
#include "tool_shell.h"

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "mivo/core/kernel.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "system/tool_app/tool_app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

// printf as firmware code sees it: the calling thread's standard output.
#include "print/mivo_stdio_redirect.h"

using namespace intercom_peer;

namespace {

using tool_shell::kDeadline;
using tool_shell::kMs;
// Passed to tool_app_alloc and tool_app_stop_begin. The banner test looks for the Starting and
// Stopping log lines.
constexpr const char* kTag = "FixtureApp";
// What the second shell's output must contain once it has entered the tool.
constexpr const char* kNestedPrompt = "\r\nfixture>: ";
// How each worker notification starts on the terminal: the tag in colour, then the text. Counting
// this string counts worker lines.
const std::string kTick = "\033[96m[fixture]\033[0m tick ";

// ---------------------------------------------------------------------------
// The fixture tool, as a tool of this firmware would be written.

enum FixtureState : uint8_t {
    FixtureStateIdle = 0,
    FixtureStateRun = 1,
};

// state and the value and mode fields are what the guards check and write. The worker reads exit
// on each round, and fixture_run clears it before starting the worker.
struct FixtureApp {
    MivoString* msg;
    CliShell* shell;
    FixtureState state;
    MivoThread* thread;
    bool exit;
    uint8_t value;
    uint16_t mode;
    uint32_t ticks;
};

// The variants "mode" accepts; the entry with a null name ends the list.
constexpr ToolAppOption kModes[] = {{"fast", 1}, {"slow", 2}, {"off", 3}, {nullptr, 0}};

// Test controls, read by the fixture.
bool fail_start = false;
// Counts fixture_stop calls, so tests can check each session was stopped exactly once.
int stops = 0;

// Notifies once per 10 ms of device time, numbering ticks from 1, until exit is set.
int32_t fixture_worker(void* context) {
    FixtureApp* app = static_cast<FixtureApp*>(context);
    while(!app->exit) {
        tool_app_worker_notify(app, "tick %lu", static_cast<unsigned long>(++app->ticks));
        mivo_delay_ms(10);
    }
    return 0;
}

// Both the tool's stop hook and, from fixture_start, the cleanup of a failed start. It frees app,
// so the pointer must not be used after the call.
void fixture_stop(void* handle) {
    tool_app_stop_begin(kTag, handle);
    FixtureApp* app = static_cast<FixtureApp*>(handle);
    tool_app_worker_stop(app);
    stops++;
    tool_app_free(app);
}

void* fixture_start(CliShell* shell) {
    // Guards expects these defaults, 5 and 1, after every refused command.
    FixtureApp* app = tool_app_alloc<FixtureApp>(kTag, shell);
    app->value = 5;
    app->mode = 1;
    // The failure is announced, the app is released through the stop path, and null is returned.
    // FailedStartLeavesOnlyBuiltIns expects that to leave only built-ins and to cause no second
    // stop.
    if(fail_start) {
        tool_app_notify(app, "\033[31mFailed to bring the fixture up: 0x%lx\033[0m", 0x21ul);
        fixture_stop(app);
        return nullptr;
    }
    tool_app_notify(app, "Fixture up");
    return app;
}

void fixture_run(PipeSide*, MivoString*, void* context) {
    FixtureApp* app = static_cast<FixtureApp*>(context);
    // Without this, an exit flag still set would end the new worker on its first check.
    app->exit = false;
    // Run makes set and mode refuse until stop puts the state back to Idle.
    app->state = FixtureStateRun;
    app->thread = tool_app_worker_start("FixtureWorker", fixture_worker, app);
    // puts adds the newline, so nested() sees "running\r\n".
    puts("running\r");
}

// "stop [ms]": first spends `ms` ending the test, as a radio tool does, so
// the worker may block in a print while the shell waits for this command.
void fixture_halt(PipeSide*, MivoString* args, void* context) {
    FixtureApp* app = static_cast<FixtureApp*>(context);
    int32_t settle = 0;
    // A positive millisecond argument delays the stop. WorkerStopsAtAnyMoment varies it from 0 to
    // 16 ms.
    if(args_read_int_and_trim(args, &settle) && settle > 0) mivo_delay_ms(static_cast<uint32_t>(settle));
    tool_app_worker_stop(app);
    app->state = FixtureStateIdle;
    puts("stopped\r");
}

void fixture_set(PipeSide*, MivoString* args, void* context) {
    FixtureApp* app = static_cast<FixtureApp*>(context);
    // The arguments are the current state, args, the required state Idle, bounds 1 to 10
    // inclusive, and the destination. On refusal the guard prints the reason and the value is left
    // unchanged.
    if(!tool_app_generic_command_guard(app->state, args, FixtureStateIdle, 1, 10, &app->value)) return;
    printf("value %u\r\n", app->value);
}

void fixture_mode(PipeSide*, MivoString* args, void* context) {
    FixtureApp* app = static_cast<FixtureApp*>(context);
    // Same guard for a word from kModes. mode gets the matching variant's number, so "off" sets 3.
    if(!tool_app_generic_enum_arg_command_guard(app->state, FixtureStateIdle, args, kModes, &app->mode)) return;
    printf("mode %u\r\n", app->mode);
}

void fixture_get(PipeSide*, MivoString*, void* context) {
    FixtureApp* app = static_cast<FixtureApp*>(context);
    printf("value %u mode %u\r\n", app->value, app->mode);
}

void fixture_motd(void*) {
    puts("Fixture tool\r");
    // The banner test expects the line "Read the manual: docs/tools/fixture.md" to follow.
    tool_app_print_manual("docs/tools/fixture.md");
}

// The commands the nested prompt resolves. Each handler gets the app that fixture_start returned
// as its context.
constexpr ToolAppSubcommand kSubcommands[] = {
    {"run", fixture_run},
    {"stop", fixture_halt},
    {"set", fixture_set},
    {"mode", fixture_mode},
    {"get", fixture_get},
};

// What tool_app_run works from: prompt, banner, the start and stop hooks, and the subcommands.
constexpr ToolAppRow kRow = {
    .prompt = "fixture",
    .motd = fixture_motd,
    .start = fixture_start,
    .stop = fixture_stop,
    .subcommands = kSubcommands,
    .sequence = ToolAppSequenceShellFirst,
    .start_failed = nullptr,
};

// Registered under "fixture" in SetUp; the tool's whole lifecycle is handed to tool_app_run with
// the row.
void fixture_command(PipeSide* pipe, MivoString*, void*) {
    tool_app_run(kRow, pipe);
}

// ---------------------------------------------------------------------------
// A second shell of the device on a pipe, typed into by a firmware thread.

struct PipeShell {
    // Guards in and out, which both the test thread and the SecondShell firmware thread touch.
    std::mutex mutex;
    std::string in;
    std::string out;
};
// Points at the running fixture's PipeShell. It is set in SetUp before boot and cleared in
// TearDown.
PipeShell* second = nullptr;

// An empty banner, so the second shell's output holds only prompts and command responses.
void quiet_motd(void*) {}

// Runs a second CLI shell over an in-memory pipe: bobs_side is the shell's end and alices_side the
// driver's. Every millisecond it pushes queued input into the pipe and moves everything the shell
// wrote into out.
int32_t second_shell_driver(void*) {
    CliRegistry* registry = static_cast<CliRegistry*>(mivo_record_open("cli"));
    PipeSideBundle pipe = pipe_alloc(8192, 1);
    CliShell* shell = cli_shell_alloc(quiet_motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_start(shell);
    for(;;) {
        {
            std::lock_guard lock(second->mutex);
            if(!second->in.empty()) {
                pipe_send(pipe.alices_side, second->in.data(), second->in.size());
                second->in.clear();
            }
            // Loops until nothing is left. Each chunk is trimmed to the count pipe_receive
            // actually returned.
            while(size_t n = pipe_bytes_available(pipe.alices_side)) {
                std::string chunk(n, '\0');
                chunk.resize(pipe_receive(pipe.alices_side, chunk.data(), n));
                second->out += chunk;
            }
        }
        mivo_delay_ms(1);
    }
}

class ToolApp : public tool_shell::ToolShellTest {
protected:
    PipeShell second_shell;

    // The controls are namespace globals that outlive each fixture object, so they are reset here.
    void SetUp() override {
        fail_start = false;
        stops = 0;
        second = &second_shell;
        boot([] {
            CliRegistry* registry = static_cast<CliRegistry*>(mivo_record_open("cli"));
            // Added to the main registry inside boot's hook, so the link shell and the second
            // shell, which opens the same record, can both run it.
            cli_registry_add_command_ex(registry, "fixture", CliCommandFlagDefault, fixture_command, nullptr, 2048);
            mivo_thread_start(mivo_thread_alloc_ex("SecondShell", 4096, second_shell_driver, nullptr));
        });
    }

    void TearDown() override {
        ToolShellTest::TearDown();
        // second points into this fixture, so it is cleared as the test ends.
        second = nullptr;
    }

    size_t enter() {
        return ToolShellTest::enter("fixture", "fixture");
    }

    // Copied under the lock, because the driver thread appends to out.
    std::string second_out() {
        std::lock_guard lock(second_shell.mutex);
        return second_shell.out;
    }
    void second_type(const std::string& text) {
        std::lock_guard lock(second_shell.mutex);
        second_shell.in += text;
    }

    size_t ticks_after(size_t from) {
        // Counts worker lines in the raw transcript from raw offset from onward.
        return tool_shell::count(term->text, kTick, from);
    }
};

TEST_F(ToolApp, BannerStartLineAndPrompt) {
    const size_t from = enter();
    ASSERT_TRUE(term->wait_for("Fixture up", kDeadline, from));
    const std::string out = term->text.substr(from);
    EXPECT_NE(out.find("Fixture tool\r\nRead the manual: docs/tools/fixture.md\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[96m[fixture]\033[0m Fixture up\033[0m\033[0K\r\n"), std::string::npos) << out;
    // Leaving ends the tool, so the stop hook runs once here.
    leave();
    EXPECT_EQ(stops, 1);
    EXPECT_NE(fw_test::log_text().find("Starting"), std::string::npos);
    EXPECT_NE(fw_test::log_text().find("Stopping"), std::string::npos);
}

// A stop from a subcommand (the shell waits for it) and one after "exit"
// (the shell has ended), at offsets that land the stop before, in and after
// the worker's prints: the stop returns, and no worker line follows it.
TEST_F(ToolApp, WorkerStopsAtAnyMoment) {
    // Offsets in ms after run, spread over the 10 ms tick period so the stop lands before, during
    // and after a print.
    const std::vector<uint64_t> offsets = {0, 1, 2, 3, 5, 7, 9, 10, 11, 14, 19, 20, 26, 33};
    for(const bool by_exit : {false, true}) {
        enter();
        for(const uint64_t offset : offsets) {
            SCOPED_TRACE((by_exit ? "exit at " : "stop at ") + std::to_string(offset) + " ms");
            // In exit mode, each offset after the first needs a new session because leave ended
            // the last one; the first reuses the enter above.
            if(by_exit && offset != offsets.front()) enter();
            EXPECT_EQ(nested("run"), "running\r\n");
            term->run(offset * kMs);
            size_t stopped_at = 0;
            if(by_exit) {
                stopped_at = leave();
            } else {
                // offset % 17 gives stop a settle time from 0 to 16 ms; offset 19, for example,
                // settles for 2 ms.
                EXPECT_EQ(nested("stop " + std::to_string(offset % 17), &stopped_at), "stopped\r\n");
            }
            // 100 ms is ten tick periods, plenty for a worker still alive to print.
            term->run(100 * kMs);
            EXPECT_EQ(ticks_after(stopped_at), 0u) << term->text.substr(stopped_at);
        }
        if(!by_exit) leave();
        // Stop mode uses one session and so one stop. Exit mode adds one stop per offset, and
        // stops is never reset between passes, so the total is 14 + 1 = 15.
        EXPECT_EQ(stops, by_exit ? static_cast<int>(offsets.size()) + 1 : 1);
    }
    // Some ticks must have appeared overall, so the zero counts above are not met just because no
    // worker ever printed.
    EXPECT_GT(ticks_after(0), 10u);
}

// While one tool runs, a tool typed in another shell is refused and the
// first goes on; once the first has ended, the other shell gets the slot.
TEST_F(ToolApp, OneToolAtATime) {
    enter();
    nested("run");
    // 50 ms lets the worker tick about five times before the second shell tries.
    term->run(50 * kMs);
    const size_t before = term->text.size();
    second_type("fixture\r");
    term->run(200 * kMs);
    const std::string refused = second_out();
    // The refusal is followed by the second shell's main prompt, showing it never entered the
    // tool.
    EXPECT_NE(refused.find("fixture\r\n\033[31mAnother tool is running\033[0m\r\n\r\n>: "), std::string::npos)
        << refused;
    // The first tool keeps ticking through the refusal.
    EXPECT_GT(ticks_after(before), 5u);
    EXPECT_EQ(nested("stop"), "stopped\r\n");
    leave();

    second_type("fixture\r");
    term->run(200 * kMs);
    // Searches only past the refusal, so the prompt found belongs to the new session.
    EXPECT_NE(second_out().find(kNestedPrompt, refused.size()), std::string::npos) << second_out();
    second_type("exit\r");
    term->run(200 * kMs);
    // One stop from the first session and one from the second shell's exit.
    EXPECT_EQ(stops, 2);
}

// A start that fails shows its line, leaves the nested shell with its
// built-ins only and is not stopped a second time on exit.
TEST_F(ToolApp, FailedStartLeavesOnlyBuiltIns) {
    fail_start = true;
    const size_t from = enter();
    // Waits for the end of the failure line, including the resets, erase-to-end and CRLF the
    // notification adds.
    ASSERT_TRUE(term->wait_for("up: 0x21\033[0m\033[0m\033[0K\r\n", kDeadline, from));
    EXPECT_NE(term->text.find("\033[96m[fixture]\033[0m \033[31mFailed to bring the fixture up: 0x21\033[0m", from),
        std::string::npos)
        << term->text.substr(from);
    // The failed start ran fixture_stop itself.
    EXPECT_EQ(stops, 1);
    const std::string help = nested("help");
    // help pads each command name to 30 columns. A list of only ?, exit and help shows no
    // subcommand was installed.
    auto column = [](std::string name) {
        name.resize(30, ' ');
        return name;
    };
    // Compares only up to the trailing "Find out more: " line.
    EXPECT_EQ(help.substr(0, help.find("Find out more: ")),
        "Available commands:\r\n\033[32m" + column("?") + column("exit") + column("help") + "\r\n\033[0m\r\n")
        << help;
    EXPECT_EQ(nested("run"), "\033[31mcould not find command `run`, try `help`\033[0m");
    leave();
    // Exit did not call the stop hook a second time.
    EXPECT_EQ(stops, 1);
}

struct GuardCase {
    const char* name;
    bool running; // the worker runs while the line is typed
    std::string line;
    std::string output;
};

TEST_F(ToolApp, Guards) {
    const std::string red = "\033[31m";
    const std::string end = "\033[0m";
    const std::string variants = "available variants:\r\n  fast  slow  off\r\n";
    // The bounds come from fixture_set's guard: 1 to 10.
    const std::string bounds = red + "argument out of bounds; expected >= 1, <= 10\r\n" + end;
    const std::string numeric = red + "expected numeric argument\r\n" + end;
    const std::vector<GuardCase> cases = {
        {"StateMismatchNumeric", true, "set 3", red + "invalid state 1; expected to be in state 0\r\n" + end},
        {"StateMismatchEnumListsNothing", true, "mode slow",
            red + "invalid state 1; expected to be in state 0\r\n" + end},
        {"NoNumber", false, "set", numeric},
        {"WordForNumber", false, "set many", numeric},
        {"Negative", false, "set -1", bounds},
        {"BelowMin", false, "set 0", bounds},
        {"AboveMax", false, "set 11", bounds},
        {"NoWord", false, "mode", red + "expected string argument\r\n" + end + variants},
        {"UnknownVariant", false, "mode turbo", red + "unrecognized variant\r\n" + end + variants},
        {"VariantIsCaseSensitive", false, "mode Fast", red + "unrecognized variant\r\n" + end + variants},
        {"VariantIsAWholeWord", false, "mode fas", red + "unrecognized variant\r\n" + end + variants},
    };
    enter();
    for(const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // For the state cases the worker runs, so state is Run (1) while the guards require Idle
        // (0).
        if(c.running) nested("run");
        EXPECT_EQ(nested(c.line), c.output);
        if(c.running) nested("stop");
        // A refusal changes nothing.
        EXPECT_EQ(nested("get"), "value 5 mode 1\r\n");
    }
    // Both bounds are inclusive: 10 and 1 are both accepted.
    EXPECT_EQ(nested("set 10"), "value 10\r\n");
    EXPECT_EQ(nested("set 1"), "value 1\r\n");
    EXPECT_EQ(nested("mode off"), "mode 3\r\n");
    EXPECT_EQ(nested("get"), "value 1 mode 3\r\n");
    leave();
}

} // namespace
