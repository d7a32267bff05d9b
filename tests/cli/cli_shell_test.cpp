// The shell end to end from a pipe fixture: a shell thread on one side of a
// pipe, the test typing into the other side and reading back every byte.

#include "fw_test.h"

#include "cli/cli.h"
#include "cli/shell/cli_shell.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"
#include "mivo/core/record.h"
#include "mivo/core/thread.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/cli_k37/cli_k37.h"

#include <cmsis_sim.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

// printf as firmware code sees it: the calling thread's standard output.
#include "print/mivo_stdio_redirect.h"

namespace {

// A fresh line, then the default ">: " marker. A named prompt such as "dev" prints as "\r\ndev>:
// ".
constexpr const char* kPrompt = "\r\n>: ";

// An empty message of the day, so the first read holds only the prompt.
void quiet_motd(void*) {}

// A shell on Bob's side; the test is Alice.
struct Terminal {
    // Alice's side belongs to the test and Bob's side to the shell, and both are freed in close().
    PipeSideBundle pipe{};
    CliShell* shell = nullptr;

    explicit Terminal(CliRegistry* registry, const char* prompt = nullptr,
        CliShellMotd motd = quiet_motd) {
        // The shell runs on Bob's side of an 8192-byte pipe. The log flood test compares its
        // output size with this figure.
        pipe = pipe_alloc(8192, 1);
        shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
        // The prompt is set before start, because changing it on a running shell fails a check
        // (see PromptChangesOnlyWhileStopped).
        if(prompt) cli_shell_set_prompt(shell, prompt);
        cli_shell_start(shell);
        // 20 ms gives the new shell thread time to print its prompt before the first read.
        mivo_delay_ms(20);
    }

    // Sends every byte, checks that the pipe accepted all of them, then sleeps settle_ms so the
    // shell can act on them and write its echo. Longer bursts pass a larger wait.
    void type(const std::string& text, uint32_t settle_ms = 50) {
        EXPECT_EQ(pipe_send(pipe.alices_side, text.data(), text.size()), text.size());
        mivo_delay_ms(settle_ms);
    }

    // Everything the shell printed so far.
    std::string read() {
        std::string text;
        // Drains in chunks for as long as bytes are waiting. After each chunk it waits 5 ms, so
        // output the shell is still writing ends up in the same read. It stops at the first check
        // that finds nothing after such a pause.
        while(size_t n = pipe_bytes_available(pipe.alices_side)) {
            std::string chunk(n, '\0');
            // Trimmed to what the receive actually returned, which can be less than n.
            chunk.resize(pipe_receive(pipe.alices_side, chunk.data(), n));
            text += chunk;
            mivo_delay_ms(5);
        }
        return text;
    }

    // Ctrl+D, then the thread ends.
    void close() {
        // Ctrl+D ends the shell thread. It must be joined before the shell is freed, and both pipe
        // sides are freed only after that.
        type("\x04");
        cli_shell_join(shell);
        cli_shell_free(shell);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    }
};

// Wraps the argument text in brackets, so leading and trailing spaces passed by the shell show up
// in the output.
void print_args(PipeSide*, MivoString* args, void*) {
    printf("[%s]", mivo_string_get_cstr(args));
}

// Stays busy for 200 ms, long enough to test typing ahead and notifications sent while a command
// runs.
void slow_command(PipeSide*, MivoString*, void*) {
    mivo_delay_ms(200);
    printf("slow done");
}

void noop(PipeSide*, MivoString*, void*) {}

// Every command gets the same no-op callback, default flags and a 2048 stack, so only the names
// matter to the listing and completion tests.
CliRegistry* registry_of(std::initializer_list<const char*> names) {
    CliRegistry* registry = cli_registry_alloc();
    for(const char* name : names) {
        cli_registry_add_command_ex(registry, name, CliCommandFlagDefault, noop, nullptr, 2048);
    }
    return registry;
}

// Pads a name to the 30-column cell used by the help list and the completion grid; every name
// passed here is shorter than 30.
std::string cell(const std::string& name) {
    return name + std::string(30 - name.size(), ' ');
}

TEST(CliShell, PromptUnknownCommandAndArguments) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "args", CliCommandFlagDefault, print_args, nullptr, 2048);
        Terminal t(registry, "dev");
        EXPECT_EQ(t.read(), "\r\ndev>: ");
        t.type("nope\r");
        // An unknown command is echoed, then a red error naming it, then the prompt again.
        EXPECT_EQ(t.read(), "nope\r\n\033[31mcould not find command `nope`, try `help`\033[0m\r\ndev>: ");
        t.type("args   a b \r");
        // From "args   a b ", one separating space is dropped and the trailing space is trimmed,
        // but the extra leading spaces stay: the command gets "  a b".
        EXPECT_EQ(t.read(), "args   a b \r\n[  a b]\r\ndev>: ");
        t.type("   \r");
        // A blank line is only echoed; no command runs and nothing is reported.
        EXPECT_EQ(t.read(), "   \r\ndev>: ");
        t.close();
        cli_registry_free(registry);
    }));
}

// The caller's names come first, sorted, followed by the built-ins "?", "exit" and "help", three
// 30-column cells per row in green. Five caller names plus three built-ins fill two full rows and
// one row of two.
TEST(CliShell, HelpListsBothRegistriesInRowsOfThree) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = registry_of({"e", "d", "c", "b", "a"});
        Terminal t(registry);
        t.read();
        t.type("help\r");
        const std::string expected = "help\r\nAvailable commands:\r\n\033[32m" + cell("a") + cell("b") +
                                     cell("c") + "\r\n" + cell("d") + cell("e") + cell("?") + "\r\n" +
                                     cell("exit") + cell("help") +
                                     "\033[0m\r\nFind out more: docs/shell.md" + kPrompt;
        EXPECT_EQ(t.read(), expected);
        t.close();
        cli_registry_free(registry);
    }));
    // The address is the project's own document.
    EXPECT_TRUE(std::filesystem::is_regular_file(K37_SOURCE_DIR "/docs/shell.md"));
}

