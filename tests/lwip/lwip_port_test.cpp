// lwIP's system port on the core runtime: mailboxes, the protection lock,
// mutexes, the tcpip thread and threads that come back, assertions.
#include "fw_test.h"

#include "lwip/sys.h"
#include "lwip/tcpip.h"

#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"
#include "mivo/core/thread_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two trypost calls fill a mailbox sized for two, so the third returns ERR_MEM. The two fetches
// then return the first two messages in post order. A last fetch with a 1 ms limit finds the
// mailbox empty and returns SYS_ARCH_TIMEOUT.
TEST(LwipPort, TrypostOnAFullMailboxFailsAndLeavesItUnchanged) {
    err_t results[3] = {};
    void* fetched[2] = {};
    u32_t extra = 0;
    ASSERT_TRUE(fw_test::run_booted([&] {
        sys_mbox_t mbox{};
        sys_mbox_new(&mbox, 2);
        int a = 0, b = 0, c = 0;
        results[0] = sys_mbox_trypost(&mbox, &a);
        results[1] = sys_mbox_trypost(&mbox, &b);
        results[2] = sys_mbox_trypost(&mbox, &c);
        sys_arch_mbox_fetch(&mbox, &fetched[0], 0);
        sys_arch_mbox_fetch(&mbox, &fetched[1], 0);
        void* none = &a;
        extra = sys_arch_mbox_fetch(&mbox, &none, 1);
        // The run's locals are gone once run_booted returns, so each fetched pointer is reduced
        // here to &a, &b or null. The checks after the run then test only whether the right
        // message came out in the right slot.
        fetched[0] = fetched[0] == &a ? &a : nullptr;
        fetched[1] = fetched[1] == &b ? &b : nullptr;
    }));
    EXPECT_EQ(results[0], ERR_OK);
    EXPECT_EQ(results[1], ERR_OK);
    EXPECT_EQ(results[2], ERR_MEM);
    EXPECT_NE(fetched[0], nullptr);
    EXPECT_NE(fetched[1], nullptr);
    EXPECT_EQ(extra, SYS_ARCH_TIMEOUT);
}

TEST(LwipPort, FetchWithATimeLimitTimesOutOrTakesTheWaitingMessage) {
    u32_t empty_result = 0;
    // Seeded non-null, so the check after the run shows that a timed-out fetch writes null into
    // the message slot.
    void* empty_msg = reinterpret_cast<void*>(1);
    uint32_t waited = 0;
    u32_t full_result = 0;
    void* full_msg = nullptr;
    u32_t null_msg_result = 0;
    int token = 0;
    ASSERT_TRUE(fw_test::run_booted([&] {
        sys_mbox_t mbox{};
        sys_mbox_new(&mbox, 6);
        const uint32_t start = sys_now();
        empty_result = sys_arch_mbox_fetch(&mbox, &empty_msg, 10);
        waited = sys_now() - start;
        sys_mbox_post(&mbox, &token);
        full_result = sys_arch_mbox_fetch(&mbox, &full_msg, 10);
        sys_mbox_post(&mbox, &token);
        // A null message out-pointer is accepted; the fetch still takes the waiting message and
        // reports 1, the same as the fetch above.
        null_msg_result = sys_arch_mbox_fetch(&mbox, nullptr, 10);
    }));
    EXPECT_EQ(empty_result, SYS_ARCH_TIMEOUT);
    EXPECT_EQ(empty_msg, nullptr);
    EXPECT_GE(waited, 10u);
    EXPECT_LE(waited, 11u);
    EXPECT_EQ(full_result, 1u);
    EXPECT_EQ(full_msg, &token);
    EXPECT_EQ(null_msg_result, 1u);
}

TEST(LwipPort, ProtectionNestsOnOneThreadAndIsFreeAfterAsManyReleases) {
    bool other_got_it_while_held = true;
    bool other_got_it_after = false;
    ASSERT_TRUE(fw_test::run_booted([&] {
        sys_init();
        sys_arch_protect();
        sys_arch_protect();
        // Two protects and one unprotect leave this thread holding one level of the lock.
        sys_arch_unprotect(1);
        // The probe is a captureless lambda turned into a thread function pointer, so it reaches
        // the test's state only through these statics.
        static bool* flag;
        static MivoSemaphore* done;
        done = mivo_semaphore_alloc(1, 0);
        flag = &other_got_it_while_held;
        auto probe = [](void*) -> int32_t {
            // Runs while this thread still holds one level.
            *flag = false;
            sys_arch_protect();
            *flag = true;
            sys_arch_unprotect(1);
            mivo_semaphore_release(done);
            return 0;
        };
        MivoThread* t = mivo_thread_alloc_ex("Probe", 2048, probe, nullptr);
        // The probe must run as soon as it starts. It writes false and then blocks in
        // sys_arch_protect, and the snapshot on the next lines reads that false. If it had not run
        // yet, the snapshot would still hold the initial true.
        mivo_thread_set_priority(t, MivoThreadPriorityHigh);
        mivo_thread_start(t);
        const bool got_while_held = other_got_it_while_held;
        sys_arch_unprotect(1);
        mivo_semaphore_acquire(done, MivoWaitForever);
        // By now the probe has taken the lock and written true. The two variables are swapped so
        // that other_got_it_while_held holds the snapshot and other_got_it_after holds this later
        // value.
        other_got_it_after = other_got_it_while_held;
        other_got_it_while_held = got_while_held;
        mivo_thread_join(t);
        mivo_thread_free(t);
        mivo_semaphore_free(done);
    }));
    EXPECT_FALSE(other_got_it_while_held);
    EXPECT_TRUE(other_got_it_after);
}

