#include "setup_settings.h"

#include "device_env.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string g_memory_text;
bool g_memory_set = false;

bool copy_out(const std::string& text, char* out, size_t capacity) {
    if(text.size() + 1 > capacity) return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

namespace setup_settings {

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
    if(read != RunFile::Refused) return true;
    *error = std::string(path) + ": " + why;
    return false;
}

void set_memory_text(const char* text) {
    g_memory_set = text != nullptr;
    g_memory_text = text ? text : "";
}

} // namespace setup_settings

bool setup_settings_read(const char* default_text, char* out, size_t capacity) {
    if(device_mode()) {
        const std::string path = std::string(device_run_dir()) + "/matter_setup.txt";
        std::string error;
        if(!setup_settings::read_file(path.c_str(), default_text, out, capacity, &error)) device_fail("%s", error.c_str());
        return true;
    }
    if(!g_memory_set) setup_settings::set_memory_text(default_text);
    return copy_out(g_memory_text, out, capacity);
}
