// Matter platform figures, one line each ("name: value unit"):
//  - object store write amplification of a commissioning-like run through
//    the key-value store (flash bytes programmed per payload byte, page
//    erases);
//  - Matter events dispatched per wall second (one event in flight, posted
//    from another thread), beside a core message-queue ping-pong of the same
//    run, and their ratio.
#include "matter_test.h"

#include "mivo/core/message_queue.h"
#include "mivo/core/semaphore.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace matter_test;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;
using WallClock = std::chrono::steady_clock;

double seconds_since(WallClock::time_point t0) { return std::chrono::duration<double>(WallClock::now() - t0).count(); }

// A key and its payload length. The bytes are always taken from one 512-byte run of 'x', which
// covers the largest size here (450).
struct Write {
    const char* key;
    size_t size;
};

// What a commissioning stores, then a stretch of operation: counters and
// session resumption written again and again.
constexpr Write kCommissioning[] = {
    {"g/fidx", 12},       {"f/1/r", 400},    {"f/1/i", 420},   {"f/1/n", 450},    {"f/1/o", 97},
    {"f/1/m", 40},        {"f/1/ac/0/0", 64}, {"f/1/ac/0", 8},   {"g/gfl", 30},     {"f/1/g", 80},
    {"f/1/k/0", 120},     {"g/lkgt", 4},     {"g/gdc", 4},     {"g/gcc", 4},      {"f/1/s/0", 60},
};
// Repeated 200 times this adds 200 × (4+4+60+80+4) = 30400 payload bytes to the commissioning's
// 1793, provided each put succeeds.
constexpr Write kOperation[] = {{"g/gdc", 4}, {"g/gcc", 4}, {"f/1/s/0", 60}, {"g/sri", 80}, {"g/lkgt", 4}};

// Stats are snapshotted after start_stack, so the stack's own start-up writes are left out.
// `payload` counts only puts that returned CHIP_NO_ERROR. A zero payload is reported as a failure
// rather than divided by.
bool write_amplification() {
    erase_store();
    uint64_t payload = 0;
    nvm3_sim::Stats before{}, after{};
    const bool ok = run(
        [&] {
            start_stack();
            before = nvm3_sim::stats();
            std::string value(512, 'x');
            auto put = [&](const Write& w) {
                // Each put runs with the stack lock held, one lock per write.
                StackLock lock;
                if(KeyValueStoreMgrImpl()._Put(w.key, value.data(), w.size) == CHIP_NO_ERROR) payload += w.size;
            };
            for(const auto& w : kCommissioning) put(w);
            for(int round = 0; round < 200; ++round) {
                for(const auto& w : kOperation) put(w);
                run_loop_for(50); // lets the map saves run
            }
            after = nvm3_sim::stats();
        },
        3600 * sim::kNsPerS);
    if(!ok || payload == 0) {
        std::printf("nvm3_write_amplification: failed\n");
        return false;
    }
    std::printf("nvm3_write_amplification: %.2f flash_bytes_per_payload_byte\n",
                static_cast<double>(after.program_bytes - before.program_bytes) / static_cast<double>(payload));
    std::printf("nvm3_page_erases: %llu erases\n", static_cast<unsigned long long>(after.erases - before.erases));
    std::printf("nvm3_payload: %llu bytes\n", static_cast<unsigned long long>(payload));
    return true;
}

// Global because signal_done is a plain function with only an intptr_t argument, so it cannot
// capture the semaphore.
MivoSemaphore* done_sem = nullptr;
void signal_done(intptr_t) { mivo_semaphore_release(done_sem); }

struct CoreQueues {
    MivoMessageQueue* ping;
    MivoMessageQueue* pong;
};

// The poster thread schedules one work item and blocks until that item releases `done_sem`, so
// only one event is ever in flight. The event loop itself runs on the run's own thread.
bool dispatch_rate() {
    constexpr uint32_t kEvents = 20000;
    constexpr uint32_t kRounds = 20000;
    double matter_rate = 0;
    double core_rate = 0;
    erase_store();
    const bool ok = run(
        [&] {
            start_stack();
            // Starts at 0, so each acquire waits for the matching signal_done.
            done_sem = mivo_semaphore_alloc(1, 0);
            Helper poster([&] {
                const auto t0 = WallClock::now();
                for(uint32_t i = 0; i < kEvents; ++i) {
                    (void)PlatformMgr().ScheduleWork(signal_done, 0);
                    mivo_semaphore_acquire(done_sem, MivoWaitForever);
                }
                // Round trips per wall second: 20000 events in 0.4 s gives 50000.
                matter_rate = kEvents / seconds_since(t0);
                Access::StopLoop();
                (void)PlatformMgr().ScheduleWork([](intptr_t) {}, 0);
            });
            PlatformMgr().RunEventLoop();
            poster.join();

            static CoreQueues q;
            q.ping = mivo_message_queue_alloc(1, 4);
            q.pong = mivo_message_queue_alloc(1, 4);
            // The echo does exactly kRounds get/put pairs, mirroring the loop below. Unequal
            // counts would leave one side blocked forever.
            Helper echo([&] {
                uint32_t v = 0;
                for(uint32_t i = 0; i < kRounds; ++i) {
                    mivo_message_queue_get(q.ping, &v, MivoWaitForever);
                    mivo_message_queue_put(q.pong, &v, MivoWaitForever);
                }
            });
            const auto t0 = WallClock::now();
            uint32_t v = 0;
            for(uint32_t i = 0; i < kRounds; ++i) {
                mivo_message_queue_put(q.ping, &v, MivoWaitForever);
                mivo_message_queue_get(q.pong, &v, MivoWaitForever);
            }
            core_rate = kRounds / seconds_since(t0);
            echo.join();
        },
        3600 * sim::kNsPerS);
    // False when `run` did not complete, for instance when the hour of simulated time ran out.
    if(!ok) {
        std::printf("matter_events_per_s: failed\n");
        return false;
    }
    std::printf("matter_events_per_s: %.0f events/s\n", matter_rate);
    std::printf("core_queue_pingpong_per_s: %.0f rounds/s\n", core_rate);
    std::printf("matter_events_vs_core_pingpong: %.2f ratio\n", matter_rate / core_rate);
    return true;
}

} // namespace

int main() {
    // Both measurements always run; the exit status is 1 if either of them failed.
    const bool written = write_amplification();
    const bool dispatched = dispatch_rate();
    return written && dispatched ? 0 : 1;
}
