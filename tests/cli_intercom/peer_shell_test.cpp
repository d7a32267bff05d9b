// How `k37_peer shell` packs typed bytes into terminal messages.
#include "shell_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace intercom_peer;

namespace {

using Payloads = std::vector<std::string>;

// One test case: the keyboard reads fed in order, every payload expected across all of them in
// order, and whether the leave key was seen.
struct KeysCase {
    const char* name;
    std::vector<std::string> reads; // what each read of the keyboard gave
    Payloads sent;                  // payloads in order, all reads taken
    // Only the LeaveKeyStopsTaking case sets this; every other case expects the keys to still be
    // taking input.
    bool left = false;
};

// Lets the test framework print a failing case by its name rather than by its raw bytes.
void PrintTo(const KeysCase& c, std::ostream* os) {
    *os << c.name;
}

// Turns each byte payload into a string, so whole payload lists compare with EXPECT_EQ and print
// readably.
Payloads as_strings(const std::vector<std::vector<uint8_t>>& payloads) {
    Payloads out;
    for(const auto& p : payloads) out.emplace_back(p.begin(), p.end());
    return out;
}

class ShellKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(ShellKeys, PacksWholeSequences) {
    const KeysCase& c = GetParam();
    TerminalKeys keys;
    Payloads sent;
    // take() runs after every read, so a sequence split across reads shows up late. For example,
    // "x\x1b[" gives "x" at once, and "\x1b[3~y" appears only after the next read supplies "3~y".
    for(const std::string& read : c.reads) {
        keys.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(read.data()), read.size()));
        for(auto& p : as_strings(keys.take())) sent.push_back(std::move(p));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(keys.left(), c.left);
    // The long-input case expects a 63-byte first payload, so this bound holds there only if
    // kTerminalMaxData is at least 63.
    for(const std::string& p : sent) EXPECT_LE(p.size(), kTerminalMaxData);
}

// 60 plus the 6 bytes of "\x1b[1;5C" is 66, which crosses 63. The sequence then moves whole into
// the next payload rather than being cut.
const std::string a60(60, 'a');
const std::string a63(63, 'a');

// The lambda at the end names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Keys, ShellKeys,
    ::testing::Values(KeysCase{"EnterStaysCr", {"ls\r"}, {"ls\r"}},
        KeysCase{"CtrlCPassesThrough", {"\x03"}, {"\x03"}},
        KeysCase{"LongInputIn63ByteMessages", {a63 + "bcd"}, {a63, "bcd"}},
        KeysCase{"ArrowInOneMessage", {"\x1b[A"}, {"\x1b[A"}},
        KeysCase{"SequenceNotCutAtTheLimit", {a60 + "\x1b[1;5C"}, {a60, "\x1b[1;5C"}},
        KeysCase{"SequenceAcrossReadsWaits", {"x\x1b[", "3~y"}, {"x", "\x1b[3~y"}},
        KeysCase{"FunctionKey", {"\x1bOP"}, {"\x1bOP"}},
        KeysCase{"AltKey", {"\x1b" "b"}, {"\x1b" "b"}},
        KeysCase{"EscEscIsTwoKeys", {"\x1b\x1b[B"}, {"\x1b\x1b[B"}},
        KeysCase{"LeaveKeyStopsTaking", {"ab\x1d" "cd", "ef"}, {"ab"}, true},
        // Variants of the shell's keys go out in the shell's forms.
        KeysCase{"HomeVariants", {"\x1b[1~\x1b[7~\x1bOH"}, {"\x1b[H\x1b[H\x1b[H"}},
        KeysCase{"EndVariants", {"\x1b[4~\x1b[8~\x1bOF"}, {"\x1b[F\x1b[F\x1b[F"}},
        KeysCase{"ApplicationArrows", {"\x1bOA\x1bOB\x1bOC\x1bOD"}, {"\x1b[A\x1b[B\x1b[C\x1b[D"}},
        KeysCase{"CtrlArrowVariants", {"\x1bOd\x1bOc\x1b[5D\x1b[5C"},
            {"\x1b[1;5D\x1b[1;5C\x1b[1;5D\x1b[1;5C"}},
        KeysCase{"KeypadEnter", {"ls\x1bOM"}, {"ls\r"}},
        KeysCase{"MappedAcrossReads", {"x\x1b[", "1~y"}, {"x", "\x1b[Hy"}},
        KeysCase{"ShellFormsUnchanged", {"\x1b[H\x1b[F\x1b[1;5C\x1b[3~"}, {"\x1b[H\x1b[F\x1b[1;5C\x1b[3~"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Below 100 columns a warning line comes back, ending in CR LF. From 100 up there is none, and 0
// gives none either.
TEST(ShellWidth, WarnsOnlyBelowTheShellsColumns) {
    EXPECT_EQ(narrow_terminal_warning(80), "[this terminal is 80 columns wide; the shell's layout needs 100]\r\n");
    EXPECT_EQ(narrow_terminal_warning(99).empty(), false);
    EXPECT_EQ(narrow_terminal_warning(100), "");
    EXPECT_EQ(narrow_terminal_warning(200), "");
    EXPECT_EQ(narrow_terminal_warning(0), ""); // not a terminal
}

// A lone ESC could start a sequence, so feed holds it back and take returns nothing. Only flush
// releases it as a payload of its own.
TEST(ShellKeysQuiet, LoneEscGoesOutOnFlush) {
    TerminalKeys keys;
    const uint8_t esc = 0x1B;
    keys.feed(std::span<const uint8_t>(&esc, 1));
    EXPECT_TRUE(keys.take().empty());
    EXPECT_TRUE(keys.holding());
    keys.flush();
    EXPECT_EQ(as_strings(keys.take()), Payloads{"\x1b"});
}

} // namespace