// A "help" in the caller's registry runs in place of the built-in and gets "me" as its argument.
TEST(CliShell, CallersCommandShadowsBuiltin) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "help", CliCommandFlagDefault, print_args, nullptr, 2048);
        Terminal t(registry);
        t.read();
        t.type("help me\r");
        EXPECT_EQ(t.read(), std::string("help me\r\n[me]") + kPrompt);
        t.close();
        cli_registry_free(registry);
    }));
}

struct EditCase {
    const char* name;
    std::string keys;
    // Only the bytes printed after the initial prompt was read.
    std::string echo; // after the first prompt
};

TEST(CliLineEditor, KeysEchoExactly) {
    // Columns are absolute and the prompt ">: " takes three, so the first character sits at column
    // 4 and the end of "ab" is column 6. Inserting mid-line wraps the character in insert-mode on
    // and off. Ctrl+W clears back to the start of the word, keeping "ab " at column 7. Ctrl+Left
    // on "ls  " stops right after "ls", at column 6.
    const std::vector<EditCase> cases = {
        {"typing", "ab", "ab"},
        {"left right clamp", "\033[D\033[Ca\033[C\033[D\033[D", "a\033[1D"},
        {"insert inside", "ac\033[Db", "ac\033[1D\033[4hb\033[4l"},
        {"backspace at start rings", "\x7f", "\a"},
        {"backspace inside", "abc\033[D\x08", "abc\033[1D\033[1Dc\033[0K\033[1D"},
        {"home and end", "ab\033[H\033[F", "ab\033[4G\033[6G"},
        {"ctrl left to line start", "abc\033[1;5D", "abc\033[4G"},
        {"ctrl left stops after word", "ls  \033[1;5D", "ls  \033[6G"},
        {"ctrl right", "ab cd\033[H\033[1;5C", "ab cd\033[4G\033[6G"},
        {"ctrl w empties one word", "abc\x17", "abc\033[4G\033[0K\033[4G"},
        {"ctrl w keeps earlier words", "ab cd\x17", "ab cd\033[7G\033[0K\033[7G"},
        {"ctrl c", "ab\x03", "ab^C\r\n>: "},
        {"ctrl l", "ab\x0c", "ab\033[2J\033[3J\033[1;1H>: ab\033[6G"},
        {"alt and lf ignored", "\033[1;2A\n\033x", ""},
        {"raw arrow byte", "ab\x81", "ab\033[1D"},
        {"unknown sequences leave no tail", "a\033[3~\033OP\033[15~\033[200~b",
            "ab"},
        // A UTF-8 character is one unit, refused with the bell; its
        // continuation bytes are never keys (0x81 would be Left, 0x83 Up).
        {"two-byte characters refused", "a\xC3\x81\xC4\x83" "b", "a\a\ab"},
        {"three and four bytes", "\xE2\x82\xAC\xF0\x9F\x98\x80", "\a\a"},
        {"alt and a character", "\033\xC3\x81" "a", "a"},
        {"broken character dropped", "\xC3" "ab", "ab"},
        {"esc restarts a sequence", "ab\033[3\033[D", "ab\033[1D"},
        {"unknown sequence is bounded", std::string("a\033[") + std::string(20, '1') + "b", "a11111b"},
        {"osc ended by bel", "a\033]0;a title\007b", "ab"},
        {"osc ended by st", "a\033]52;c;" + std::string(200, 'Z') + "\033\\b", "ab"},
        {"dcs", "a\033P1$r\033\\b", "ab"},
        {"esc in a string starts a sequence", "a\033]0;x\033[Db", "a\033[1D\033[4hb\033[4l"},
    };
    // Each case boots its own system, so no case inherits history, a half-parsed sequence or
    // editor state from another.
    for(const EditCase& c : cases) {
        EXPECT_TRUE(fw_test::run_booted([&c] {
            CliRegistry* registry = cli_registry_alloc();
            Terminal t(registry);
            // Clears the initial prompt out of the pipe, so the echo below is compared alone.
            EXPECT_EQ(t.read(), kPrompt);
            t.type(c.keys);
            EXPECT_EQ(t.read(), c.echo) << c.name;
            t.close();
            cli_registry_free(registry);
        })) << c.name;
    }
}

// "args " plus padding makes a 2100-character line, and all of it is echoed. Of 200 more 'y', only
// 100 are taken (2200 - 2100) and each of the other 100 rings the bell, so the editor holds at
// most 2200 characters. Enter then passes everything after "args " to the command.
TEST(CliLineEditor, LineLengthLimitRingsTheBell) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "args", CliCommandFlagDefault, print_args, nullptr, 2048);
        Terminal t(registry);
        t.read();
        const size_t free_before = memmgr_get_free_heap();
        std::string line = "args ";
        line += std::string(2100 - line.size(), 'x');
        // A 2100-byte burst needs a longer wait than the default 50 ms.
        t.type(line, 200);
        EXPECT_EQ(t.read(), line);
        // A long scripted line fits; the editor stops at its limit.
        const std::string more(200, 'y');
        t.type(more, 200);
        const std::string echoed = t.read();
        const size_t accepted = 2200 - 2100;
        EXPECT_EQ(echoed, std::string(accepted, 'y') + std::string(200 - accepted, '\a'));
        // The heap taken by a line this long must stay under 8192 bytes.
        EXPECT_GT(memmgr_get_free_heap() + 8192, free_before);
        t.type("\r", 200);
        const std::string out = t.read();
        // The argument is the x padding plus the 100 accepted 'y'.
        EXPECT_NE(out.find("[" + line.substr(5) + std::string(accepted, 'y') + "]"), std::string::npos);
        t.close();
        cli_registry_free(registry);
    }));
}

