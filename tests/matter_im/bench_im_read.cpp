// Read round trips per wall second over a PASE session in-process: the
// initiator reads one attribute, the device's engine answers through its
// exchange manager, each side's encryption and acknowledgements included.
#include "im_pase_env.h"

#include <chrono>
#include <cstdio>

int main() {
    constexpr int kReads = 2000;
    double seconds = 0;
    int answered = 0;
    im_test::with_pase_session([&](im_test::PaseEnv& env) {
        const im_test::Bytes request = im_test::ReadRequest({{0, 0x0028, 0x0002}});
        const auto start = std::chrono::steady_clock::now();
        for(int i = 0; i < kReads; i++) answered += im_test::read_over_pase(env, request).size() == 1 ? 1 : 0;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    if(answered != kReads || seconds <= 0) {
        std::printf("matter_im_read_round_trips_per_s: failed\n");
        return 1;
    }
    std::printf("matter_im_read_round_trips_per_s: %.0f reads/s\n", kReads / seconds);
    return 0;
}
