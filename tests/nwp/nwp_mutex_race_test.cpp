// Two threads making the bring-up's first call together: the second one gets
// in while the first is still creating the module's lock. Mutex creation is
// wrapped so the test can hand the core over at exactly that moment.

#include "nwp_test_support.h"

#include "mivo_hal_nwp.h"

#include "mivo/core/kernel.h"
#include "mivo/core/mutex.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include <gtest/gtest.h>

extern "C" MivoMutex* __real__Z16mivo_mutex_alloc13MivoMutexType(MivoMutexType type);

namespace {

MivoThread* first_caller = nullptr;
MivoSemaphore* let_second_in = nullptr;

} // namespace

// While the first caller is inside the module's lock creation, wake the
// second (more urgent) caller, which runs at once.
extern "C" MivoMutex* __wrap__Z16mivo_mutex_alloc13MivoMutexType(MivoMutexType type) {
    if(first_caller && mivo_thread_get_current() == first_caller) {
        first_caller = nullptr;
        mivo_semaphore_release(let_second_in);
    }
    return __real__Z16mivo_mutex_alloc13MivoMutexType(type);
}

namespace {

struct Racer {
    bool init = false;
    bool deinit = false;
};

TEST(NwpBringUpRace, FirstCallsTogetherShareOneLockAndOneBoot) {
    Racer first;
    Racer second;
    ASSERT_TRUE(nwp_test::run_booted([&] {
        let_second_in = mivo_semaphore_alloc(1, 0);
        MivoThread* other = mivo_thread_alloc_ex("Racer", 4096, [](void* context) -> int32_t {
            auto* r = static_cast<Racer*>(context);
            mivo_semaphore_acquire(let_second_in, MivoWaitForever);
            r->init = mivo_hal_nwp_init();
            mivo_delay_ms(100); // hold on until the first caller holds too
            r->deinit = mivo_hal_nwp_deinit();
            return 0;
        }, &second);
        mivo_thread_set_priority(other, MivoThreadPriorityHigh);
        mivo_thread_start(other);

        first_caller = mivo_thread_get_current();
        first.init = mivo_hal_nwp_init();
        mivo_delay_ms(200);
        first.deinit = mivo_hal_nwp_deinit();
        mivo_thread_join(other);
        mivo_thread_free(other);
        mivo_semaphore_free(let_second_in);
    }));
    EXPECT_TRUE(first.init);
    EXPECT_TRUE(second.init);
    EXPECT_TRUE(first.deinit);
    EXPECT_TRUE(second.deinit);
    // With two locks the first caller would not wait for the boot under way.
    EXPECT_EQ(nwp_sim::call_count(NwpSimCall::NetInit), 1u);
    EXPECT_EQ(nwp_sim::boot_count(), 1u);
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
}

} // namespace