// Entering "c1" twice stores it once. Up recalls it, redrawing from column 1 with the prompt and
// clearing to the end of the line, and a second Up prints nothing. Down returns to an empty line,
// and Down again prints nothing.
TEST(CliLineEditor, HistoryKeepsEachLineOnceAndNineAtMost) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = registry_of({"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"});
        Terminal t(registry);
        t.type("c1\rc1\r");
        t.read();
        t.type("\033[A");
        EXPECT_EQ(t.read(), "\033[1G>: c1\033[0K");
        t.type("\033[A"); // the only entry: nothing more
        EXPECT_EQ(t.read(), "");
        t.type("\033[B");
        EXPECT_EQ(t.read(), "\033[1G>: \033[0K");
        t.type("\033[B");
        EXPECT_EQ(t.read(), "");

        // After ten commands, nine presses of Up reach c1 and never c0, so history holds nine
        // entries at most.
        for(int i = 0; i < 10; i++) t.type("c" + std::to_string(i) + "\r", 20);
        t.read();
        for(int i = 0; i < 9; i++) t.type("\033[A", 10);
        std::string browsed = t.read();
        EXPECT_NE(browsed.find(">: c1\033[0K"), std::string::npos);
        EXPECT_EQ(browsed.find(">: c0\033[0K"), std::string::npos);
        t.type("\033[A");
        EXPECT_EQ(t.read(), ""); // beyond the oldest

        // Editing a recalled line works on a copy.
        t.type("x");
        EXPECT_EQ(t.read(), "x");
        for(int i = 0; i < 9; i++) t.type("\033[A", 10);
        EXPECT_TRUE(t.read().ends_with("\033[1G>: c1\033[0K"));
        t.close();
        cli_registry_free(registry);
    }));
}

// Enter on a recalled line runs it and moves it to the front instead of adding a duplicate.
// Afterwards Up gives "args 1", then "args 2", then nothing.
TEST(CliLineEditor, EnterRunsARecalledLineAndMovesItToTheFront) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "args", CliCommandFlagDefault, print_args, nullptr, 2048);
        Terminal t(registry);
        t.type("args 1\rargs 2\r");
        t.read();
        t.type("\033[A\033[A\r");
        // Two presses of Up redraw "args 2" and then "args 1". Enter runs "args 1", which prints
        // "[1]".
        EXPECT_EQ(t.read(), std::string("\033[1G>: args 2\033[0K\033[1G>: args 1\033[0K\r\n[1]") + kPrompt);
        t.type("\033[A");
        EXPECT_EQ(t.read(), "\033[1G>: args 1\033[0K");
        t.type("\033[A");
        EXPECT_EQ(t.read(), "\033[1G>: args 2\033[0K");
        t.type("\033[A");
        EXPECT_EQ(t.read(), "");
        t.close();
        cli_registry_free(registry);
    }));
}

TEST(CliShell, ExitAndCtrlDEndTheShell) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        Terminal t(registry);
        t.read();
        t.type("exit\r");
        // "exit" prints only its own echo and the line break, with no new prompt.
        EXPECT_EQ(t.read(), "exit\r\n");
        // The thread has stopped by the time type() returns, so it is freed here without a join.
        EXPECT_EQ(mivo_thread_get_state(t.shell->thread), MivoThreadStateStopped);
        cli_shell_free(t.shell);
        pipe_free(t.pipe.alices_side);
        pipe_free(t.pipe.bobs_side);

        Terminal d(registry);
        d.read();
        d.type("text\x04");
        // Ctrl+D ends the shell even with unfinished text on the line, and echoes as "^D".
        EXPECT_EQ(d.read(), "text^D");
        EXPECT_EQ(mivo_thread_get_state(d.shell->thread), MivoThreadStateStopped);
        cli_shell_free(d.shell);
        pipe_free(d.pipe.alices_side);
        pipe_free(d.pipe.bobs_side);
        cli_registry_free(registry);
    }));
}

// A shell whose peer is already gone ends at once and writes nothing, not even the banner that
// cli_main_motd would print.
TEST(CliShell, BrokenPipeEndsTheShellWithoutABanner) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        pipe_free(pipe.alices_side);
        CliShell* shell = cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_start(shell);
        cli_shell_join(shell);
        // An empty pipe shows that no byte was written, not even the banner.
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 0u);
        cli_shell_free(shell);
        pipe_free(pipe.bobs_side);

        // Asked to, it still frees the pipe it was given.
        pipe = pipe_alloc(64, 1);
        pipe_free(pipe.alices_side);
        shell = cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, registry, nullptr);
        // From here the shell frees Bob's side when it exits, so the test does not free it below.
        cli_shell_free_pipe_on_exit(shell);
        // Measured just before start, so the rise seen after join comes from what the ending shell
        // releases.
        const size_t free_before = memmgr_get_free_heap();
        cli_shell_start(shell);
        cli_shell_join(shell);
        EXPECT_GT(memmgr_get_free_heap(), free_before);
        cli_shell_free(shell);

        // Gone while running: the shell ends once the rest is read.
        Terminal t(registry);
        t.read();
        pipe_free(t.pipe.alices_side);
        cli_shell_join(t.shell);
        cli_shell_free(t.shell);
        pipe_free(t.pipe.bobs_side);
        cli_registry_free(registry);
    }));
}

