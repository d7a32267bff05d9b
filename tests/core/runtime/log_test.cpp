// The log: line layout per level, level filtering, handlers, raw output and
// limited lines.
#include "fw_test.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/log_limit.h"

#include <cmsis_sim.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each handler write is kept as its own string, so a test can check how a line was split into
// writes, while all() joins them in order for checks on the full text.
struct Recorder {
    std::vector<std::string> writes;
    std::string all() const {
        std::string text;
        for(const auto& w : writes) text += w;
        return text;
    }
};

// Log handler that appends exactly size bytes to the Recorder behind context, so the data does not
// need to end in a NUL byte.
void record(const uint8_t* data, size_t size, void* context) {
    static_cast<Recorder*>(context)->writes.emplace_back(reinterpret_cast<const char*>(data), size);
}

// Pairs a level with the start its header must have: a colour escape and a bracketed letter.
// Default and None both expect the reset escape and a blank letter.
struct LineCase {
    MivoLogLevel level;
    const char* expected_decoration;
};

const LineCase kLines[] = {
    {MivoLogLevelError, "\033[0;31m[E]"},
    {MivoLogLevelWarn, "\033[0;33m[W]"},
    {MivoLogLevelInfo, "\033[0;32m[I]"},
    {MivoLogLevelDebug, "\033[0;34m[D]"},
    {MivoLogLevelTrace, "\033[0;35m[T]"},
    {MivoLogLevelDefault, "\033[0m[ ]"},
    {MivoLogLevelNone, "\033[0m[ ]"},
};

class LogLine : public ::testing::TestWithParam<LineCase> {};

// Three writes per line: a header of tick, space, decoration, "[tag] " and the reset escape, then
// the formatted body, then "\r\n". The level is raised to Trace first so that every parameter,
// Trace included, passes the filter.
TEST_P(LogLine, IsThreeWritesInTheFixedLayout) {
    Recorder rec;
    uint32_t tick = 0;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_set_level(MivoLogLevelTrace);
        mivo_log_add_handler({record, &rec});
        mivo_delay_tick(1500 - mivo_get_tick());
        tick = mivo_get_tick();
        mivo_log_print_format(GetParam().level, "Init", "OK %d", 7);
    }));
    // For the Error case this gives "1500 " + "\033[0;31m[E]" + "[Init] \033[0m".
    const std::string header =
        std::to_string(tick) + " " + GetParam().expected_decoration + "[Init] \033[0m";
    ASSERT_EQ(rec.writes.size(), 3u);
    EXPECT_EQ(rec.writes[0], header);
    EXPECT_EQ(rec.writes[1], "OK 7");
    EXPECT_EQ(rec.writes[2], "\r\n");
    EXPECT_EQ(tick, 1500u);
}

INSTANTIATE_TEST_SUITE_P(AllLevels, LogLine, ::testing::ValuesIn(kLines));

// With the level at Warn, Info and Debug lines are filtered out. Warn passes, and Default passes
// whatever the level is. That leaves 2 lines × 3 writes = 6 writes, and the bodies sit at indices
// 1 and 4.
TEST(Log, LinesAboveTheLevelAreDropped) {
    Recorder rec;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_add_handler({record, &rec});
        mivo_log_set_level(MivoLogLevelWarn);
        mivo_log_print_format(MivoLogLevelInfo, "T", "dropped");
        mivo_log_print_format(MivoLogLevelDebug, "T", "dropped");
        mivo_log_print_format(MivoLogLevelWarn, "T", "kept");
        mivo_log_print_format(MivoLogLevelDefault, "T", "always");
    }));
    ASSERT_EQ(rec.writes.size(), 6u);
    EXPECT_EQ(rec.writes[1], "kept");
    EXPECT_EQ(rec.writes[4], "always");
}

// Default is not stored as itself: reading the level back gives Info. A value outside the enum (7)
// fails a check and halts the run.
TEST(Log, LevelSetting) {
    MivoLogLevel after_default = MivoLogLevelNone;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_set_level(MivoLogLevelDefault);
        after_default = mivo_log_get_level();
    }));
    EXPECT_EQ(after_default, MivoLogLevelInfo);
    EXPECT_EQ(fw_test::run_crashing([] { mivo_log_set_level(static_cast<MivoLogLevel>(7)); }),
        "mivo_check failed");
}

// Each call is one write of just the digits: no padding, no "0x" prefix, lowercase hex, and zero
// prints as a single "0".
TEST(Log, NumbersWithoutPadding) {
    Recorder rec;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_add_handler({record, &rec});
        mivo_log_putu32(4294967295u);
        mivo_log_putu32(0);
        mivo_log_puthex32(0x1A);
        mivo_log_puthex32(0xFFFFFFFFu);
        mivo_log_puthex32(0);
    }));
    EXPECT_EQ(rec.writes, (std::vector<std::string>{"4294967295", "0", "1a", "ffffffff", "0"}));
}

