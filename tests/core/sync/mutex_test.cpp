// Mutex: results of both kinds from every context, ownership rules,
// recursion, priority inheritance and misuse.

#include "sync_test_support.h"

#include "mivo/core/mutex.h"

#include <cstdint>
#include <optional>

using namespace sync_test;
using namespace sync_test::table;

namespace {

// Selects the call a row makes: Acquire calls mivo_mutex_acquire with the row's timeout, and
// Release calls mivo_mutex_release, which takes no timeout.
enum class MutexOp : uint8_t { Acquire, Release };
// The same values describe the holder before the call and the owner expected after it. Self is the
// booted test task and Other is the task started by OtherHolder; None maps to a null owner in the
// check after the run.
enum class Holder : uint8_t { None, Self, Other };

// One table row: the setup (type, holder, context), the call (op, timeout) and the expected
// outcome (status, owner afterwards, ticks spent inside the call, and the single notification
// expected on the mutex's link, or none).
struct MutexCase {
    const char* name;
    MivoMutexType type;
    Holder holder; // who holds the mutex before
    Context context;
    MutexOp op;
    uint32_t timeout;
    MivoStatus status;
    Holder holder_after;
    // Compared exactly with the tick difference around the call, so TakeHeldTimesOut with timeout
    // 5 must take exactly 5 ticks, and every immediate result must take 0.
    uint32_t waited;
    std::optional<MivoEventLoopEvent> notified;
};

// Short aliases keep the table's columns aligned.
constexpr auto N = MivoMutexTypeNormal;
constexpr auto R = MivoMutexTypeRecursive;
constexpr auto Free = Holder::None;
constexpr auto Self = Holder::Self;
constexpr auto Other = Holder::Other;
constexpr auto Take = MutexOp::Acquire;
constexpr auto Give = MutexOp::Release;

// Normal and recursive rows differ only where recursion matters. RetakeNormalByOwner returns
// ErrorResource with the owner still Self, while RecursiveRetakeByOwner returns Ok. Rejected calls
// never change the owner: IsrGive leaves Self, and IsrTake leaves the mutex free.
const MutexCase kMutexCases[] = {
    // name                      type holder ctx op  timeout status                  after  wait notified
    {"TakeFree",                 N, Free,  T, Take, 0,  MivoStatusOk,            Self,  0, Out},
    {"TakeFreeWithTimeout",      N, Free,  T, Take, 10, MivoStatusOk,            Self,  0, Out},
    {"TakeHeldNoWait",           N, Other, T, Take, 0,  MivoStatusErrorResource, Other, 0, None},
    {"TakeHeldTimesOut",         N, Other, T, Take, 5,  MivoStatusErrorTimeout,  Other, 5, None},
    {"RetakeNormalByOwner",      N, Self,  T, Take, 0,  MivoStatusErrorResource, Self,  0, None},
    {"MaskedTakeFree",           N, Free,  M, Take, 0,  MivoStatusOk,            Self,  0, Out},
    {"IsrTake",                  N, Free,  I, Take, 0,  MivoStatusErrorISR,      Free,  0, None},
    {"GiveOwn",                  N, Self,  T, Give, 0,  MivoStatusOk,            Free,  0, In},
    {"GiveOthers",               N, Other, T, Give, 0,  MivoStatusErrorResource, Other, 0, None},
    {"GiveFree",                 N, Free,  T, Give, 0,  MivoStatusErrorResource, Free,  0, None},
    {"MaskedGiveOwn",            N, Self,  M, Give, 0,  MivoStatusOk,            Free,  0, In},
    {"IsrGive",                  N, Self,  I, Give, 0,  MivoStatusErrorISR,      Self,  0, None},

    {"RecursiveTakeFree",        R, Free,  T, Take, 0,  MivoStatusOk,            Self,  0, Out},
    {"RecursiveRetakeByOwner",   R, Self,  T, Take, 0,  MivoStatusOk,            Self,  0, Out},
    {"RecursiveTakeHeldNoWait",  R, Other, T, Take, 0,  MivoStatusErrorResource, Other, 0, None},
    {"RecursiveTakeHeldTimesOut",R, Other, T, Take, 5,  MivoStatusErrorTimeout,  Other, 5, None},
    {"RecursiveIsrTake",         R, Free,  I, Take, 0,  MivoStatusErrorISR,      Free,  0, None},
    {"RecursiveGiveOwn",         R, Self,  T, Give, 0,  MivoStatusOk,            Free,  0, In},
    {"RecursiveGiveOthers",      R, Other, T, Give, 0,  MivoStatusErrorResource, Other, 0, None},
    {"RecursiveGiveFree",        R, Free,  T, Give, 0,  MivoStatusErrorResource, Free,  0, None},
    {"RecursiveIsrGive",         R, Self,  I, Give, 0,  MivoStatusErrorISR,      Self,  0, None},
};

// Holds a mutex on its own task until told to let go.
struct OtherHolder {
    Task task;
    MivoMutex* mutex = nullptr;
    // volatile makes the holder task's polling loop re-read the flag on each pass, because the
    // test task writes it.
    volatile bool let_go = false;