// "args x" arrives 10 ms into the 200 ms command and is not echoed while it runs. It is echoed and
// run after the next prompt. The 400 ms wait covers both commands.
TEST(CliShell, TypeAheadDuringACommandIsActedOnAfterIt) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "slow", CliCommandFlagDefault, slow_command, nullptr, 2048);
        cli_registry_add_command_ex(registry, "args", CliCommandFlagDefault, print_args, nullptr, 2048);
        Terminal t(registry);
        t.read();
        t.type("slow\r", 10);
        t.type("args x\r", 400);
        EXPECT_EQ(t.read(), std::string("slow\r\nslow done") + kPrompt + "args x\r\n[x]" + kPrompt);
        t.close();
        cli_registry_free(registry);
    }));
}

// Runs a second shell on the same pipe the command was given and blocks until that shell ends;
// "back" then shows control has returned. It is registered below with a 4096 stack.
void nested_shell_command(PipeSide* pipe, MivoString*, void*) {
    CliRegistry* registry = cli_registry_alloc();
    CliShell* shell = cli_shell_alloc(quiet_motd, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "sub");
    cli_shell_start(shell);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
    printf("back");
}

TEST(CliShell, ExitInANestedShellEndsOnlyThatShell) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "nest", CliCommandFlagDefault, nested_shell_command, nullptr, 4096);
        Terminal t(registry);
        t.read();
        t.type("nest\r");
        // The inner shell prints its own "sub" prompt on the shared pipe.
        EXPECT_EQ(t.read(), "nest\r\n\r\nsub>: ");
        t.type("exit\r");
        // "exit" ends only the inner shell. The outer one prints "back" and its prompt, and the
        // next line shows it still serves commands.
        EXPECT_EQ(t.read(), std::string("exit\r\nback") + kPrompt);
        t.type("nope\r");
        EXPECT_EQ(t.read(), std::string("nope\r\n\033[31mcould not find command `nope`, try `help`\033[0m") + kPrompt);
        t.close();
        cli_registry_free(registry);
    }));
}

// Changing the prompt on a shell that has already started fails the check.
TEST(CliShell, PromptChangesOnlyWhileStopped) {
    EXPECT_EQ(fw_test::run_crashing([] {
        Terminal t(cli_registry_alloc());
        cli_shell_set_prompt(t.shell, "late");
    }), "mivo_check failed");
}

// --- completions

TEST(CliCompletions, SingleCandidateIsInsertedAtOnce) {
    // "he" matches only the built-in "help", so it is inserted at once and the line is redrawn
    // from column 4.
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = registry_of({"echo", "free"});
        Terminal t(registry);
        t.read();
        t.type("he\t");
        EXPECT_EQ(t.read(), "he\033[4Ghelp\033[0K");
        // Ctrl+C drops the line, so the next case starts on an empty one.
        t.type("\x03");
        t.read();
        t.type("  ec\t");
        // Leading spaces are kept: "  ec" becomes "  echo".
        EXPECT_EQ(t.read(), "  ec\033[4G  echo\033[0K");
        t.close();
        cli_registry_free(registry);
    }));
}

// What Enter runs is what the screen shows: after a completion in mid-line
// the terminal's cursor is back where the editor's is.
TEST(CliCompletions, MidLineCompletionKeepsTheCursor) {
    // With the cursor after "he" in "hexyz", Tab completes only the word before the cursor and
    // keeps "xyz". It redraws from column 4 and then puts the cursor back at column 8 (4 + length
    // of "help"). 'Q' is inserted there, so Enter runs "helpQxyz", exactly as shown on screen.
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = registry_of({"echo", "free"});
        Terminal t(registry);
        t.read();
        t.type("hexyz\033[D\033[D\033[D");
        EXPECT_EQ(t.read(), "hexyz\033[1D\033[1D\033[1D");
        t.type("\t");
        EXPECT_EQ(t.read(), "\033[4Ghelpxyz\033[0K\033[8G");
        t.type("Q");
        EXPECT_EQ(t.read(), "\033[4hQ\033[4l");
        t.type("\r");
        EXPECT_EQ(t.read(), "\r\n\033[31mcould not find command `helpQxyz`, try `help`\033[0m" + std::string(kPrompt));
        t.close();
        cli_registry_free(registry);
    }));
}

// The seven matches fill three columns in row order: a1 a2 a3, a4 a5 a6, a7. The first is selected
// in reverse video, then the cursor goes back up three rows to column 5, just after "a". Each move
// redraws only the old cell, now plain, and the new cell, now reversed.
TEST(CliCompletions, GridOpensMovesAndSelects) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = registry_of({"a1", "a2", "a3", "a4", "a5", "a6", "a7", "b"});
        Terminal t(registry);
        t.read();
        t.type("a\t");
        std::string grid = "\n\r\033[7m" + cell("a1") + "\033[0m" + cell("a2") + cell("a3") + "\r\n" +
                           cell("a4") + cell("a5") + cell("a6") + "\r\n" + cell("a7") +
                           "\033[0J\033[3A\033[5G";
        EXPECT_EQ(t.read(), "a" + grid);
        // Left from 0 wraps to 6.
        t.type("\033[D");
        EXPECT_EQ(t.read(), "\n\r\033[1G" + cell("a1") + "\033[1G\033[2B\033[1G\033[7m" + cell("a7") +
                                "\033[0m\033[3A\033[5G");
        // Down from 6 goes to 1.
        t.type("\033[B");
        // Columns 1, 31 and 61 start the three 30-column cells, so column 31 is the second cell.
        EXPECT_EQ(t.read(), "\n\r\033[2B\033[1G" + cell("a7") + "\033[2A\033[1G\033[31G\033[7m" +
                                cell("a2") + "\033[0m\033[1A\033[5G");
        // Up from 1 goes to the bottom of column 0 (6), Right wraps 6 to 0, Up
        // from 0 goes to the bottom of column 2 (5); Enter inserts that one.
        t.type("\033[A\033[C\033[A");
        const std::string moves = t.read();
        EXPECT_NE(moves.find("\033[7m" + cell("a7")), std::string::npos) << moves;
        EXPECT_NE(moves.find("\033[7m" + cell("a1")), std::string::npos) << moves;
        EXPECT_TRUE(moves.ends_with("\033[1G\033[1B\033[61G\033[7m" + cell("a6") + "\033[0m\033[2A\033[5G"))
            << moves;
        t.type("\r");
        // Enter writes "a6" over "a" from column 4, clears the grid below and leaves the cursor at
        // column 6.
        EXPECT_EQ(t.read(), "\033[4Ga6\033[0K\033[6G\033[0J\033[6G");
        t.type("\x03");
        t.read();
        // Typing closes the grid and inserts.
        t.type("\tz");
        std::string out = t.read();
        EXPECT_NE(out.find("\033[4G\033[0J\033[4Gz"), std::string::npos) << out;
        t.close();
        cli_registry_free(registry);
    }));
}

