/*
 * Defines the stack's result codes as plain 32-bit integers, so a result is returned and compared
 * like any number.
 */
#pragma once
// Stop-gap: the stack's 32-bit result.
#include <cstdint>

using CHIP_ERROR = uint32_t;

// Success is zero, so a result can be tested for truth, and every other constant here is a
// failure.
inline constexpr CHIP_ERROR CHIP_NO_ERROR = 0x00;
inline constexpr CHIP_ERROR CHIP_ERROR_INCORRECT_STATE = 0x03;
inline constexpr CHIP_ERROR CHIP_ERROR_NO_MEMORY = 0x0B;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_SIGNATURE = 0x14;
inline constexpr CHIP_ERROR CHIP_ERROR_BUFFER_TOO_SMALL = 0x19;
inline constexpr CHIP_ERROR CHIP_ERROR_UNINITIALIZED = 0x1C;
inline constexpr CHIP_ERROR CHIP_ERROR_NOT_IMPLEMENTED = 0x2D;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_ARGUMENT = 0x2F;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_INTEGER_VALUE = 0x8F;
inline constexpr CHIP_ERROR CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND = 0xA0;
inline constexpr CHIP_ERROR CHIP_ERROR_INTERNAL = 0xAC;
