#pragma once
// The commissioning settings text ("name=value" lines). In the device
// program it is matter_setup.txt of the run directory, created with the
// given defaults (mode 0600: it holds the setup secrets) when missing; in
// tests it is a text in memory, the defaults until a test sets one.
#include <cstddef>
#include <span>
#include <string>

// The most the settings text may hold.
constexpr size_t kSetupSettingsTextMax = 512;

// Copies the settings text into `out` (terminated); false when it does not
// fit or cannot be read (the device program stops then, saying why).
bool setup_settings_read(const char* default_text, char* out, size_t capacity);

// A line `name=value` of the settings.
struct SetupSetting {
    const char* name;
    const char* value;
};
// Each setting replaces the line of its name (the first, comments aside) or
// is added at the end. The file is replaced, by renaming a whole new one
// (mode 0600) over it, only when its text changes. False, with `why`
// (terminated, cut to `why_size`) saying why, when the text cannot be read,
// would not fit or cannot be written; the settings then stay as they were.
bool setup_settings_put(std::span<const SetupSetting> settings, char* why, size_t why_size);

namespace setup_settings {
// The file behind the settings at `path`: created from the defaults when
// missing, else read whole if it is a regular file that fits; never
// replaced here. False with `error`, when given, saying why.
bool read_file(const char* path, const char* default_text, char* out, size_t capacity,
    std::string* error = nullptr);
// The device program's start: the file at `path`, when there is one, must
// be readable whole (the defaults are written at its first use).
bool check_file(const char* path, std::string* error);
// The file at `path` with `settings` put into it, as setup_settings_put
// does; a missing file is an error (its secrets are not there).
bool put_file(const char* path, std::span<const SetupSetting> settings, std::string* error);
// `text` with `settings` put into it as setup_settings_put does.
std::string with_settings(const std::string& text, std::span<const SetupSetting> settings);
// Tests: the text in memory; null forgets it (the defaults serve again).
void set_memory_text(const char* text);
} // namespace setup_settings