// "args" sorts after a1..a7, giving eight candidates with "args" alone in the last row. Up from a1
// picks a6, and Left from a1 wraps to "args". The second Enter runs "args" with empty arguments,
// printing "[]".
TEST(CliCompletions, SelectionFromTheGrid) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = registry_of({"a1", "a2", "a3", "a4", "a5", "a6", "a7"});
        cli_registry_add_command_ex(registry, "args", CliCommandFlagDefault, print_args, nullptr, 2048);
        Terminal t(registry);
        t.read();
        // Candidates a1..a7, args: Up from 0 goes to the bottom of column 2.
        t.type("a\t");
        t.read();
        t.type("\033[A");
        t.read();
        t.type("\r");
        EXPECT_EQ(t.read(), "\033[4Ga6\033[0K\033[6G\033[0J\033[6G");
        t.type(" \x03");
        t.read();
        t.type("a\t\033[D\r\r");
        std::string out = t.read();
        EXPECT_NE(out.find("\033[4Gargs\033[0K"), std::string::npos) << out;
        EXPECT_NE(out.find("[]"), std::string::npos) << out;
        t.close();
        cli_registry_free(registry);
    }));
}

// After a space the word is an argument, so Tab shows a red "no completions" below and puts the
// cursor back at column 7. Esc closes that message.
TEST(CliCompletions, ArgumentsHaveNoCompletions) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = registry_of({"a"});
        Terminal t(registry);
        t.read();
        t.type("a b\t");
        EXPECT_EQ(t.read(), "a b\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[7G");
        t.type("\033");
        // A lone ESC only becomes a key after the parser's time-out, so the wait lets it happen
        // before the read.
        mivo_delay_ms(20);
        EXPECT_EQ(t.read(), "\033[7G\033[0J\033[7G");
        t.close();
        cli_registry_free(registry);
    }));
}

// --- notifications

struct Notifier {
    // The notifier thread's target, the text it sends, and a flag set only after the print call
    // returns, so the test can see whether the call is still blocked.
    CliShell* shell;
    const char* text;
    bool done;
};

// Runs on its own thread, copies the text into a MivoString for the call, and sets done once the
// call returns.
int32_t notify_thread(void* context) {
    Notifier* n = static_cast<Notifier*>(context);
    MivoString* text = mivo_string_alloc_set_str(n->text);
    cli_shell_notification_print(n->shell, text);
    mivo_string_free(text);
    n->done = true;
    return 0;
}

// Commands get only a pipe, so notify_self reaches its shell through this pointer, which the test
// sets.
CliShell* g_shell = nullptr;

// Sends a notification to the shell that is running this very command. The call must return,
// because the shell cannot print it until the command ends.
void notify_self(PipeSide*, MivoString*, void*) {
    MivoString* text = mivo_string_alloc_set_str("from the command");
    cli_shell_notification_print(g_shell, text);
    mivo_string_free(text);
    printf("returned");
}

TEST(CliShell, NotificationsPrintAboveThePrompt) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "slow", CliCommandFlagDefault, slow_command, nullptr, 2048);
        Terminal t(registry, "dev");
        t.read();
        t.type("ab");
        t.read();
        Notifier n{t.shell, "a\r\nb", false};
        MivoThread* thread = mivo_thread_alloc_ex("Notifier", 2048, notify_thread, &n);
        mivo_thread_start(thread);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        EXPECT_TRUE(n.done);
        // Each line of "a\r\nb" gets its own "[dev]" prefix and a clear to end of line. Then the
        // prompt and the typed "ab" are redrawn, with the cursor at column 9 (6 for "dev>: " plus
        // 2).
        EXPECT_EQ(t.read(), "\033[1G\033[96m[dev]\033[0m a\033[0m\033[0K\r\n"
                            "\033[96m[dev]\033[0m b\033[0m\033[0K\r\n"
                            "\033[1Gdev>: ab\033[0K\033[9G");

        // While a command runs the notification waits for its end.
        t.type("\x03slow\r", 10);
        t.read();
        Notifier m{t.shell, "late\r\n", false};
        thread = mivo_thread_alloc_ex("Notifier", 2048, notify_thread, &m);
        mivo_thread_start(thread);
        mivo_delay_ms(50);
        EXPECT_FALSE(m.done);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        EXPECT_EQ(t.read(), std::string("slow done\r\ndev>: \033[1G\033[96m[dev]\033[0m late\033[0m\033[0K\r\n"
                                        "\033[96m[dev]\033[0m \033[0m\033[0K\r\n\033[1Gdev>: \033[0K\033[7G"));
        t.close();
        cli_registry_free(registry);
    }));
}

