// P-256 sign and verify rates of the crypto layer on the booted core, and
// openssl's on the same machine in the same run, as ratios.
#include <crypto/chip_crypto.h>

#include "fw_test.h"
#include "mivo_hal_random.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

namespace {

// Serves as the crypto layer's random source: fills the whole request from the HAL generator and
// reports every byte as written, so the returned count always equals size.
int hardware_random(uint8_t* destination, unsigned size) {
    mivo_hal_random_fill_buf(destination, size);
    return static_cast<int>(size);
}

// Counts calls to op until one second of steady-clock time has passed. It then divides by the time
// actually measured, because the last call may end past the deadline: 50 calls finishing at 1.02 s
// give about 49.0 per second. The loop always makes at least one call.
template <typename F>
double per_second(F op) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(1);
    size_t n = 0;
    while(std::chrono::steady_clock::now() < until) {
        op();
        n++;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(n) / elapsed.count();
}

// openssl's "sign/s verify/s" of its P-256 row; false without openssl.
bool openssl_rates(double& sign, double& verify) {
    // Standard error is discarded. If openssl is missing, the output has no P-256 row, so the
    // search below finds nothing and the function returns false.
    FILE* pipe = popen("openssl speed -seconds 1 ecdsap256 2>/dev/null", "r");
    if(pipe == nullptr) return false;
    std::string out;
    char buf[1024];
    size_t got;
    while((got = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, got);
    pclose(pipe);
    std::istringstream lines(out);
    std::string line;
    while(std::getline(lines, line)) {
        if(line.find("ecdsa (nistp256)") == std::string::npos) continue;
        // After the first closing parenthesis come two timings, read and dropped as strings, then
        // the two rates. A row ending ") 0.0001s 0.0003s 9000.0 3000.0" yields sign 9000 and
        // verify 3000.
        std::istringstream fields(line.substr(line.find(')') + 1));
        std::string sign_time, verify_time;
        // A row whose fields fail to parse does not end the search; later matching rows are still
        // tried.
        if(fields >> sign_time >> verify_time >> sign >> verify) return true;
    }
    return false;
}

} // namespace

int main() {
    double sign = 0, verify = 0;
    fw_test::BootOptions options;
    options.test_stack_size = 32768;
    const bool ok = fw_test::run_booted(
        [&] {
            mivo_hal_random_init();
            chip::Crypto::SetRandomSource(&hardware_random);
            chip::Crypto::P256Keypair pair;
            // Returning here leaves sign at zero, which main reports as a failed booted run.
            if(pair.Initialize(chip::Crypto::ECPKeyTarget::ECDSA) != CHIP_NO_ERROR) return;
            const uint8_t message[] = "a message of a commissioning exchange";
            chip::Crypto::P256ECDSASignature signature;
            // Each sign call overwrites signature, so the verify loop checks the last signature
            // made over the same message.
            sign = per_second([&] { (void)pair.ECDSA_sign_msg(message, sizeof(message), signature); });
            verify = per_second(
                [&] { (void)pair.Pubkey().ECDSA_validate_msg_signature(message, sizeof(message), signature); });
        },
        options);
    // A zero sign rate also covers a key pair that failed to initialize.
    if(!ok || sign == 0) {
        fprintf(stderr, "bench_matter_crypto: the booted run failed\n");
        return 1;
    }
    printf("matter_p256_sign: %.0f ops/s\n", sign);
    printf("matter_p256_verify: %.0f ops/s\n", verify);
    double openssl_sign = 0, openssl_verify = 0;
    // The ratios print only when both openssl rates are positive, so neither division is by zero.
    // A ratio above 1 means the crypto layer was faster.
    if(openssl_rates(openssl_sign, openssl_verify) && openssl_sign > 0 && openssl_verify > 0) {
        printf("openssl_p256_sign: %.0f ops/s\n", openssl_sign);
        printf("openssl_p256_verify: %.0f ops/s\n", openssl_verify);
        printf("matter_p256_sign_vs_openssl: %.3f ratio\n", sign / openssl_sign);
        printf("matter_p256_verify_vs_openssl: %.3f ratio\n", verify / openssl_verify);
    }
    return 0;
}