// A handler is identified by the pair of callback and context. Re-adding the same pair returns
// false, while the same callback with another context counts as a new handler. Removal returns
// true once and then false, so only b sees "y".
TEST(Log, HandlersAreUniqueAndNewestFirst) {
    Recorder a, b;
    bool add1 = false, add2 = true, add_other_context = false, remove1 = false, remove2 = true;
    std::vector<std::string> order;
    ASSERT_TRUE(fw_test::run_booted([&] {
        add1 = mivo_log_add_handler({record, &a});
        add2 = mivo_log_add_handler({record, &a});
        add_other_context = mivo_log_add_handler({record, &b});
        mivo_log_puts("x");
        remove1 = mivo_log_remove_handler({record, &a});
        remove2 = mivo_log_remove_handler({record, &a});
        mivo_log_puts("y");
    }));
    EXPECT_TRUE(add1);
    EXPECT_FALSE(add2);
    EXPECT_TRUE(add_other_context);
    EXPECT_TRUE(remove1);
    EXPECT_FALSE(remove2);
    EXPECT_EQ(a.all(), "x");
    EXPECT_EQ(b.all(), "xy");
}

TEST(Log, NewestHandlerReceivesEachWriteFirst) {
    // Static because the handlers are captureless lambdas, which convert to plain function
    // pointers and cannot reach locals. It is cleared so a repeated run starts empty.
    static std::string sequence;
    sequence.clear();
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_add_handler({[](const uint8_t*, size_t, void*) { sequence += "old "; }, nullptr});
        mivo_log_add_handler({[](const uint8_t*, size_t, void*) { sequence += "new "; }, nullptr});
        mivo_log_puts("z");
    }));
    EXPECT_EQ(sequence, "new old ");
}

// A handler with a null callback and a null string passed to puts both fail a check.
TEST(Log, MisuseStops) {
    EXPECT_EQ(fw_test::run_crashing([] { mivo_log_add_handler({nullptr, nullptr}); }),
        "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] { mivo_log_puts(nullptr); }), "mivo_check failed");
}

// Inside the interrupt the formatted line is dropped entirely, but raw puts bytes still reach the
// handlers. The one-tick delay gives the raised interrupt a chance to run before the booted run
// ends.
TEST(Log, InterruptOutputSkipsLinesButPassesRawBytes) {
    Recorder rec;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_add_handler({record, &rec});
        sim::raise_irq(7, 10, [] {
            mivo_log_print_format(MivoLogLevelError, "Isr", "dropped");
            mivo_log_puts("raw");
        });
        mivo_delay_tick(1);
    }));
    EXPECT_EQ(rec.all(), "raw");
}

// A handler that sleeps inside one write, so the writing thread holds the
// log's lock for a while.
void record_and_hold(const uint8_t* data, size_t size, void* context) {
    record(data, size, context);
    // Only the exact text "hold" sleeps, so only the Holder task's write keeps the lock; the
    // Masked and After lines never match.
    if(std::string(reinterpret_cast<const char*>(data), size) == "hold") mivo_delay_tick(20);
}