// Whether the command runs on its own thread or on the shell thread, a notification to its own
// shell returns at once. Only "returned" and the prompt appear.
TEST(CliShell, NotificationsThatCouldNeverBeServedReturnAtOnce) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "self", CliCommandFlagDefault, notify_self, nullptr, 2048);
        cli_registry_add_command_ex(
            registry, "self_here", CliCommandFlagUseShellThread, notify_self, nullptr, 2048);
        Terminal t(registry);
        g_shell = t.shell;
        t.read();
        t.type("self\r");
        EXPECT_EQ(t.read(), std::string("self\r\nreturned") + kPrompt);
        t.type("self_here\r");
        EXPECT_EQ(t.read(), std::string("self_here\r\nreturned") + kPrompt);
        t.close();
        cli_registry_free(registry);
    }));
}

// After the shell has ended, the print call returns within the same tick instead of waiting.
TEST(CliShell, NotificationToAnEndedShellReturnsAtOnce) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        PipeSideBundle pipe = pipe_alloc(256, 1);
        CliShell* shell = cli_shell_alloc(quiet_motd, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_start(shell);
        mivo_delay_ms(10);
        pipe_send(pipe.alices_side, "exit\r", 5);
        cli_shell_join(shell);
        MivoString* text = mivo_string_alloc_set_str("too late");
        const uint32_t before = mivo_get_tick();
        cli_shell_notification_print(shell, text);
        EXPECT_EQ(mivo_get_tick(), before);
        mivo_string_free(text);
        cli_shell_free(shell);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        cli_registry_free(registry);
    }));
}

// One untimed round comes first. After that, each of 100 rounds, with banner, a command, a
// completion and Ctrl+C, must leave free heap exactly as it was.
TEST(CliShell, HundredShellsLeaveTheHeapAsItWas) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "args", CliCommandFlagDefault, print_args, nullptr, 2048);
        // One round first, so that lazily made objects of the runtime exist.
        auto round = [registry] {
            Terminal t(registry, "dev", cli_main_motd);
            t.type("args 1\rhe\t\x03");
            t.read();
            t.close();
        };
        round();
        const size_t before = memmgr_get_free_heap();
        for(int i = 0; i < 100; i++) round();
        const size_t after = memmgr_get_free_heap();
        // Prints both figures, so a mismatch shows its size.
        std::cout << "heap free before " << before << ", after 100 shells " << after << std::endl;
        EXPECT_EQ(after, before);
        cli_registry_free(registry);
    }, {.test_stack_size = 16384, .test_priority = 16, .capture_log = true, .before_scheduler = {}}));
}

// --- the built-in commands of the main registry

CliRegistry* main_registry() {
    // The built-in command set is whatever the record named "cli" holds after cli_on_system_start.
    cli_on_system_start();
    return static_cast<CliRegistry*>(mivo_record_open("cli"));
}

// Every built-in uses default flags. device_info, crypto and crypto_test get 4096 of stack and the
// rest 2048. The registry lists its 17 names sorted, while the generated table has 16 rows in
// their own order and no device_info.
TEST(CliCommands, MainRegistryHoldsTheBuiltInCommands) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = main_registry();
        std::vector<std::string> names;
        cli_registry_lock(registry);
        for(auto& entry : cli_registry_get_commands(registry)) {
            names.emplace_back(mivo_string_get_cstr(entry.first));
            EXPECT_EQ(entry.second.flags & (CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio), 0);
            const bool big =
                names.back() == "device_info" || names.back() == "crypto" || names.back() == "crypto_test";
            EXPECT_EQ(entry.second.stack_depth, big ? 4096u : 2048u);
        }
        cli_registry_unlock(registry);
        EXPECT_EQ(names, (std::vector<std::string>{"ble_ibeacon", "ble_per_test", "ble_test", "ble_usart_echo",
                             "crypto", "crypto_test", "device_info", "echo", "free", "free_blocks", "log",
                             "nvm3_test", "top", "uptime", "wifi_calibration", "wifi_cli_test", "wifi_rf_test"}));
        // The generated table keeps the order of the applications list.
        std::vector<std::string> rows;
        for(size_t i = 0; i < TALVRIN_CLI_COMMANDS_COUNT; i++) rows.emplace_back(TALVRIN_CLI_COMMANDS[i].name);
        EXPECT_EQ(rows, (std::vector<std::string>{"wifi_calibration", "free", "crypto_test", "wifi_rf_test",
                            "wifi_cli_test", "free_blocks", "ble_per_test", "crypto", "ble_ibeacon", "top", "log",
                            "ble_usart_echo", "nvm3_test", "echo", "uptime", "ble_test"}));
    }));
}

TEST(CliCommands, BannerAndVersion) {
    ASSERT_TRUE(fw_test::run_booted([] {
        // Checks the banner, the firmware version line with its build text, and the closing
        // prompt. The version and build text are only searched for, as their values change.
        Terminal t(main_registry(), nullptr, cli_main_motd);
        const std::string out = t.read();
        const std::string banner =
            "\033[38;2;255;130;0m\r\n\033[97mWelcome to Orvel \033[93m917\033[97m Command Line "
            "Interface!\r\nRead the manual: [insert docs link here]\r\nRun `help` or `?` to list "
            "available commands\r\n\r\n\033[0mFirmware version: ";
        EXPECT_TRUE(out.starts_with(banner)) << out;
        EXPECT_NE(out.find(" built on "), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with(")\r\n\r\n>: ")) << out;
        t.close();
    }));
}

