// The command registry, the argument helpers and the terminal key parser.

#include "fw_test.h"

#include "cli/cli.h"
#include "cli/shell/cli_ansi.h"
#include "mivo/core/mivo_string.h"
#include "mivo/core/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two separate do-nothing callbacks, so a test can tell from the stored callback address which of
// two registrations the registry kept.
void command_a(PipeSide*, MivoString*, void*) {}
void command_b(PipeSide*, MivoString*, void*) {}

// Lists command names in the order the registry hands them out. The lock is held for the whole
// walk and released before returning, so the list is one consistent snapshot.
std::vector<std::string> names(CliRegistry* registry) {
    std::vector<std::string> out;
    cli_registry_lock(registry);
    // entry.first is the stored name string, so this collects exactly the keys the registry holds.
    for(auto& entry : cli_registry_get_commands(registry)) {
        out.emplace_back(mivo_string_get_cstr(entry.first));
    }
    cli_registry_unlock(registry);
    return out;
}

// Registering a name that already exists replaces the callback, context, flags and stack depth of
// the first entry. It does not add a second entry, so the name is listed once.
TEST(CliRegistry, LastRegistrationOfANameWins) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "help", CliCommandFlagDefault, command_a, nullptr);
        // The _ex form also takes a context pointer and a stack depth. 1234 is chosen only so it
        // is easy to recognise when read back.
        cli_registry_add_command_ex(registry, "help",
            CliCommandFlagParallelSafe | CliCommandFlagUseShellThread, command_b, &context, 1234);
        MivoString* name = mivo_string_alloc_set_str("help");
        CliRegistryCommand found{};
        EXPECT_TRUE(cli_registry_get_command(registry, name, &found));
        EXPECT_EQ(found.execute_callback, &command_b);
        EXPECT_EQ(found.context, &context);
        // The test expects the OR of CliCommandFlagParallelSafe and CliCommandFlagUseShellThread
        // to read back as 9.
        EXPECT_EQ(found.flags, 9);
        EXPECT_EQ(found.stack_depth, 1234u);
        // A single name after two registrations shows the second replaced the first instead of
        // being added next to it.
        EXPECT_EQ(names(registry).size(), 1u);

        // "hel" is a prefix of "help" but must not match, because lookup compares whole names.
        mivo_string_set_str(name, "hel");
        CliRegistryCommand untouched{};
        // Sentinel 77: a failed lookup must leave the caller's output struct as it was.
        untouched.stack_depth = 77;
        EXPECT_FALSE(cli_registry_get_command(registry, name, &untouched));
        EXPECT_EQ(untouched.stack_depth, 77u);
        mivo_string_free(name);
        cli_registry_free(registry);
    }));
}

// Names go in scrambled and come out sorted byte-wise. "?" sorts before letters, and "free" comes
// before "free_blocks" because it is a shorter prefix of it.
TEST(CliRegistry, NamesAreListedAlphabetically) {
    ASSERT_TRUE(fw_test::run_booted([] {
        CliRegistry* registry = cli_registry_alloc();
        for(const char* name : {"uptime", "echo", "?", "free_blocks", "free", "log"}) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, command_a, nullptr);
        }
        EXPECT_EQ(names(registry),
            (std::vector<std::string>{"?", "echo", "free", "free_blocks", "log", "uptime"}));
        cli_registry_free(registry);
    }));
}

// Each call breaks a precondition and must stop the system in mivo_check instead of returning: a
// name with a space, UseShellThread combined with DontAttachStdio, a null callback, and usage
// printing with a null argument. Each needs its own crashing run, because the first failure ends
// the system.
TEST(CliRegistry, MisuseStopsTheSystem) {
    EXPECT_EQ(fw_test::run_crashing([] {
        cli_registry_add_command(cli_registry_alloc(), "a b", CliCommandFlagDefault, command_a, nullptr);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        cli_registry_add_command(cli_registry_alloc(), "ab",
            CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio, command_a, nullptr);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        cli_registry_add_command(cli_registry_alloc(), "ab", CliCommandFlagDefault, nullptr, nullptr);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] { cli_print_usage("cmd", nullptr, "x"); }),
        "mivo_check failed");
}

// One row of the integer-reading table: the input, whether the read succeeds, the value it gives,
// and the text left in args afterwards.
struct IntCase {
    const char* args;
    bool ok;
    int32_t value;
    const char* rest;
};

