#pragma once
// Shared pieces of the crypto tests: hex, running code on the booted core
// with a random source, and the command-line oracles.

#include "crypto/chip_crypto.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text);
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}
Bytes ascii(const std::string& text);

// Runs `body` on the booted core with the hardware random source registered.
void in_firmware(const std::function<void()>& body);
// Log text of the last run.
const std::string& firmware_log();

// Runs a shell command; its standard output, exit status in `status`.
std::string shell(const std::string& command, int* status = nullptr);
// A scratch directory for oracle files, removed at exit.
std::string scratch_dir();
void write_file(const std::string& path, const Bytes& data);
Bytes read_file(const std::string& path);

// "name = value" lines of a vector file, grouped by the line that starts a
// group (its name repeats).
std::vector<std::map<std::string, std::string>> vector_groups(const std::string& file, const std::string& first_key);

} // namespace crypto_test