TEST(CliCommands, EchoFreeAndFreeBlocks) {
    ASSERT_TRUE(fw_test::run_booted([] {
        Terminal t(main_registry());
        t.read();
        t.type("echo\r");
        // "echo" with no argument prints an empty line.
        EXPECT_EQ(t.read(), std::string("echo\r\n\r\n") + kPrompt);
        t.type("echo  two  spaces\r");
        // One separating space is dropped and the inner double spaces are kept: " two  spaces".
        EXPECT_EQ(t.read(), std::string("echo  two  spaces\r\n two  spaces\r\n") + kPrompt);
        t.type("free\r");
        const std::string free_out = t.read();
        const std::regex free_format(
            "free\r\nFree heap size: [0-9]+\r\nTotal heap size: [0-9]+\r\nMinimum heap size: "
            "[0-9]+\r\nMaximum heap block: [0-9]+\r\nPool free: 0\r\nMaximum pool block: 0\r\n\r\n>: ");
        EXPECT_TRUE(std::regex_match(free_out, free_format)) << free_out;
        // The reported total must match memmgr_get_total_heap.
        EXPECT_NE(free_out.find("Total heap size: " + std::to_string(memmgr_get_total_heap()) + "\r\n"),
            std::string::npos);
        t.type("free_blocks\r");
        const std::string blocks = t.read();
        EXPECT_TRUE(blocks.starts_with("free_blocks\r\n")) << blocks;
        EXPECT_TRUE(blocks.ends_with(kPrompt)) << blocks;
        // One or more lines of the form "A <8 hex digits> S <size>", and nothing else between the
        // echo and the prompt.
        EXPECT_TRUE(std::regex_match(blocks,
            std::regex(std::string("free_blocks\r\n(A 0x[0-9a-f]{8} S [0-9]+\r\n)+") + kPrompt)))
            << blocks;
        t.close();
    }));
}

TEST(CliCommands, UptimeFormat) {
    // Booted directly instead of through run_booted, so the test runs the scenario itself. The
    // 4000 s limit covers the wait to the 3723 s mark.
    fw_test::boot([] {
        Terminal t(main_registry());
        t.read();
        // 1 hour, 2 minutes and 3 seconds after the boot.
        mivo_delay_ms(3723000 - mivo_get_tick());
        t.type("uptime\r");
        EXPECT_EQ(t.read(), std::string("uptime\r\nUptime: 00d 01h 02m 03s") + kPrompt);
        t.close();
    });
    fw_test::run_scenario(4000 * sim::kNsPerS);
    EXPECT_TRUE(fw_test::scenario_done()) << fw_test::log_text();
}

TEST(CliCommands, TopPrintsItsTable) {
    ASSERT_TRUE(fw_test::run_booted([] {
        Terminal t(main_registry());
        t.read();
        // "top 0" prints one table without homing the cursor.
        t.type("top 0\r");
        const std::string once = t.read();
        EXPECT_EQ(once.find("\033[1;1H"), std::string::npos) << once;
        EXPECT_TRUE(once.starts_with("top 0\r\nThreads: ")) << once;
        const std::regex heading(
            "Threads: [0-9]+, ISR Time: [0-9]+\\.[0-9]{2}%, Uptime: 0h0m0s\033\\[0K\r\n"
            "Heap: total [0-9]+, free [0-9]+, minimum [0-9]+, max block [0-9]+\033\\[0K\r\n\033\\[0K\r\n");
        EXPECT_TRUE(std::regex_search(once, heading)) << once;
        // The table is exactly 100 columns wide, as on the chip, addresses
        // in eight hex digits.
        const std::string header =
            "AppID             Name                 State       Prio  Stack start  Stack  Stack Min    Heap  %CPU"
            "\033[0K\r\n";
        const size_t header_at = once.find(header);
        ASSERT_NE(header_at, std::string::npos) << once;
        const std::regex row("[^ ]{1,17} *[^ ]{1,20} +(Running|Ready|Blocked|Suspended) +[0-9]+   0x[0-9a-f]{8} "
                             "+[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+\\.[0-9]");
        size_t rows = 0;
        // Rows run until the clear-below sequence. Each row ends in "\033[0K\r\n", which is 6
        // bytes, so the next row starts at end + 6.
        for(size_t at = header_at + header.size(); once.compare(at, 4, "\033[0J") != 0; rows++) {
            const size_t end = once.find("\033[0K\r\n", at);
            ASSERT_NE(end, std::string::npos) << once;
            const std::string line = once.substr(at, end - at);
            EXPECT_EQ(line.size(), 100u) << line;
            EXPECT_TRUE(std::regex_match(line, row)) << line;
            at = end + 6;
        }
        EXPECT_GE(rows, 5u) << once;
        // The command's own thread is in the table, named after the command.
        EXPECT_TRUE(std::regex_search(once, std::regex("\r\n[^ ]+ +top +Running +16   0x[0-9a-f]{8} +2048 ")))
            << once;
        EXPECT_TRUE(once.ends_with(std::string("\033[0J") + kPrompt)) << once;

        t.type("top -1\r");
        const std::string homed = t.read();
        // "top -1" also prints once, but homes the cursor first.
        EXPECT_TRUE(homed.starts_with("top -1\r\n\033[1;1HThreads: ")) << homed;
        EXPECT_TRUE(homed.ends_with(kPrompt));

        // A non-numeric argument repeats the table every 1000 ms. A 2500 ms wait catches the
        // tables at 0, 1000 and 2000 ms, and Ctrl+C with an 1100 ms wait stops it.
        t.type("top abc\r", 2500);
        const std::string repeated = t.read();
        size_t tables = 0;
        for(size_t at = repeated.find("\033[1;1H"); at != std::string::npos;
            at = repeated.find("\033[1;1H", at + 1)) {
            tables++;
        }
        EXPECT_EQ(tables, 3u) << repeated; // at 0, 1000 and 2000 ms
        t.type("\x03", 1100);
        EXPECT_TRUE(t.read().ends_with(kPrompt));
        t.close();
    }));
}

