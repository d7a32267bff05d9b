/*
 * Declares the one log entry point, plus macros that turn a module token and a category into a
 * call to Log, with printf-style checking of the format against its arguments.
 */
#pragma once
// Stop-gap: the stack's log.
#include <cstdint>

namespace chip::Logging {

enum LogModule : uint8_t {
    kLogModule_NotSpecified = 0,
    kLogModule_DeviceLayer = 1,
    kLogModule_AppServer = 2,
    kLogModule_Crypto = 3,
    kLogModule_Zcl = 29,
};

enum LogCategory : uint8_t {
    kLogCategory_None = 0,
    kLogCategory_Error = 1,
    kLogCategory_Progress = 2,
    kLogCategory_Detail = 3,
};

void Log(uint8_t module, uint8_t category, const char* msg, ...) __attribute__((format(printf, 3, 4)));

} // namespace chip::Logging

// MOD is pasted onto kLogModule_, so it must be the suffix of a LogModule enumerator, such as
// Crypto or Zcl. The ## before __VA_ARGS__ drops the trailing comma when no arguments follow the
// message.
#define ChipLogError(MOD, MSG, ...) \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Error, MSG, ##__VA_ARGS__)
#define ChipLogProgress(MOD, MSG, ...) \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Progress, MSG, ##__VA_ARGS__)
#define ChipLogDetail(MOD, MSG, ...) \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Detail, MSG, ##__VA_ARGS__)
#define ChipLogFormatError "%lx"
