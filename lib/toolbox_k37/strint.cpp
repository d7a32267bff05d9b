#include "toolbox/strint.h"

#include <cstdint>

namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Digit value in bases up to 36, or 0xFF for a non-digit.
uint8_t digit_value(char c) {
    if(c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if(c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 10);
    if(c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 10);
    return 0xFF;
}

// The routine shared by every parser: reads a magnitude no larger than
// `neg_limit` after a '-' (0: no negatives) or `pos_limit` otherwise.
StrintParseError strint_to_uint64_internal(
    const char* str,
    char** end,
    uint64_t* magnitude,
    bool* negative,
    uint64_t neg_limit,
    uint64_t pos_limit,
    uint8_t base) {
    const char* p = str;
    while(is_blank(*p)) p++;

    bool minus = false;
    if(*p == '+' || *p == '-') {
        minus = *p == '-';
        p++;
        if(*p == '+' || *p == '-') return StrintParseSignError;
    }
    if(minus && neg_limit == 0) return StrintParseSignError;

    // Only a prefix whose letter cannot be a digit of the given base is a
    // prefix: in base 16 the "b" of "0b12" is a digit.
    uint8_t detected = 10;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && base < 34) {
        detected = 16;
        p += 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && (base == 0 || base == 2)) {
        detected = 2;
        p += 2;
    } else if(p[0] == '0') {
        detected = 8;
        p += 1;
    }
    if(base == 0) base = detected;

    const uint64_t limit = minus ? neg_limit : pos_limit;
    uint64_t value = 0;
    bool any_digit = false;
    for(;; p++) {
        const uint8_t digit = digit_value(*p);
        if(digit >= base) break;
        if(value > limit / base) return StrintParseOverflowError;
        if(digit > limit || value * base > limit - digit) return StrintParseOverflowError;
        value = value * base + digit;
        any_digit = true;
    }

    // A lone '0' was consumed as the octal prefix: it is the number zero.
    if(!any_digit && detected != 8) return StrintParseAbsentError;

    *magnitude = value;
    *negative = minus;
    if(end) *end = const_cast<char*>(p);
    return StrintParseNoError;
}

template <typename T>
StrintParseError strint_to(
    const char* str,
    char** end,
    T* out,
    uint8_t base,
    uint64_t neg_limit,
    uint64_t pos_limit) {
    uint64_t magnitude = 0;
    bool negative = false;
    const StrintParseError error =
        strint_to_uint64_internal(str, end, &magnitude, &negative, neg_limit, pos_limit, base);
    if(error == StrintParseNoError && out) {
        // Negation in the unsigned 64-bit domain, then narrowing: two's
        // complement in the type's width.
        const uint64_t bits = negative ? (0 - magnitude) : magnitude;
        *out = static_cast<T>(bits);
    }
    return error;
}

} // namespace

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    return strint_to<uint32_t>(str, end, out, base, 0, UINT32_MAX);
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    return strint_to<int32_t>(str, end, out, base, 0x80000000u, INT32_MAX);
}

StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base) {
    return strint_to<uint16_t>(str, end, out, base, 0, UINT16_MAX);
}

StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* out, uint8_t base) {
    return strint_to<uint8_t>(str, end, out, base, 0, UINT8_MAX);
}

StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base) {
    return strint_to<int8_t>(str, end, out, base, 0x80, INT8_MAX);
}
