// Two threads take the object store's lock for the first time together: one
// lock is made and kept, the other freed, and both operations complete.
#include "matter_test.h"

#include "mivo/core/semaphore.h"

namespace {

int allocs = 0;
int frees = 0;

} // namespace

extern "C" MivoSemaphore* __real__Z20mivo_semaphore_allocjj(uint32_t max_count, uint32_t initial_count);
extern "C" void __real__Z19mivo_semaphore_freeP13MivoSemaphore(MivoSemaphore* s);

extern "C" MivoSemaphore* __wrap__Z20mivo_semaphore_allocjj(uint32_t max_count, uint32_t initial_count) {
    ++allocs;
    if(allocs == 1) mivo_delay_ms(1); // the second user arrives meanwhile
    return __real__Z20mivo_semaphore_allocjj(max_count, initial_count);
}

extern "C" void __wrap__Z19mivo_semaphore_freeP13MivoSemaphore(MivoSemaphore* s) {
    ++frees;
    __real__Z19mivo_semaphore_freeP13MivoSemaphore(s);
}

namespace {

using namespace matter_test;

TEST(Nvm3Lock, TwoFirstUsersTogetherGetOneLock) {
    erase_store();
    ASSERT_TRUE(run([] {
        allocs = frees = 0;
        Helper other([] { EXPECT_EQ(nvm3_initDefault(), NVM3_OK); });
        EXPECT_EQ(nvm3_initDefault(), NVM3_OK);
        other.join();
        EXPECT_EQ(allocs, 2);
        EXPECT_EQ(frees, 1);
        // The kept lock serialises from now on.
        Helper writer([] { EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, "a", 1), NVM3_OK); });
        EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 2, "b", 1), NVM3_OK);
        writer.join();
        EXPECT_EQ(nvm3_countObjects(nvm3_defaultHandle), 2u);
        EXPECT_EQ(allocs, 2);
    }));
}

TEST(Nvm3Lock, NestedOperationStopsTheSystem) {
    erase_store();
    EXPECT_EQ(fw_test::run_crashing([] {
        nvm3_lockBegin();
        nvm3_lockBegin();
    }),
              "NVM3 operation nested in another");
}

TEST(Nvm3Lock, StackStartOnAThreadBelowTheStoreCleanup) {
    // The cleanup thread runs as soon as it starts and takes the stack lock:
    // the lock must already exist.
    erase_store();
    fw_test::BootOptions options;
    options.test_priority = MivoThreadPriorityLowest - 1;
    ASSERT_TRUE(run(
        [] {
            start_stack();
            EXPECT_TRUE(PlatformMgr().IsInitialized());
        },
        kDefaultLimitNs, options));
}

} // namespace
