// Number parsing: values, end positions and every error result.

#include "toolbox/strint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>

namespace {

// Selects which of the five parsers a Case runs.
enum class Parser { U32, I32, U16, U8, I8 };

struct Case {
    Parser parser;
    const char* text;
    uint8_t base;
    StrintParseError error;
    // int64_t holds every parser's range, from INT32_MIN up to 0xFFFFFFFF.
    int64_t value; // when NoError
    // An offset into text, compared against the end pointer the parser returns.
    size_t end; // offset of the first unconsumed character, when NoError
};

// Lets gtest name a Case in failure messages; the parser is printed as its enum number.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << "parser " << static_cast<int>(c.parser) << " \"" << c.text << "\" base "
              << static_cast<int>(c.base);
}

// Runs the case's parser with sentinels in `out` and `end`, so that an error
// that writes either shows up.
template <typename T>
void check(
    StrintParseError (*parse)(const char*, char**, T*, uint8_t),
    const Case& c,
    T sentinel) {
    T out = sentinel;
    // end starts at a local char's address, so any write to end on failure moves it away from that
    // address.
    char end_sentinel = 0;
    char* end = &end_sentinel;
    EXPECT_EQ(parse(c.text, &end, &out, c.base), c.error) << c;
    if(c.error == StrintParseNoError) {
        // Widening to int64_t lets both unsigned 0xFFFFFFFF and negative results compare exactly.
        EXPECT_EQ(static_cast<int64_t>(out), c.value) << c;
        // end must point just past the last digit used; for example, "12abc" ends at offset 2.
        EXPECT_EQ(end, c.text + c.end) << c;
    } else {
        // On any error, neither output may be written.
        EXPECT_EQ(out, sentinel) << c;
        EXPECT_EQ(end, &end_sentinel) << c;
    }
}

void run(const Case& c) {
    switch(c.parser) {
    // None of the sentinels is a value any case expects, so an unexpected write always shows.
    case Parser::U32: return check<uint32_t>(strint_to_uint32, c, 0xA5A5A5A5u);
    case Parser::I32: return check<int32_t>(strint_to_int32, c, 0x5A5A5A5A);
    case Parser::U16: return check<uint16_t>(strint_to_uint16, c, 0xA5A5);
    case Parser::U8: return check<uint8_t>(strint_to_uint8, c, 0xA5);
    case Parser::I8: return check<int8_t>(strint_to_int8, c, 0x5A);
    }
}

// Short names keep each case on one line.
constexpr StrintParseError Ok = StrintParseNoError;
constexpr StrintParseError Sign = StrintParseSignError;
constexpr StrintParseError Absent = StrintParseAbsentError;
constexpr StrintParseError Overflow = StrintParseOverflowError;

TEST(Strint, RangesOfEachParser) {
    // Each parser is tried at its largest and smallest value and one step past each. Base 0 picks
    // the base from the prefix.
    const Case cases[] = {
        {Parser::U32, "4294967295", 0, Ok, 0xFFFFFFFF, 10},
        {Parser::U32, "4294967296", 0, Overflow, 0, 0},
        {Parser::U32, "0xFFFFFFFF", 0, Ok, 0xFFFFFFFF, 10},
        {Parser::U32, "0x100000000", 0, Overflow, 0, 0},
        // Far beyond 64 bits: the checks must trip before the magnitude wraps.
        {Parser::U32, "999999999999999999999999", 10, Overflow, 0, 0},
        {Parser::I32, "-2147483648", 0, Ok, INT32_MIN, 11},
        {Parser::I32, "2147483647", 0, Ok, INT32_MAX, 10},
        {Parser::I32, "2147483648", 0, Overflow, 0, 0},
        {Parser::I32, "-2147483649", 0, Overflow, 0, 0},
        {Parser::I32, "-0x10", 0, Ok, -16, 5},
        {Parser::U16, "65535", 0, Ok, 65535, 5},
        {Parser::U16, "65536", 0, Overflow, 0, 0},
        {Parser::U8, "255", 0, Ok, 255, 3},
        {Parser::U8, "256", 0, Overflow, 0, 0},
        {Parser::I8, "-128", 0, Ok, -128, 4},
        {Parser::I8, "127", 0, Ok, 127, 3},
        {Parser::I8, "128", 0, Overflow, 0, 0},
        {Parser::I8, "-129", 0, Overflow, 0, 0},
    };
    for(const Case& c : cases) run(c);
}

