// Scaffolding of the Matter platform tests: boots on the object store's
// flash as it stands (a restart keeps it), starts the stack, runs the loop.
#pragma once

#include "fw_test.h"

#include <nvm3.h>
#include <nvm3_sim.h>
#include <platform/PlatformManager.h>
#include <platform/zyn/ConfigurationManagerImpl.h>
#include <platform/zyn/KeyValueStoreManagerImpl.h>
#include <platform/zyn/PlatformManagerImpl.h>
#include <platform/zyn/SilabsConfig.h>
#include <platform/zyn/SystemLayerImplMivo.h>

#include "mivo/core/kernel.h"
#include "mivo_hal_random.h"
#include "mivo/core/message_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace chip::DeviceLayer::Internal {

// The test builds' way to stop the loop and look at the chip timer.
struct PlatformManagerTestAccess {
    static void StopLoop() { PlatformMgrImpl().mShouldRunEventLoop.store(false); }
    static bool ChipTimerActive() { return PlatformMgrImpl().mChipTimerActive; }
    static uint32_t ChipTimerTicks() { return PlatformMgrImpl().mNextTimerDurationTicks; }
    static uint32_t QueuedEvents() { return mivo_message_queue_get_count(PlatformMgrImpl().mChipEventQueue); }
    static bool PeekEvent(ChipDeviceEvent* event) {
        return mivo_message_queue_get(PlatformMgrImpl().mChipEventQueue, event, 0) == MivoStatusOk;
    }
};

} // namespace chip::DeviceLayer::Internal

namespace matter_test {

using chip::DeviceLayer::PlatformMgr;
using Access = chip::DeviceLayer::Internal::PlatformManagerTestAccess;
using Config = chip::DeviceLayer::Internal::SilabsConfig;

constexpr uint64_t kDefaultLimitNs = 60 * sim::kNsPerS;

// A device that never held data.
inline void erase_store() { nvm3_sim::erase_flash(); }

// Boots (on the flash as it stands) and runs `scenario` on "Test".
inline ::testing::AssertionResult run(std::function<void()> scenario, uint64_t limit_ns = kDefaultLimitNs,
                                      fw_test::BootOptions options = {}) {
    fw_test::boot(std::move(scenario), options);
    const sim::RunResult r = fw_test::run_scenario(limit_ns);
    if(r.halted()) return ::testing::AssertionFailure() << "crashed:\n" << fw_test::log_text();
    if(!fw_test::scenario_done()) return ::testing::AssertionFailure() << "the scenario did not finish";
    return ::testing::AssertionSuccess();
}

// Starts the stack on the calling thread, which becomes the loop's thread.
inline void start_stack() {
    mivo_hal_random_init(); // as the board's start-up does
    ASSERT_EQ(PlatformMgr().InitChipStack(), CHIP_NO_ERROR) << fw_test::log_text();
}

// Runs the loop on the calling thread (the stack's) for `ms` milliseconds.
inline void run_loop_for(uint32_t ms) {
    PlatformMgr().LockChipStack();
    chip::DeviceLayer::SystemLayer().StartTimer(
        chip::System::Clock::Timeout(ms), [](chip::System::Layer*, void*) { Access::StopLoop(); }, nullptr);
    PlatformMgr().UnlockChipStack();
    PlatformMgr().RunEventLoop();
}

// Holds the stack lock for one scope.
struct StackLock {
    StackLock() { PlatformMgr().LockChipStack(); }
    ~StackLock() { PlatformMgr().UnlockChipStack(); }
};

inline std::string read_bin(uint32_t key) {
    uint8_t buf[4096];
    size_t len = 0;
    if(Config::ReadConfigValueBin(key, buf, sizeof buf, len) != CHIP_NO_ERROR) return "<none>";
    return std::string(reinterpret_cast<char*>(buf), len);
}

inline bool exists(uint32_t key) { return Config::ConfigValueExists(key); }

inline size_t stored_length(uint32_t key) {
    size_t len = 0;
    return Config::ConfigValueExists(key, len) ? len : 0;
}

} // namespace matter_test

#include "mivo/core/thread.h"

namespace matter_test {

// A helper thread running `body`; joined by join().
struct Helper {
    std::function<void()> body;
    MivoThread* thread = nullptr;

    explicit Helper(std::function<void()> fn, MivoThreadPriority priority = MivoThreadPriorityNormal)
        : body(std::move(fn)) {
        thread = mivo_thread_alloc_ex("Helper", 8192, &Helper::entry, this);
        mivo_thread_set_priority(thread, priority);
        mivo_thread_start(thread);
    }
    void join() {
        if(!thread) return;
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        thread = nullptr;
    }
    ~Helper() { join(); }

private:
    static int32_t entry(void* self) {
        static_cast<Helper*>(self)->body();
        return 0;
    }
};

} // namespace matter_test
