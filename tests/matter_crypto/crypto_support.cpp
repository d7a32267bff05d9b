/*
 * Provides the crypto tests' shared plumbing: hex encode and decode, running a body inside a
 * booted firmware instance, shell commands, a per-process scratch directory with file reads and
 * writes, and a parser for "name = value" vector files. in_firmware registers the hardware random
 * source before the body runs and clears it afterwards. It then stores the run's log text, which
 * firmware_log returns until the next run. scratch_dir makes its directory on the first call and
 * schedules its removal at process exit.
 */
#include "crypto_support.h"

#include "fw_test.h"
#include "mivo_hal_random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace crypto_test {

Bytes hex(const std::string& text) {
    Bytes out;
    // Reads two characters at a time, ignoring a trailing odd character, so "0a1" gives {0x0a}. A
    // non-hex pair makes stoul throw.
    for(size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
    // Uses lowercase digits, the same form Python's bytes.hex() prints, so oracle answers compare
    // as plain strings.
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for(size_t i = 0; i < size; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

namespace {

// Fills the whole request from the HAL and reports every byte as written.
int hardware_random(uint8_t* destination, unsigned size) {
    mivo_hal_random_fill_buf(destination, size);
    return static_cast<int>(size);
}

// Replaced by each in_firmware call whose boot succeeds.
std::string g_log;

} // namespace

void in_firmware(const std::function<void()>& body) {
    fw_test::BootOptions options;
    options.test_stack_size = 32768;
    ASSERT_TRUE(fw_test::run_booted(
        [&] {
            mivo_hal_random_init();
            chip::Crypto::SetRandomSource(&hardware_random);
            body();
            // A failing ASSERT inside body only returns from body, so the source is still cleared
            // here.
            chip::Crypto::SetRandomSource(nullptr);
        },
        options));
    // If run_booted fails, the ASSERT above returns first and g_log keeps the previous run's text.
    g_log = fw_test::log_text();
}

const std::string& firmware_log() {
    return g_log;
}

// Only standard output is read, so callers append 2>&1 to capture errors. status receives the exit
// code, or -1 when the command did not exit normally. It is left untouched if popen fails.
std::string shell(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if(pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if(status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string scratch_dir() {
    // Made once per process. The cleanup path lives in a static because the atexit handler must be
    // a captureless lambda.
    static std::string dir = [] {
        char path[] = "/tmp/matter_crypto_test.XXXXXX";
        std::string d = mkdtemp(path);
        static std::string cleanup;
        cleanup = d;
        std::atexit([] { std::system(("rm -rf '" + cleanup + "'").c_str()); });
        return d;
    }();
    return dir;
}

void write_file(const std::string& path, const Bytes& data) {
    // Any existing file at path is truncated first.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A missing or unreadable file reads as empty.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Skips empty lines, lines starting with '#', and lines without " = ". A new group begins at each
// first_key line, or at the first kept line when no group exists yet. A repeated key inside a
// group keeps its last value. With first_key "Count", the lines Count = 0, Key = a, Count = 1 give
// two groups.
std::vector<std::map<std::string, std::string>> vector_groups(const std::string& file, const std::string& first_key) {
    std::ifstream f(file);
    std::vector<std::map<std::string, std::string>> groups;
    std::string line;
    while(std::getline(f, line)) {
        if(line.empty() || line[0] == '#') continue;
        const size_t eq = line.find(" = ");
        if(eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if(key == first_key || groups.empty()) groups.emplace_back();
        groups.back()[key] = line.substr(eq + 3);
    }
    return groups;
}

} // namespace crypto_test

