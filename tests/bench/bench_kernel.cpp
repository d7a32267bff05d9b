// Kernel figures, one line each ("name: value unit"):
//  - simulated seconds per wall second of an idle system (ticks only);
//  - context switches per wall second of two tasks ping-ponging through
//    queues, beside the same ping-pong between two host threads with a
//    condition variable, and their ratio.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "FreeRTOS.h"
#include "queue.h"
#include "sim_harness.h"
#include "task.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time since `t0` in seconds; all rates below are taken against the host clock, not
// simulated time.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Boots the scheduler with no tasks of its own, lets 10 ms of simulated start-up pass untimed,
// then times 120 simulated seconds. The result is simulated seconds per wall second: 120 s run in
// 0.5 wall s gives 240. The resets on both sides leave the next measurement a fresh simulation.
double idle_speed() {
    sim::reset();
    sim::boot([] { vTaskStartScheduler(); });
    sim::run_for(10 * sim::kNsPerMs); // start-up out of the measurement
    constexpr uint64_t kSimSeconds = 120;
    const auto t0 = Clock::now();
    sim::run_for(kSimSeconds * sim::kNsPerS);
    const double wall = seconds_since(t0);
    sim::reset();
    return static_cast<double>(kSimSeconds) / wall;
}

// Storage of two one-slot queues of uint32_t and two static tasks. It lives in a static because
// the lambdas handed to sim::boot and xTaskCreateStatic capture nothing and can only reach it that
// way.
struct PingPong {
    StaticQueue_t blocks[2];
    uint32_t storage[2][1];
    QueueHandle_t to_pong, to_ping;
    StaticTask_t tcb[2];
    StackType_t stacks[2][512];
    uint64_t rounds = 0;
    uint64_t target = 0;
};

double kernel_pingpong(uint64_t rounds) {
    static PingPong p;
    // Reassigning a fresh object zeroes `rounds` from any earlier call before the target is set.
    p = PingPong{};
    p.target = rounds;
    sim::reset();
    sim::boot([] {
        p.to_pong = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(p.storage[0]), &p.blocks[0]);
        p.to_ping = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(p.storage[1]), &p.blocks[1]);
        xTaskCreateStatic(
            [](void*) {
                uint32_t v = 0;
                for(;;) {
                    xQueueSend(p.to_pong, &v, portMAX_DELAY);
                    xQueueReceive(p.to_ping, &v, portMAX_DELAY); // switch to pong
                    ++p.rounds;
                }
            },
            "ping", 512, nullptr, 2, p.stacks[0], &p.tcb[0]);
        xTaskCreateStatic(
            [](void*) {
                uint32_t v = 0;
                for(;;) {
                    xQueueReceive(p.to_pong, &v, portMAX_DELAY);
                    xQueueSend(p.to_ping, &v, portMAX_DELAY); // wakes ping: switch back
                }
            },
            "pong", 512, nullptr, 1, p.stacks[1], &p.tcb[1]);
        vTaskStartScheduler();
    });
    // A warm-up of 1000 rounds, capped at an hour of simulated time; only rounds after
    // `start_rounds` are counted.
    sim::run_until([] { return p.rounds >= 1000; }, 3600 * sim::kNsPerS); // warm up
    const uint64_t start_rounds = p.rounds;
    const auto t0 = Clock::now();
    sim::run_until([] { return p.rounds >= p.target; }, 36000 * sim::kNsPerS);
    const double wall = seconds_since(t0);
    // Two switches per round, over the rounds actually run. This still holds if the 36000 s cap
    // stopped the run short of `target`.
    const double switches = 2.0 * static_cast<double>(p.rounds - start_rounds);
    sim::reset();
    return switches / wall;
}

// The host counterpart: two threads hand `turn` back and forth under one mutex, each doing
// `rounds` hand-offs, so 2 × rounds switches in all. The timing includes thread creation.
double thread_pingpong(uint64_t rounds) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    auto player = [&](int me) {
        for(uint64_t i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return turn == me; });
            turn = 1 - me;
            cv.notify_one();
        }
    };
    const auto t0 = Clock::now();
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    return 2.0 * static_cast<double>(rounds) / seconds_since(t0);
}

} // namespace

int main() {
    const double idle = idle_speed();
    std::printf("kernel_idle_speed: %.0f sim_s/wall_s\n", idle);
    const double fibers = kernel_pingpong(2000000);
    std::printf("kernel_queue_pingpong: %.0f switches/s\n", fibers);
    const double threads = thread_pingpong(200000);
    std::printf("host_thread_pingpong: %.0f switches/s\n", threads);
    // Above 1 means the simulated kernel switches faster than host threads do.
    std::printf("kernel_vs_thread_pingpong: %.1f ratio\n", fibers / threads);
    return 0;
}