TEST(LwipPort, MutexLocksAndUnlocks) {
    MivoThreadId owner_locked = nullptr;
    // Seeded non-null so that the null expected after unlock is a real result.
    MivoThreadId owner_unlocked = reinterpret_cast<MivoThreadId>(1);
    MivoThreadId self = nullptr;
    ASSERT_TRUE(fw_test::run_booted([&] {
        sys_mutex_t m{};
        EXPECT_EQ(sys_mutex_new(&m), ERR_OK);
        sys_mutex_lock(&m);
        owner_locked = mivo_mutex_get_owner(m.mut);
        sys_mutex_unlock(&m);
        owner_unlocked = mivo_mutex_get_owner(m.mut);
        self = mivo_thread_get_current_id();
    }));
    EXPECT_EQ(owner_locked, self);
    EXPECT_EQ(owner_unlocked, nullptr);
}

// Each case runs a body that must stop the system. The text that run_crashing returns must equal
// message exactly.
struct CrashCase {
    const char* name;
    void (*body)();
    const char* message;
};

const CrashCase kCrashes[] = {
    {"SysInitTwice", [] { sys_init(); sys_init(); }, "mivo_check failed"},
    {"MutexNewOnALiveMutex",
     [] {
         sys_mutex_t m{};
         sys_mutex_new(&m);
         // A second sys_mutex_new on the same handle, with no free in between, is rejected.
         sys_mutex_new(&m);
     },
     "mivo_check failed"},
    {"MutexNewNull", [] { sys_mutex_new(nullptr); }, "mivo_check failed"},
    {"MailboxOfSizeZero",
     [] {
         sys_mbox_t mbox{};
         sys_mbox_new(&mbox, 0);
     },
     "mivo_check failed"},
    {"WrapperWithoutRecord", [] { sys_thread_wrapper(nullptr); }, "mivo_check failed"},
    {"UnprotectUnheld", [] { sys_init(); sys_arch_unprotect(1); }, "mivo_check failed"},
    {"LwipAssertion", [] { LWIP_ASSERT("pbuf_free: p->ref > 0", 0); }, "pbuf_free: p->ref > 0"},
};

class LwipPortCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(LwipPortCrash, StopsTheSystem) {
    EXPECT_EQ(fw_test::run_crashing(GetParam().body), GetParam().message);
}

// Each instance is named after its case, so failures read as Cases/LwipPortCrash.SysInitTwice and
// so on.
INSTANTIATE_TEST_SUITE_P(Cases, LwipPortCrash, ::testing::ValuesIn(kCrashes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LwipPort, TcpipInitStartsLwipWorkerAtNormalPriority) {
    std::string name;
    unsigned priority = 0;
    uint32_t stack = 0;
    bool done = false;
    ASSERT_TRUE(fw_test::run_booted([&] {
        static MivoSemaphore* ready;
        ready = mivo_semaphore_alloc(1, 0);
        // tcpip_init's done callback releases ready. Waiting on it makes sure the worker thread
        // exists before the thread list is scanned.
        tcpip_init([](void*) { mivo_semaphore_release(ready); }, nullptr);
        mivo_semaphore_acquire(ready, MivoWaitForever);
        done = true;
        MivoThreadList* list = mivo_thread_list_alloc();
        mivo_thread_enumerate(list);
        for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
            const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
            if(std::string(item->name) == "LwipWorker") {
                name = item->name;
                priority = item->priority;
                stack = item->stack_size;
            }
        }
        mivo_thread_list_free(list);
    }));
    EXPECT_TRUE(done);
    EXPECT_EQ(name, "LwipWorker");
    EXPECT_EQ(priority, 16u);
    EXPECT_EQ(stack, 2048u);
}

TEST(LwipPort, AThreadThatComesBackLeavesNoMemoryBehind) {
    size_t before = 0;
    size_t after = 0;
    bool ran = false;
    ASSERT_TRUE(fw_test::run_booted([&] {
        static bool* ran_flag;
        ran_flag = &ran;
        // Measured before the thread is created, so the comparison takes in the thread's stack and
        // its record.
        before = memmgr_get_free_heap();
        sys_thread_new("Short", [](void*) { *ran_flag = true; }, nullptr, 1024, 0);
        // The reaper on "Init" frees the stopped thread.
        for(int i = 0; i < 100 && memmgr_get_free_heap() != before; i++) mivo_delay_ms(10);
        // The poll above gives up after 100 passes of 10 ms, about one second. If the reaper has
        // not freed everything by then, this value differs from before and the test fails.
        after = memmgr_get_free_heap();
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(after, before);
}

} // namespace
