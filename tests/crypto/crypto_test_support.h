// Shared pieces of the crypto tests: hex, boots with the NWP held, the
// shared vectors, and the outside oracles (openssl, python3).
#pragma once

#include "text.h"
#include "fw_test.h"
#include "nwp_sim.h"
#include "nwp_sim_crypto.h"

#include "mivo/core/log.h"
#include "mivo_hal_init.h"
#include "mivo_hal_nwp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    for(size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const uint8_t* bytes, size_t size) {
    std::string out;
    char two[3];
    for(size_t i = 0; i < size; i++) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    return to_hex(bytes.data(), bytes.size());
}

inline Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Boots the firmware as the device does (board layer, Mbed TLS hooks) with
// the log at Debug; `hold` takes an NWP hold before the scenario.
inline void boot(std::function<void()> scenario, bool hold = true) {
    fw_test::BootOptions options;
    options.before_scheduler = [] { mivo_hal_init_early(); };
    fw_test::boot(
        [scenario = std::move(scenario), hold] {
            mivo_hal_init();
            mivo_log_set_level(MivoLogLevelDebug);
            if(hold) {
                EXPECT_TRUE(mivo_hal_nwp_init());
            }
            scenario();
        },
        options);
}

inline ::testing::AssertionResult run_booted(std::function<void()> scenario, bool hold = true) {
    boot(std::move(scenario), hold);
    const sim::RunResult result = fw_test::run_scenario(120 * sim::kNsPerS);
    if(result.halted()) return ::testing::AssertionFailure() << "crashed:\n" << fw_test::log_text();
    if(!fw_test::scenario_done()) return ::testing::AssertionFailure() << "the scenario did not finish";
    return ::testing::AssertionSuccess();
}

inline std::string run_crashing(std::function<void()> scenario) {
    boot(std::move(scenario));
    fw_test::run_scenario(120 * sim::kNsPerS);
    return fw_test::crash_message(fw_test::log_text());
}

using fw_test::count_of;

// One deterministic ECDSA case of the shared vectors.
struct EcdsaVector {
    int curve_bits; // 224 or 256
    std::string hash; // "SHA-224" ... "SHA-512"
    Bytes msg;
    Bytes x, ux, uy, r, s;
};

std::vector<EcdsaVector> rfc6979_vectors();

// A private temporary directory, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
// Runs a shell command; its exit status (-1 when it did not run).
int run(const std::string& command, std::string* output = nullptr);

// SubjectPublicKeyInfo (DER) of an uncompressed P-224 or P-256 point.
Bytes public_key_der(const Bytes& point);
// The raw (r, s) of a DER ECDSA signature, each `size` bytes.
bool der_signature_rs(const Bytes& der, size_t size, Bytes* r, Bytes* s);

} // namespace crypto_test
