#pragma once
// Number parsing with explicit error results, for command-line arguments.
//
// Leading white space and one sign are accepted, then an optional prefix:
// "0x" (hexadecimal), "0b" (binary) or a leading '0' (octal). A base of 0
// takes the base from the prefix; any other base (2 to 36) is used as given.
// A "0b" prefix is taken only when the base is 0 or 2, and "0x" only when 'x'
// is not a digit of the base, so that "0b12" in base 16 reads as 0xB12.
// Parsing stops at the first character that is not a digit of the base;
// trailing text is no error, callers check `end`. On any error neither `out`
// nor `end` is written. A NULL `str` is not allowed.

#include <cstdint>

enum StrintParseError : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
};

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);
StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* out, uint8_t base);
StrintParseError strint_to_int8(const char* str, char** end, int8_t* out, uint8_t base);
