#pragma once
// The line-oriented log: levels, one line layout, and the sinks (handlers).

#include <cstddef>
#include <cstdint>

enum MivoLogLevel : uint8_t {
    MivoLogLevelDefault = 0,
    MivoLogLevelNone = 1,
    MivoLogLevelError = 2,
    MivoLogLevelWarn = 3,
    MivoLogLevelInfo = 4,
    MivoLogLevelDebug = 5,
    MivoLogLevelTrace = 6,
};

using MivoLogHandlerCallback = void (*)(const uint8_t* data, size_t size, void* context);

struct MivoLogHandler {
    MivoLogHandlerCallback callback;
    void* context;
};

struct MivoLogLevelDescription {
    const char* str;
    MivoLogLevel level;
};

extern const MivoLogLevelDescription MIVO_LOG_LEVEL_DESCRIPTIONS[7];

void mivo_log_init();
bool mivo_log_add_handler(MivoLogHandler handler);
bool mivo_log_remove_handler(MivoLogHandler handler);

void mivo_log_tx(const uint8_t* data, size_t size);
void mivo_log_puts(const char* data);
void mivo_log_putu32(uint32_t value);
void mivo_log_puthex32(uint32_t value);

void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void mivo_log_set_level(MivoLogLevel level);
MivoLogLevel mivo_log_get_level();
bool mivo_log_level_to_string(MivoLogLevel level, const char** str);
bool mivo_log_level_from_string(const char* str, MivoLogLevel* level);

// Crash path: from here on raw output goes to the handlers whoever holds the
// log lock, since nothing else will ever run again. Returns whether a thread
// held it (its line is then broken off).
bool mivo_log_enter_crash_output();