// Timeline: the first masked line is written while the lock is free. The holder then starts, and
// five ticks later it is inside its 20-tick sleep with the lock held. The second masked line is
// dropped instead of waiting. After 30 more ticks the hold is over, so the After line goes out
// normally.
TEST(Log, MaskedThreadCodeNeverWaitsForTheLock) {
    Recorder rec;
    // Static so the task object stays alive after the lambda that starts it returns; it is reset
    // each run.
    static fw_test::Task holder;
    holder = {};
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_add_handler({record_and_hold, &rec});
        // Lock free: the line goes out whole, without taking the lock.
        __disable_irq();
        mivo_log_print_format(MivoLogLevelError, "Masked", "free");
        __enable_irq();
        // Another thread holds the lock: the masked line is dropped at once.
        fw_test::start_task(holder, "Holder", 20, [] { mivo_log_puts("hold"); });
        mivo_delay_tick(5);
        __disable_irq();
        mivo_log_print_format(MivoLogLevelError, "Masked", "held");
        __enable_irq();
        // 5 + 30 ticks is more than the holder's 20-tick sleep, so the lock is free again for the
        // After line.
        mivo_delay_tick(30);
        mivo_log_print_format(MivoLogLevelError, "After", "ok");
    }));
    const std::string all = rec.all();
    EXPECT_NE(all.find("[Masked] \033[0mfree\r\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("held"), std::string::npos) << all;
    EXPECT_NE(all.find("hold"), std::string::npos) << all;
    EXPECT_NE(all.find("[After] \033[0mok\r\n"), std::string::npos) << all;
}

// For unknown names only text and known are checked; their level field is never compared.
struct NameCase {
    const char* text;
    bool known;
    MivoLogLevel level;
};

const NameCase kNames[] = {
    {"default", true, MivoLogLevelDefault}, {"none", true, MivoLogLevelNone},
    {"error", true, MivoLogLevelError}, {"warn", true, MivoLogLevelWarn},
    {"info", true, MivoLogLevelInfo}, {"debug", true, MivoLogLevelDebug},
    {"trace", true, MivoLogLevelTrace}, {"Warn", false, MivoLogLevelDefault},
    {"warning", false, MivoLogLevelDefault}, {"", false, MivoLogLevelDefault},
};

// Each known name parses to its level and converts back to the identical text. Parsing is
// case-sensitive ("Warn" fails), and "warning" and the empty string are rejected. Level 7 has no
// name, so to_string returns false.
TEST(LogLevelNames, FromAndToString) {
    for(const auto& c : kNames) {
        MivoLogLevel level = MivoLogLevelDefault;
        EXPECT_EQ(mivo_log_level_from_string(c.text, &level), c.known) << c.text;
        if(!c.known) continue;
        EXPECT_EQ(level, c.level) << c.text;
        const char* back = nullptr;
        ASSERT_TRUE(mivo_log_level_to_string(level, &back));
        EXPECT_STREQ(back, c.text);
    }
    const char* none = nullptr;
    EXPECT_FALSE(mivo_log_level_to_string(static_cast<MivoLogLevel>(7), &none));
}

// A limited line: the first of its kind, then one a second with the count;
// each kind on its own.
TEST(LogLimit, FirstOfEachKindThenOneASecondWithTheCount) {
    Recorder rec;
    ASSERT_TRUE(fw_test::run_booted([&] {
        mivo_log_set_level(MivoLogLevelTrace);
        mivo_log_add_handler({record, &rec});
        // Each limit keeps its own state and is zero-initialised, so throttling bad never holds
        // back other.
        MivoLogLimit bad{};
        MivoLogLimit other{};
        // Prints happen at 0, 50, 100 … 1450 ms. The first is emitted; later ones are only counted
        // until a second has passed. Around i = 20 (20 × 50 ms = 1000 ms) one is emitted carrying
        // its count, and the rest are counted.
        for(int i = 0; i < 30; i++) {
            mivo_log_print_limited(&bad, MivoLogLevelWarn, "T", "bad %d", i);
            mivo_delay_ms(50);
        }
        mivo_log_print_limited(&other, MivoLogLevelWarn, "T", "other");
        uint32_t count = 0;
        // take counts the attempt too (30 prints + 1 = 31). It returns false because the last
        // output, near 1000 ms, was less than a second earlier.
        EXPECT_FALSE(mivo_log_limit_take(&bad, &count));
        EXPECT_EQ(count, 31u);
        // Below the log level: counted all the same.
        mivo_log_set_level(MivoLogLevelError);
        mivo_delay_ms(1000);
        mivo_log_print_limited(&bad, MivoLogLevelWarn, "T", "hidden");
        EXPECT_EQ(bad.count, 32u);
    }));
    const std::string all = rec.all();
    std::vector<std::string> lines;
    for(size_t at = all.find("[T] \033[0m"); at != std::string::npos; at = all.find("[T] \033[0m", at + 1)) {
        // 8 is the length of the marker "[T] \033[0m", so from points at the body's first
        // character; the body runs up to the "\r\n".
        const size_t from = at + 8;
        lines.push_back(all.substr(from, all.find("\r\n", from) - from));
    }
    // 30 lines 50 ms apart span 1.5 s: the first, the one about a second
    // later with its count, the other kind.
    ASSERT_EQ(lines.size(), 3u) << all;
    EXPECT_EQ(lines[0], "bad 0");
    int index = 0;
    unsigned so_far = 0;
    // The emitted line appends its count as " (N so far)". Index 19–21 allows for timing slack,
    // and so_far is index + 1 because it counts every call, including the one printed.
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "bad %d (%u so far)", &index, &so_far), 2) << lines[1];
    EXPECT_GE(index, 19);
    EXPECT_LE(index, 21);
    EXPECT_EQ(so_far, static_cast<unsigned>(index + 1));
    EXPECT_EQ(lines[2], "other");
}

} // namespace
