/*
 * Keeps the commissioning settings either in a file of the run directory (device mode) or in a
 * process-wide string (otherwise), behind one read call and one put call. In device mode, reading
 * goes through read_file, which creates the file from the defaults; otherwise the first read seeds
 * the memory text with the defaults, and a put before it fails. Putting edits the text with
 * with_settings and refuses a result over kSetupSettingsTextMax. In device mode it writes only a
 * changed text, through a temporary file, fsync and rename. put_file and check_file zero-fill
 * their copies of the file's text before returning.
 */
#include "setup_settings.h"

#include "device_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_memory_text;
// Tells "never set" apart from an empty text set by a test, so an empty text is not replaced by
// the defaults at the next read.
bool g_memory_set = false;

bool copy_out(const std::string& text, char* out, size_t capacity) {
    // One byte more than the text is needed for the terminator: a 511-byte text fits a capacity of
    // 512, but a 512-byte text does not.
    if(text.size() + 1 > capacity) return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

std::string settings_path() { return std::string(device_run_dir()) + "/matter_setup.txt"; }

// `text` whole into a new file beside `path`, renamed over it.
bool replace_file(const std::string& path, const std::string& text, std::string* error) {
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the XXXXXX suffix inside temp, so temp then names the created file used
    // for the rename and unlink below.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    bool written = fd >= 0 && fchmod(fd, 0600) == 0;
    for(size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A write cut short by a signal is retried; a zero or negative count ends the loop with
        // written false.
        if(n < 0 && errno == EINTR) continue;
        written = n > 0;
        if(written) done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the name never points at a file whose contents are
    // not yet on disk.
    written = written && fsync(fd) == 0;
    // Saved before close, which may change errno; when writing failed, this is the cause reported.
    const int saved = errno;
    if(fd >= 0) close(fd);
    if(written && rename(temp.c_str(), path.c_str()) == 0) return true;
    *error = path + ": cannot be replaced: " + std::strerror(written ? errno : saved);
    // The temporary file is removed only if mkostemp created it.
    if(fd >= 0) unlink(temp.c_str());
    return false;
}

} // namespace

namespace setup_settings {

std::string with_settings(const std::string& text, std::span<const SetupSetting> settings) {
    std::string out = text;
    for(const SetupSetting& s : settings) {
        const std::string key = std::string(s.name) + "=";
        const std::string line = key + s.value;
        bool found = false;
        for(size_t at = 0; at < out.size() && !found;) {
            const size_t end = std::min(out.find('\n', at), out.size());
            // Only a line that starts with "name=" matches, so "ab=" never matches a setting named
            // "a"; the loop stops at the first match, so later lines of the same name stay.
            if(out.compare(at, key.size(), key) == 0) {
                // A line end of CR LF keeps its CR.
                const size_t cut = end > at && out[end - 1] == '\r' ? end - 1 : end;
                out.replace(at, cut - at, line);
                found = true;
            }
            // With no newline after the last line, end is out.size() and the loop ends.
            at = end + 1;
        }
        if(found) continue;
        // Text "a=1" with b=2 put into it becomes "a=1\nb=2\n"; an empty text becomes "b=2\n".
        if(!out.empty() && out.back() != '\n') out += '\n';
        out += line + "\n";
    }
    return out;
}

bool put_file(const char* path, std::span<const SetupSetting> settings, std::string* error) {
    std::string text, why;
    switch(read_run_file(path, kSetupSettingsTextMax, &text, &why)) {
    case RunFile::Missing: *error = std::string(path) + ": missing"; return false;
    case RunFile::Refused: *error = std::string(path) + ": " + why; return false;
    case RunFile::Read: break;
    }
    std::string changed = with_settings(text, settings);
    bool done = true;
    // The limit is checked after editing, so a put that grows the text past it fails and leaves
    // the file as it was.
    if(changed.size() > kSetupSettingsTextMax) {
        *error = std::string(path) + ": would be larger than " + std::to_string(kSetupSettingsTextMax) + " bytes";
        done = false;
    } else if(changed != text) {
        done = replace_file(path, changed, error);
    }
    // The setup secrets.
    std::fill(text.begin(), text.end(), '\0');
    std::fill(changed.begin(), changed.end(), '\0');
    return done;
}

bool read_file(const char* path, const char* default_text, char* out, size_t capacity, std::string* error) {
    std::string text, why;
    if(capacity == 0 || !load_run_file(path, capacity - 1, default_text, 0600, &text, &why)) {
        if(error) *error = capacity == 0 ? std::string(path) + ": no room" : why;
        return false;
    }
    if(copy_out(text, out, capacity)) return true;
    if(error) *error = std::string(path) + ": larger than " + std::to_string(capacity - 1) + " bytes";
    return false;
}

bool check_file(const char* path, std::string* error) {
    std::string text, why;
    const RunFile read = read_run_file(path, kSetupSettingsTextMax, &text, &why);
    std::fill(text.begin(), text.end(), '\0'); // the setup secrets
    // A missing file passes, since the defaults are written at its first read; only a refused read
    // fails.
    if(read != RunFile::Refused) return true;
    *error = std::string(path) + ": " + why;
    return false;
}

void set_memory_text(const char* text) {
    g_memory_set = text != nullptr;
    g_memory_text = text ? text : "";
}

} // namespace setup_settings

bool setup_settings_put(std::span<const SetupSetting> settings, char* why, size_t why_size) {
    std::string error;
    bool done = false;
    if(device_mode()) {
        done = setup_settings::put_file(settings_path().c_str(), settings, &error);
    } else if(!g_memory_set) {
        error = "the settings were not read yet";
    } else {
        const std::string changed = setup_settings::with_settings(g_memory_text, settings);
        done = changed.size() <= kSetupSettingsTextMax;
        if(done) g_memory_text = changed;
        else error = "the settings would be larger than " + std::to_string(kSetupSettingsTextMax) + " bytes";
    }
    // snprintf cuts the message to why_size and terminates it; with why_size 0, why is left
    // untouched.
    if(!done && why_size > 0) std::snprintf(why, why_size, "%s", error.c_str());
    return done;
}

bool setup_settings_read(const char* default_text, char* out, size_t capacity) {
    if(device_mode()) {
        const std::string path = settings_path();
        std::string error;
        if(!setup_settings::read_file(path.c_str(), default_text, out, capacity, &error)) device_fail("%s", error.c_str());
        return true;
    }
    // The first read outside device mode fixes the defaults as the memory text; later reads and
    // puts work on that copy.
    if(!g_memory_set) setup_settings::set_memory_text(default_text);
    return copy_out(g_memory_text, out, capacity);
}
