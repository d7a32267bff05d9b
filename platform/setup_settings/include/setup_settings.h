#pragma once
// The commissioning settings text ("name=value" lines). In the device
// program it is matter_setup.txt of the run directory, created with the
// given defaults (mode 0600: it holds the setup secrets) when missing; in
// tests it is a text in memory, the defaults until a test sets one.
#include <cstddef>
#include <string>

// The most the settings text may hold.
constexpr size_t kSetupSettingsTextMax = 512;

// Copies the settings text into `out` (terminated); false when it does not
// fit or cannot be read (the device program stops then, saying why).
bool setup_settings_read(const char* default_text, char* out, size_t capacity);

namespace setup_settings {
// The file behind the settings at `path`: created from the defaults when
// missing, else read whole if it is a regular file that fits; never
// replaced. False with `error`, when given, saying why.
bool read_file(const char* path, const char* default_text, char* out, size_t capacity,
    std::string* error = nullptr);
// The device program's start: the file at `path`, when there is one, must
// be readable whole (the defaults are written at its first use).
bool check_file(const char* path, std::string* error);
// Tests: the text in memory; null forgets it (the defaults serve again).
void set_memory_text(const char* text);
} // namespace setup_settings