// Logs count debug lines. Each line is under 60 bytes, the bound the flood test uses.
int32_t log_lines(void* context) {
    const int count = *static_cast<int*>(context);
    for(int i = 0; i < count; i++) {
        mivo_log_print_format(MivoLogLevelDebug, "Probe", "line %d of a long and chatty log run", i);
    }
    return 0;
}

TEST(CliCommands, LogStreamsAtItsLevelAndRestoresIt) {
    ASSERT_TRUE(fw_test::run_booted([] {
        Terminal t(main_registry());
        t.read();
        const MivoLogLevel before = mivo_log_get_level();
        // If the level were already debug, the restore check below would prove nothing.
        ASSERT_NE(before, MivoLogLevelDebug);
        t.type("log debug\r");
        EXPECT_EQ(t.read(), "log debug\r\nCurrent log level: debug\r\n"
                            "Use <log ?> to list available log levels\r\n"
                            "Press CTRL+C to stop...\r\n");
        EXPECT_EQ(mivo_log_get_level(), MivoLogLevelDebug);
        mivo_log_print_format(MivoLogLevelDebug, "Probe", "hello %d", 1);
        mivo_delay_ms(150);
        const std::string streamed = t.read();
        // Streamed lines carry the tick, a coloured "[D][Probe]" tag and the message.
        EXPECT_TRUE(std::regex_match(streamed, std::regex("[0-9]+ \033\\[0;34m\\[D\\]\\[Probe\\] \033\\[0mhello 1\r\n")))
            << streamed;
        t.type("\x03", 150);
        EXPECT_EQ(t.read(), kPrompt);
        // Ctrl+C ends streaming and puts back the level that was set before.
        EXPECT_EQ(mivo_log_get_level(), before);

        t.type("log ?\r");
        EXPECT_EQ(t.read(),
            std::string("log ?\r\n"
                        "<log> — start logging using the current level from the system settings\r\n"
                        "<log error> — only critical errors and other important messages\r\n"
                        "<log warn> — non-critical errors and warnings including <log error>\r\n"
                        "<log info> — non-critical information including <log warn>\r\n"
                        "<log default> — the default system log level (equivalent to <log info>)\r\n"
                        "<log debug> — debug information including <log info> (may impact system "
                        "performance)\r\n"
                        "<log trace> — system traces including <log debug> (may impact system "
                        "performance)\r\n") + kPrompt);
        t.close();
    }));
}

TEST(CliCommands, LogNeverHoldsUpTheThreadsThatLog) {
    ASSERT_TRUE(fw_test::run_booted([] {
        Terminal t(main_registry());
        t.read();
        t.type("log trace\r");
        t.read();
        // Nobody reads the terminal: the pipe fills, the command's buffer
        // fills, and further lines are dropped instead of waited on.
        int count = 2000;
        MivoThread* logger = mivo_thread_alloc_ex("Logger", 2048, log_lines, &count);
        const uint32_t start = mivo_get_tick();
        mivo_thread_start(logger);
        mivo_thread_join(logger);
        mivo_thread_free(logger);
        // 2000 lines must be logged within 100 ticks while nobody reads. Once the pipe and the
        // command's buffer are full, the logging thread is not held up.
        EXPECT_LT(mivo_get_tick() - start, 100u);
        mivo_delay_ms(150);
        const std::string out = t.read();
        // More than the 8192-byte pipe arrives, but less than all 2000 lines of up to 60 bytes, so
        // lines were dropped.
        EXPECT_GT(out.size(), 8192u);
        EXPECT_LT(out.size(), 2000u * 60u);
        // What arrives is whole lines.
        EXPECT_TRUE(out.ends_with("log run\r\n")) << out.substr(out.size() - 100);
        t.type("\x03", 150);
        EXPECT_TRUE(t.read().ends_with(kPrompt));
        t.close();
    }));
}

TEST(CliCommands, LogDropsLinesFromInterruptsAndMaskedCode) {
    ASSERT_TRUE(fw_test::run_booted([] {
        Terminal t(main_registry());
        t.read();
        t.type("log\r");
        t.read();
        // A line logged from an interrupt handler.
        sim::raise_irq(6, 10, [] { mivo_log_puts("from an interrupt\r\n"); });
        // One tick lets the raised interrupt run before the next step.
        mivo_delay_tick(1);
        __disable_irq();
        mivo_log_puts("with interrupts masked\r\n");
        __enable_irq();
        mivo_log_puts("from a thread\r\n");
        mivo_delay_ms(150);
        // Only the line from thread context reaches the terminal.
        EXPECT_EQ(t.read(), "from a thread\r\n");
        // The other handlers still got every line.
        EXPECT_NE(fw_test::log_text().find("from an interrupt\r\n"), std::string::npos);
        EXPECT_NE(fw_test::log_text().find("with interrupts masked\r\n"), std::string::npos);
        t.type("\x03", 150);
        EXPECT_TRUE(t.read().ends_with(kPrompt));
        t.close();
    }));
}

TEST(CliCommands, DeviceInfoPrintsKeyValueLines) {
    ASSERT_TRUE(fw_test::run_booted([] {
        Terminal t(main_registry());
        t.read();
        // Reading the device information takes longer, so the wait is 500 ms.
        t.type("device_info\r", 500);
        const std::string out = t.read();
        EXPECT_TRUE(out.starts_with("device_info\r\n")) << out;
        EXPECT_TRUE(out.ends_with(kPrompt)) << out;
        const std::regex line("sl_[a-z0-9_]+ *: [^\r\n]*\r\n");
        size_t lines = 0;
        for(auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
            // Keys are padded so the colon always sits at offset 30, and 26 such lines are
            // expected.
            EXPECT_EQ(it->str().find(':'), 30u) << it->str();
            lines++;
        }
        EXPECT_EQ(lines, 26u) << out;
        t.close();
    }));
}

} // namespace
