// The stack's 32-bit result: 0 is success. Core runtime statuses and object
// store statuses travel in ranges of their own.
#pragma once

#include <cstdint>

using CHIP_ERROR = uint32_t;

inline constexpr CHIP_ERROR CHIP_NO_ERROR = 0x00;
inline constexpr CHIP_ERROR CHIP_ERROR_INCORRECT_STATE = 0x03;
inline constexpr CHIP_ERROR CHIP_ERROR_NO_MEMORY = 0x0B;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_SIGNATURE = 0x14;
inline constexpr CHIP_ERROR CHIP_ERROR_BUFFER_TOO_SMALL = 0x19;
inline constexpr CHIP_ERROR CHIP_ERROR_UNINITIALIZED = 0x1C;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_STRING_LENGTH = 0x1E;
inline constexpr CHIP_ERROR CHIP_ERROR_NOT_IMPLEMENTED = 0x2D;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_ARGUMENT = 0x2F;
inline constexpr CHIP_ERROR CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE = 0x6C;
inline constexpr CHIP_ERROR CHIP_ERROR_UPTIME_NOT_AVAILABLE = 0x86;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_INTEGER_VALUE = 0x8F;
inline constexpr CHIP_ERROR CHIP_ERROR_PERSISTED_STORAGE_FAILED = 0x9F;
inline constexpr CHIP_ERROR CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND = 0xA0;
inline constexpr CHIP_ERROR CHIP_ERROR_INTERNAL = 0xAC;
inline constexpr CHIP_ERROR CHIP_ERROR_REAL_TIME_NOT_SYNCED = 0xBF;
inline constexpr CHIP_ERROR CHIP_ERROR_NO_PRIMARY_MAC_ADDRESS = 0xD8;
inline constexpr CHIP_ERROR CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND = 0x201;
// Messaging and secure channel.
inline constexpr CHIP_ERROR CHIP_ERROR_SENDING_BLOCKED = 0x01;
inline constexpr CHIP_ERROR CHIP_ERROR_MESSAGE_TOO_LONG = 0x04;
inline constexpr CHIP_ERROR CHIP_ERROR_TOO_MANY_UNSOLICITED_MESSAGE_HANDLERS = 0x06;
inline constexpr CHIP_ERROR CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER = 0x07;
inline constexpr CHIP_ERROR CHIP_ERROR_KEY_NOT_FOUND = 0x11;
// CASE: no fabric of this node answers the destination identifier.
inline constexpr CHIP_ERROR CHIP_ERROR_NO_SHARED_TRUSTED_ROOT = 0x12;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_ADDRESS = 0x15;
inline constexpr CHIP_ERROR CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED = 0x1A;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_MESSAGE_TYPE = 0x1B;
inline constexpr CHIP_ERROR CHIP_ERROR_TIMEOUT = 0x32;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_CASE_PARAMETER = 0x3E;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_PASE_PARAMETER = 0x3F;
inline constexpr CHIP_ERROR CHIP_ERROR_MESSAGE_COUNTER_OUT_OF_WINDOW = 0x4C;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_MESSAGE_LENGTH = 0x70;
inline constexpr CHIP_ERROR CHIP_ERROR_ENDPOINT_POOL_FULL = 0xC1;
inline constexpr CHIP_ERROR CHIP_ERROR_BUSY = 0xDB;
inline constexpr CHIP_ERROR CHIP_ERROR_CONNECTION_ABORTED = 0xDC;

namespace chip {

// A core runtime status (negative) in the stack's OS range.
constexpr CHIP_ERROR ChipErrorFromOs(int32_t status) {
    return 0x01000000u | (static_cast<uint32_t>(status) & 0xFFFFFFu);
}

// An object store status in the stack's platform range.
constexpr CHIP_ERROR ChipErrorFromPlatform(uint32_t status) { return 0x05B00000u | (status & 0xFFu); }

// Error formatters register themselves with the stack; the texts are not
// kept here, only whether registration happened.
void RegisterCHIPLayerErrorFormatter();
void RegisterDeviceLayerErrorFormatter();
void RegisterLwIPErrorFormatter();

} // namespace chip