// The reader takes a leading integer and drops the rest of that word. "250 x" leaves "x", "12abc"
// leaves "", and "-7   tail  \r\n" trims whitespace at both ends to leave "tail". Text that does
// not start with a digit or sign fails, and that includes a leading space or empty text; the
// string is then left untouched.
TEST(CliArgs, ReadIntAndTrim) {
    static constexpr IntCase kCases[] = {
        {"250 x", true, 250, "x"},
        {"12abc", true, 12, ""},
        {"-7   tail  \r\n", true, -7, "tail"},
        {"abc", false, 0, "abc"},
        {" 5", false, 0, " 5"},
        {"", false, 0, ""},
    };
    ASSERT_TRUE(fw_test::run_booted([] {
        for(const IntCase& c : kCases) {
            MivoString* args = mivo_string_alloc_set_str(c.args);
            // Sentinel 99 shows that a failing read never writes the output value.
            int32_t value = 99;
            EXPECT_EQ(args_read_int_and_trim(args, &value), c.ok) << c.args;
            EXPECT_EQ(value, c.ok ? c.value : 99) << c.args;
            // The remainder is checked on failure too, which proves a failed read leaves args
            // unchanged.
            EXPECT_STREQ(mivo_string_get_cstr(args), c.rest) << c.args;
            mivo_string_free(args);
        }
        // The string reader splits off the first word and trims the run of separators after it, so
        // "first  second third" gives "first" and leaves "second third".
        MivoString* args = mivo_string_alloc_set_str("first  second third");
        MivoString* word = mivo_string_alloc();
        EXPECT_TRUE(args_read_string_and_trim(args, word));
        EXPECT_STREQ(mivo_string_get_cstr(word), "first");
        EXPECT_STREQ(mivo_string_get_cstr(args), "second third");
        // As with integers, a leading space makes the word read fail.
        mivo_string_set_str(args, " lead");
        EXPECT_FALSE(args_read_string_and_trim(args, word));
        mivo_string_free(word);
        mivo_string_free(args);
    }));
}

// The first word must hold exactly two hex digits per requested byte. Four digits pass, while
// three, five or a non-hex digit fail, and a second word after a space is allowed. Unlike the
// other readers, args is never shortened, whether or not the read succeeds.
TEST(CliArgs, ReadHexBytes) {
    ASSERT_TRUE(fw_test::run_booted([] {
        struct Case {
            const char* text;
            bool ok;
        };
        for(Case c : {Case{"0aFF", true}, Case{"0aF", false}, Case{"0aFF0", false},
                Case{"0aFG", false}, Case{"0aff rest", true}}) {
            MivoString* args = mivo_string_alloc_set_str(c.text);
            uint8_t bytes[2] = {0, 0};
            EXPECT_EQ(args_read_hex_bytes(args, bytes, 2), c.ok) << c.text;
            if(c.ok) {
                // "0aFF" and "0aff" both decode to 0x0a, 0xff, so upper- and lower-case digits are
                // accepted alike.
                EXPECT_EQ(bytes[0], 0x0a);
                EXPECT_EQ(bytes[1], 0xff);
            }
            EXPECT_STREQ(mivo_string_get_cstr(args), c.text); // the word stays
            mivo_string_free(args);
        }
        uint8_t byte = 5;
        // 'g' is not a hex digit, so the conversion fails and byte keeps its earlier 5.
        EXPECT_FALSE(args_char_to_hex('g', '0', &byte));
        EXPECT_EQ(byte, 5);
    }));
}

// The check consumes at most one byte per call. With "a\x03" waiting, the first call eats 'a' and
// returns false, and the next eats ETX and returns true.
TEST(CliArgs, EtxTestConsumesOneByte) {
    ASSERT_TRUE(fw_test::run_booted([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        // Bob's side becomes this thread's stdio, which is where the check reads from.
        pipe_install_as_stdio(pipe.bobs_side);
        // The pipe is empty but Alice's side is still open, so the call returns false without
        // waiting for input.
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side)); // nothing waits
        pipe_send(pipe.alices_side, "a\x03", 2);
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        // One byte left over shows that only 'a' was taken by the previous call.
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 1u);
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        // Once Alice's side is freed the pipe counts as broken, and the check returns true with
        // nothing left to read.
        pipe_free(pipe.alices_side);
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        // This thread's stdio is detached from Bob's side before that side is freed below.
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        mivo_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.bobs_side);
    }));
}

// Keys the parser gives for a burst of bytes, followed by a time-out.
std::vector<CliKeyCombo> parse(const std::string& bytes) {
    // Feeds the bytes one at a time and keeps each finished key, then calls the time-out. The
    // parser must be back in its initial state afterwards, so no case can leave a half-read
    // sequence behind.
    std::vector<CliKeyCombo> keys;
    CliAnsiParser parser{};
    for(char c : bytes) {
        CliAnsiParserResult r = cli_ansi_parser_feed(&parser, c);
        if(r.is_done) keys.push_back(r.result);
    }
    // The time-out turns a pending lone ESC into CliKeyEsc and "\033O" into Alt+O. A cut-off CSI,
    // string or UTF-8 lead byte gives nothing.
    CliAnsiParserResult r = cli_ansi_parser_feed_timeout(&parser);
    if(r.is_done) keys.push_back(r.result);
    EXPECT_EQ(parser.state, CliAnsiParserStateInitial);
    return keys;
}