TEST(Strint, SignsAndBlanks) {
    // Unsigned parsers give Sign for any minus. Signed ones take one sign, and a sign with no
    // digit right after it is Absent. Leading \t\n\v\f\r and spaces are skipped and count toward
    // end, so "\t  42" ends at 5.
    const Case cases[] = {
        {Parser::U16, "-1", 0, Sign, 0, 0},
        // Unsigned parsers refuse a minus even on zero.
        {Parser::U32, "-0", 0, Sign, 0, 0},
        {Parser::U8, "-", 0, Sign, 0, 0},
        {Parser::U32, "+7", 0, Ok, 7, 2},
        {Parser::I32, "--1", 0, Sign, 0, 0},
        {Parser::I32, "+-1", 0, Sign, 0, 0},
        {Parser::I32, "-+1", 0, Sign, 0, 0},
        {Parser::I32, "-", 0, Absent, 0, 0},
        {Parser::I32, "- 5", 0, Absent, 0, 0},
        {Parser::I32, "\t  42", 0, Ok, 42, 5},
        {Parser::I32, "\n\v\f\r -3", 0, Ok, -3, 7},
        {Parser::U32, "", 0, Absent, 0, 0},
        {Parser::U32, "   ", 0, Absent, 0, 0},
        {Parser::U32, "abc", 10, Absent, 0, 0},
        {Parser::U32, "12abc", 10, Ok, 12, 2},
        {Parser::U32, "12 34", 10, Ok, 12, 2},
    };
    for(const Case& c : cases) run(c);
}

TEST(Strint, PrefixesAndBases) {
    // Worked values: "017" in base 0 is octal 1*8+7 = 15, and "08" stops after the 0. "zz" in base
    // 36 is 35*36+35 = 1295. "0x1" in base 36 reads x as 33, giving 33*36+1 = 1189. A prefix with
    // no valid digit after it is Absent, not a parse of the 0.
    const Case cases[] = {
        {Parser::U32, "0x1F", 0, Ok, 31, 4},
        {Parser::U32, "0X1f", 0, Ok, 31, 4},
        {Parser::U32, "0b101", 0, Ok, 5, 5},
        {Parser::U32, "0B101", 0, Ok, 5, 5},
        {Parser::U32, "017", 0, Ok, 15, 3},
        {Parser::U32, "0", 0, Ok, 0, 1},
        {Parser::U32, "08", 0, Ok, 0, 1},
        {Parser::U32, "0x", 0, Absent, 0, 0},
        {Parser::U32, "0b", 0, Absent, 0, 0},
        {Parser::U32, "0xg", 0, Absent, 0, 0},
        {Parser::U32, "0b2", 0, Absent, 0, 0},
        // A named base still skips a prefix that cannot be one of its digits.
        {Parser::U32, "0x10", 10, Ok, 10, 4},
        {Parser::U32, "010", 10, Ok, 10, 3},
        {Parser::U32, "0", 10, Ok, 0, 1},
        {Parser::U32, "0x1A", 16, Ok, 26, 4},
        {Parser::U32, "ff", 16, Ok, 255, 2},
        {Parser::U32, "0b101", 2, Ok, 5, 5},
        {Parser::U32, "102", 2, Ok, 2, 2},
        {Parser::U32, "19", 8, Ok, 1, 1},
        {Parser::U32, "zz", 36, Ok, 35 * 36 + 35, 2},
        // "b" and "x" are digits in large bases, not prefixes.
        {Parser::U32, "0b12", 16, Ok, 0xB12, 4},
        {Parser::U32, "0B12", 16, Ok, 0xB12, 4},
        {Parser::U32, "0x1", 36, Ok, 33 * 36 + 1, 3},
        // "0b" is a prefix only in base 2: in base 10 the number is the 0.
        {Parser::U32, "0b12", 10, Ok, 0, 1},
    };
    for(const Case& c : cases) run(c);
}

TEST(Strint, OutputAndEndMayBeNull) {
    // out and end may each be null. The parse still succeeds, and the last call shows end can be
    // asked for alone.
    EXPECT_EQ(strint_to_uint32("12", nullptr, nullptr, 10), StrintParseNoError);
    int8_t out = 0;
    EXPECT_EQ(strint_to_int8("-5", nullptr, &out, 10), StrintParseNoError);
    EXPECT_EQ(out, -5);
    char* end = nullptr;
    const char* text = "77x";
    EXPECT_EQ(strint_to_uint16(text, &end, nullptr, 10), StrintParseNoError);
    EXPECT_EQ(end, text + 2);
}

} // namespace