    // The holder runs one priority level above the test task. The table rows with Other as the
    // holder rely on it having acquired the mutex by the time start returns.
    void start(MivoMutex* m) {
        mutex = m;
        // The holder object is static and reused from row to row, so the flag left set by the
        // previous stop must be cleared.
        let_go = false;
        start_task(task, "Other", kTestPriority + 1, [this] {
            // A zero timeout is enough because the mutex is still free when the holder runs.
            EXPECT_EQ(mivo_mutex_acquire(mutex, 0), MivoStatusOk);
            while(!let_go) vTaskDelay(1);
            // The release has to come from this task, since only the owner may release; a release
            // from any other task gets ErrorResource, as the GiveOthers rows show.
            EXPECT_EQ(mivo_mutex_release(mutex), MivoStatusOk);
        });
    }
    // Returns only after the holder task has released the mutex and finished. The 1-tick delays
    // let the lower-priority test task give up the CPU while it waits.
    void stop() {
        let_go = true;
        while(!task.done) vTaskDelay(1);
    }
};

// The link follows the kernel block; mutexes offer no accessor of their own.
MivoEventLoopLink* link_of(MivoMutex* m) {
    // Depends on the allocation layout: the event-loop link sits directly after the
    // StaticSemaphore_t block. If that layout changes, the notification checks and the "free with
    // a link item" crash case look at the wrong bytes.
    return reinterpret_cast<MivoEventLoopLink*>(
        reinterpret_cast<uint8_t*>(m) + sizeof(StaticSemaphore_t));
}

// Used by googletest when it prints a parameter, so a failure shows only the row's name instead of
// a byte dump.
void PrintTo(const MutexCase& row, std::ostream* os) {
    *os << row.name;
}

class MutexResults : public ::testing::TestWithParam<MutexCase> {};

TEST_P(MutexResults, Row) {
    // A copy, so the boot lambda can capture the row by reference.
    const MutexCase row = GetParam();
    // Static, so a single holder serves every row; start resets its state before each use.
    static OtherHolder other;
    // Collects results inside the scenario so that they can be checked after run_scenario returns.
    // The {} zero-fills the struct, so other stays null in rows without an Other holder.
    struct {
        MivoStatus status;
        MivoThreadId owner_after, self, other;
        uint32_t waited;
        std::vector<Notification> notified;
        MivoEventLoopLink* link;
    } seen{};

    boot([&] {
        MivoMutex* m = mivo_mutex_alloc(row.type);
        // Taken before any call, so that expect_notified can match notifications against this
        // mutex's link.
        seen.link = link_of(m);
        // Uses the same handle-to-MivoThreadId cast that the owner query is compared against.
        seen.self = reinterpret_cast<MivoThreadId>(xTaskGetCurrentTaskHandle());
        if(row.holder == Holder::Self) {
            ASSERT_EQ(mivo_mutex_acquire(m, 0), MivoStatusOk);
        }
        if(row.holder == Holder::Other) {
            other.start(m);
            seen.other = reinterpret_cast<MivoThreadId>(other.task.handle);
        }
        // Drops notifications caused by the setup acquire (TakeFree shows an acquire notifies
        // Out), so only the call under test is recorded. Without this, GiveOwn would see Out
        // before In.
        notifications().clear();

        // Tick count before the call; the difference is 0 for an immediate result and equals the
        // timeout when the call times out.
        const uint32_t start = ticks();
        in_context(row.context, [&] {
            seen.status = row.op == MutexOp::Acquire ? mivo_mutex_acquire(m, row.timeout)
                                                     : mivo_mutex_release(m);
        });
        seen.waited = ticks() - start;
        seen.notified = notifications();
        // Read after leaving the test context, from ordinary thread code.
        seen.owner_after = mivo_mutex_get_owner(m);

        // Leave it free for the free.
        if(row.holder == Holder::Other) other.stop();
        while(mivo_mutex_get_owner(m) == seen.self) mivo_mutex_release(m);
        mivo_mutex_free(m);
    });
    // A halted scenario means a check stopped the system; the log is printed to show why.
    ASSERT_FALSE(run_scenario().halted()) << state().log;

    EXPECT_EQ(seen.status, row.status);
    // Turns the expected holder into an id: Self becomes this task, Other becomes the holder task,
    // and None becomes null.
    const MivoThreadId expected_owner = row.holder_after == Holder::Self    ? seen.self
                                        : row.holder_after == Holder::Other ? seen.other
                                                                            : nullptr;
    EXPECT_EQ(seen.owner_after, expected_owner);
    EXPECT_EQ(seen.waited, row.waited);
    expect_notified(seen.notified, seen.link, row.notified);
}

// Creates one test per table row. RowName names each instance after the row.
INSTANTIATE_TEST_SUITE_P(
    AllContexts, MutexResults, ::testing::ValuesIn(kMutexCases), RowName());

// The owner query answers the same in every context.
TEST(Mutex, OwnerInEveryContext) {
    // Static because the boot lambda captures nothing. Failures are collected so that one run
    // reports every context and state that went wrong.
    static std::vector<std::string> failures;
    failures.clear();
    boot([] {
        MivoMutex* m = mivo_mutex_alloc(MivoMutexTypeNormal);
        const auto self = reinterpret_cast<MivoThreadId>(xTaskGetCurrentTaskHandle());
        // The first pass checks a free mutex, and the second acquires once and checks it held. The
        // loop order matters because nothing releases between the passes.
        for(const bool held : {false, true}) {
            if(held) mivo_mutex_acquire(m, 0);
            for(Context context : {Context::Thread, Context::Masked, Context::Interrupt}) {
                in_context(context, [&] {
                    // Expects a null owner while free and this task while held, the same in
                    // thread, masked and interrupt code.
                    if(mivo_mutex_get_owner(m) != (held ? self : nullptr)) {
                        failures.push_back(std::string(context_name(context)) +
                                           (held ? " held" : " free"));
                    }
                });
            }
        }
        // The second pass leaves the mutex held, and the free requires it to be unheld.
        mivo_mutex_release(m);
        mivo_mutex_free(m);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A recursive mutex taken twice is free only after the second release.
TEST(Mutex, RecursiveNeedsAsManyReleasesAsTakes) {
    // Static so the captureless boot lambda can write them and the checks after the run can read
    // them.
    static bool other_done_after_one, other_done_after_two;
    boot([] {
        MivoMutex* m = mivo_mutex_alloc(MivoMutexTypeRecursive);
        ASSERT_EQ(mivo_mutex_acquire(m, 0), MivoStatusOk);
        ASSERT_EQ(mivo_mutex_acquire(m, 0), MivoStatusOk);
        static Task taker;
        // The taker has the higher priority, so it starts at once and blocks waiting forever. When
        // a release frees the mutex, it acquires, releases and finishes before control comes back
        // to the test task.
        start_task(taker, "Taker", kTestPriority + 1, [m] {
            EXPECT_EQ(mivo_mutex_acquire(m, MivoWaitForever), MivoStatusOk);
            EXPECT_EQ(mivo_mutex_release(m), MivoStatusOk);
        });
        ASSERT_EQ(mivo_mutex_release(m), MivoStatusOk);
        // After one of two releases the test task still holds the mutex once, so the taker has to
        // still be waiting.
        other_done_after_one = taker.done;
        ASSERT_EQ(mivo_mutex_release(m), MivoStatusOk);
        // The second release frees the mutex, and the higher-priority taker has run to completion
        // by now.
        other_done_after_two = taker.done;
        // A third release finds the mutex free, because the taker already released it, so the
        // result is ErrorResource.
        EXPECT_EQ(mivo_mutex_release(m), MivoStatusErrorResource);
        mivo_mutex_free(m);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_FALSE(other_done_after_one);
    EXPECT_TRUE(other_done_after_two);
}

// A higher-priority thread waiting on a normal mutex lends its priority to
// the holder until the release, or until it stops waiting.
TEST(Mutex, PriorityInheritance) {
    static Task high;
    static MivoMutex* m;
    static MivoStatus high_status;
    // Priority samples of the test task: while holding without a waiter, while High waits, after
    // handing the mutex over, and after a waiter gives up.
    static UBaseType_t while_waited, after_release, after_timeout, while_held;
    boot([] {
        m = mivo_mutex_alloc(MivoMutexTypeNormal);
        ASSERT_EQ(mivo_mutex_acquire(m, 0), MivoStatusOk);
        // With no waiter yet, the holder keeps its base priority of kTestPriority.
        while_held = uxTaskPriorityGet(nullptr);
        // High, four levels up, runs at once and blocks on the held mutex, lifting the holder to
        // kTestPriority + 4.
        start_task(high, "High", kTestPriority + 4, [] {
            high_status = mivo_mutex_acquire(m, MivoWaitForever);
            mivo_mutex_release(m);
        });
        // High ran at once and now waits.
        while_waited = uxTaskPriorityGet(nullptr);
        // The release wakes High, which acquires, releases and finishes before this task resumes,
        // so the sample after it should be back at base priority.
        ASSERT_EQ(mivo_mutex_release(m), MivoStatusOk);
        after_release = uxTaskPriorityGet(nullptr);
        EXPECT_TRUE(high.done);

        // A waiter that gives up takes its priority back.
        static Task impatient;
        ASSERT_EQ(mivo_mutex_acquire(m, 0), MivoStatusOk);
        // Waits at most 5 ticks at six levels up, which lifts the test task to kTestPriority + 6
        // while the wait lasts.
        start_task(impatient, "Impatient", kTestPriority + 6,
            [] { EXPECT_EQ(mivo_mutex_acquire(m, 5), MivoStatusErrorTimeout); });
        EXPECT_EQ(uxTaskPriorityGet(nullptr), kTestPriority + 6);
        // Ten ticks is longer than Impatient's 5-tick wait, so it has timed out by now. The next
        // sample expects base priority even though this task still holds the mutex.
        vTaskDelay(10);
        EXPECT_TRUE(impatient.done);
        after_timeout = uxTaskPriorityGet(nullptr);
        mivo_mutex_release(m);
        mivo_mutex_free(m);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_EQ(while_held, kTestPriority);
    EXPECT_EQ(while_waited, kTestPriority + 4);
    EXPECT_EQ(after_release, kTestPriority);
    EXPECT_EQ(high_status, MivoStatusOk);
    EXPECT_EQ(after_timeout, kTestPriority);
}

// expect_crashes runs each case and checks that it stops the system with the given message text.
// An unknown type ends in "Fatal Error", and the other misuse cases end in a failed mivo_check.
TEST(MutexMisuse, StopsTheSystem) {
    static const CrashCase cases[] = {
        {"alloc unknown type", [] { mivo_mutex_alloc(static_cast<MivoMutexType>(2)); }, "Fatal Error"},
        {"alloc in interrupt",
            [] { in_context(Context::Interrupt, [] { mivo_mutex_alloc(MivoMutexTypeNormal); }); },
            "mivo_check failed"},
        {"free null", [] { mivo_mutex_free(nullptr); }, "mivo_check failed"},
        {"free in interrupt",
            [] {
                MivoMutex* m = mivo_mutex_alloc(MivoMutexTypeNormal);
                in_context(Context::Interrupt, [m] { mivo_mutex_free(m); });
            },
            "mivo_check failed"},
        {"free held by self",
            [] {
                MivoMutex* m = mivo_mutex_alloc(MivoMutexTypeNormal);
                mivo_mutex_acquire(m, 0);
                mivo_mutex_free(m);
            },
            "mivo_check failed"},
        {"free held by another",
            [] {
                // The case uses a recursive mutex held by another task, so the free is refused
                // even though this task never acquired it.
                static OtherHolder other;
                MivoMutex* m = mivo_mutex_alloc(MivoMutexTypeRecursive);
                other.start(m);
                mivo_mutex_free(m);
            },
            "mivo_check failed"},
        {"free with a link item",
            [] {
                MivoMutex* m = mivo_mutex_alloc(MivoMutexTypeNormal);
                // Setting a fake item makes the link look subscribed, and the free must refuse a
                // mutex that is still linked.
                link_of(m)->item_in = fake_item();
                mivo_mutex_free(m);
            },
            "mivo_check failed"},
        {"acquire null", [] { mivo_mutex_acquire(nullptr, 0); }, "mivo_check failed"},
        {"release null", [] { mivo_mutex_release(nullptr); }, "mivo_check failed"},
        {"owner of null", [] { mivo_mutex_get_owner(nullptr); }, "mivo_check failed"},
    };
    expect_crashes(cases);
}

} // namespace
