// The stack's log: module and category on every line, handed to the
// platform's LogV.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace chip::Logging {

enum LogModule : uint8_t {
    kLogModule_NotSpecified = 0,
    kLogModule_DeviceLayer = 1,
    kLogModule_AppServer = 2,
    kLogModule_Crypto = 3,
    kLogModule_Inet = 4,
    kLogModule_SystemLayer = 5,
    kLogModule_Support = 6,
    kLogModule_DataManagement = 7,
    kLogModule_ExchangeManager = 10,
    kLogModule_SecureChannel = 11,
    kLogModule_Zcl = 29,
    kLogModule_Max = 30,
};

enum LogCategory : uint8_t {
    kLogCategory_None = 0,
    kLogCategory_Error = 1,
    kLogCategory_Progress = 2,
    kLogCategory_Detail = 3,
    kLogCategory_Automation = 4,
};

// Short name of a module ("DL", "SVR", "CR", "ZCL", ...).
const char* GetModuleName(LogModule module);

void Log(uint8_t module, uint8_t category, const char* msg, ...) __attribute__((format(printf, 3, 4)));
void LogV(uint8_t module, uint8_t category, const char* msg, va_list args) __attribute__((format(printf, 3, 0)));

// One kind of line that outside input can repeat at will (a flood of bad
// frames or messages); zero at start (a static or a zeroed member).
struct RateLimit {
    uint32_t count;    // occurrences so far
    uint32_t lastTick; // when one was last let through
    bool printed;      // one has been let through
};

namespace Platform {
// The platform's hook: one formatted line with the module's short name.
void LogV(const char* module, uint8_t category, const char* msg, va_list v) __attribute__((format(printf, 3, 0)));

// The platform's hook: counts one occurrence of `limit`'s kind; true when this
// one is to be logged, by the platform's rule. `count` gets the occurrences so
// far.
bool LogRateLimitTake(RateLimit& limit, uint32_t& count);
} // namespace Platform

} // namespace chip::Logging

#define ChipLogError(MOD, MSG, ...) \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Error, MSG, ##__VA_ARGS__)
#define ChipLogProgress(MOD, MSG, ...) \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Progress, MSG, ##__VA_ARGS__)
#define ChipLogDetail(MOD, MSG, ...) \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Detail, MSG, ##__VA_ARGS__)
#define ChipLogAutomation(MSG, ...)                                                                          \
    ::chip::Logging::Log(::chip::Logging::kLogModule_NotSpecified, ::chip::Logging::kLogCategory_Automation, \
                         MSG, ##__VA_ARGS__)
#define ChipLogFormatError "%lx"