// Expected keys are {modifiers, key} pairs, in order.
struct ParseCase {
    const char* name;
    std::string bytes;
    std::vector<std::pair<uint8_t, uint8_t>> keys; // {modifiers, key}
};

// For the bounded cases, "\033[" plus 14 nines is 16 bytes, so the 'x' is the 17th byte and is
// still swallowed. With 15 nines the sequence ends before the 'x', which then comes out as a typed
// key. Modifier 2 (shift) reads as Alt, and a two-digit modifier makes the whole sequence
// unrecognised.
TEST(CliAnsiParser, SequencesGiveTheirKeys) {
    const std::vector<ParseCase> cases = {
        {"plain", "a\r", {{0, 'a'}, {0, CliKeyCR}}},
        {"up", "\033[A", {{0, CliKeyUp}}},
        {"end and home", "\033[F\033[H", {{0, CliKeyEnd}, {0, CliKeyHome}}},
        {"ctrl right", "\033[1;5C", {{CliModKeyCtrl, CliKeyRight}}},
        {"alt left", "\033[1;3D", {{CliModKeyAlt, CliKeyLeft}}},
        {"shift reads as alt", "\033[1;2A", {{CliModKeyAlt, CliKeyUp}}},
        {"meta", "\033[1;9B", {{CliModKeyMeta, CliKeyDown}}},
        {"alt x", "\033x", {{CliModKeyAlt, 'x'}}},
        {"double esc", "\033\033", {{0, CliKeyEsc}}},
        {"lone esc", "\033", {{0, CliKeyEsc}}},
        {"esc brace cut off", "\033[", {}},
        {"lone esc O is alt O", "\033O", {{CliModKeyAlt, 'O'}}},
        {"raw special byte", "\x81\x86", {{0, CliKeyLeft}, {0, CliKeyEnd}}},
        // Sequences without a meaning here are swallowed whole.
        {"delete key", "\033[3~x", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        {"F5", "\033[15~x", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        {"ctrl F5", "\033[15;5~x", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        {"F1..F4", "\033OP\033OQ\033OR\033OSx",
            {{0, CliKeyUnrecognized}, {0, CliKeyUnrecognized}, {0, CliKeyUnrecognized},
                {0, CliKeyUnrecognized}, {0, 'x'}}},
        {"keypad up", "\033OA", {{0, CliKeyUp}}},
        {"home variant", "\033[1~x", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        {"paste start", "\033[200~ab", {{0, CliKeyUnrecognized}, {0, 'a'}, {0, 'b'}}},
        {"two-digit modifier", "\033[1;10Ax", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        // An ESC inside a sequence starts a new one.
        {"esc restarts", "\033[3\033[A", {{0, CliKeyUp}}},
        {"esc restarts after modifiers", "\033[1;\033[B", {{0, CliKeyDown}}},
        // Unknown sequences end at about 16 bytes; what follows is typed.
        {"bounded", "\033[" + std::string(14, '9') + "x", {{0, CliKeyUnrecognized}}},
        {"bounded, then typed", "\033[" + std::string(15, '9') + "x",
            {{0, CliKeyUnrecognized}, {0, 'x'}}},
        // Strings are consumed whole.
        {"osc bel", "\033]2;title\007x", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        {"osc st", "\033]8;;" + std::string(100, 'u') + "\033\\x", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        {"dcs st", "\033P+q544e\033\\x", {{0, CliKeyUnrecognized}, {0, 'x'}}},
        {"string cut off", "\033]0;ti", {}},
        // UTF-8: one unit per character; lone 0x81..0x86 stay keys.
        {"utf-8", "\xC3\x81\xE2\x82\xAC\xF0\x9F\x98\x80",
            {{0, CliKeyUnicode}, {0, CliKeyUnicode}, {0, CliKeyUnicode}}},
        {"alt utf-8", "\033\xC4\x83", {{CliModKeyAlt, CliKeyUnicode}}},
        {"broken utf-8", "\xE2\x82" "x", {{0, 'x'}}},
        {"utf-8 cut off", "\xC3", {}},
    };
    // ASSERT returns from the test when the key count differs, so the loop below never indexes
    // past c.keys.
    for(const ParseCase& c : cases) {
        std::vector<CliKeyCombo> got = parse(c.bytes);
        ASSERT_EQ(got.size(), c.keys.size()) << c.name;
        for(size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].modifiers, c.keys[i].first) << c.name << " key " << i;
            EXPECT_EQ(got[i].key, c.keys[i].second) << c.name << " key " << i;
        }
    }
}

} // namespace
