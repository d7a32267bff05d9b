// Semaphore: every result from thread, masked-thread and interrupt code,
// notifications, wake-ups and misuse.

#include "sync_test_support.h"

#include "mivo/core/semaphore.h"

#include <cstdint>
#include <optional>

using namespace sync_test;
using namespace sync_test::table;

namespace {

// Selects the call a row makes: Acquire calls mivo_semaphore_acquire with the row's timeout, and
// Release calls mivo_semaphore_release.
enum class SemOp : uint8_t { Acquire, Release };

// One table row: the context, the call, the capacity (max_count) and the units present before,
// then the expected status, units left, ticks spent and notification.
struct SemaphoreCase {
    const char* name;
    Context context;
    SemOp op;
    uint32_t max_count;
    uint32_t count; // units available before
    uint32_t timeout;
    MivoStatus status;
    // The expected space afterwards is not stored; the test derives it as max_count minus
    // count_after.
    uint32_t count_after;
    uint32_t waited;
    std::optional<MivoEventLoopEvent> notified;
};

// TakeWithTimeout starts at 2 of 3 and ends at 1, notifying Out. IsrTakeWithTimeout shows that a
// nonzero timeout from an interrupt is rejected with ErrorParameter and leaves the count at 1. A
// release at max_count fails with ErrorResource and the count is unchanged.
const SemaphoreCase kSemaphoreCases[] = {
    // name                   ctx op              max cnt timeout status                   after wait notified
    {"TakeBinary",            T, SemOp::Acquire,  1, 1, 0,  MivoStatusOk,             0, 0, Out},
    {"TakeWithTimeout",       T, SemOp::Acquire,  3, 2, 10, MivoStatusOk,             1, 0, Out},
    {"TakeEmptyNoWait",       T, SemOp::Acquire,  1, 0, 0,  MivoStatusErrorResource,  0, 0, None},
    {"TakeEmptyTimesOut",     T, SemOp::Acquire,  3, 0, 5,  MivoStatusErrorTimeout,   0, 5, None},
    {"MaskedTake",            M, SemOp::Acquire,  1, 1, 0,  MivoStatusOk,             0, 0, Out},
    {"MaskedTakeEmpty",       M, SemOp::Acquire,  3, 0, 0,  MivoStatusErrorResource,  0, 0, None},
    {"IsrTake",               I, SemOp::Acquire,  3, 1, 0,  MivoStatusOk,             0, 0, Out},
    {"IsrTakeWithTimeout",    I, SemOp::Acquire,  3, 1, 10, MivoStatusErrorParameter, 1, 0, None},
    {"IsrTakeEmpty",          I, SemOp::Acquire,  1, 0, 0,  MivoStatusErrorResource,  0, 0, None},

    {"GiveBinary",            T, SemOp::Release,  1, 0, 0,  MivoStatusOk,             1, 0, In},
    {"GiveCounting",          T, SemOp::Release,  3, 2, 0,  MivoStatusOk,             3, 0, In},
    {"GiveBinaryAtMax",       T, SemOp::Release,  1, 1, 0,  MivoStatusErrorResource,  1, 0, None},
    {"GiveCountingAtMax",     T, SemOp::Release,  3, 3, 0,  MivoStatusErrorResource,  3, 0, None},
    {"MaskedGive",            M, SemOp::Release,  3, 0, 0,  MivoStatusOk,             1, 0, In},
    {"MaskedGiveAtMax",       M, SemOp::Release,  1, 1, 0,  MivoStatusErrorResource,  1, 0, None},
    {"IsrGive",               I, SemOp::Release,  3, 1, 0,  MivoStatusOk,             2, 0, In},
    {"IsrGiveAtMax",          I, SemOp::Release,  3, 3, 0,  MivoStatusErrorResource,  3, 0, None},
};

// Makes googletest print only the row's name for a parameter.
void PrintTo(const SemaphoreCase& row, std::ostream* os) {
    *os << row.name;
}

class SemaphoreResults : public ::testing::TestWithParam<SemaphoreCase> {};

// Unlike the mutex rows there is no setup call, so the semaphore starts directly at the row's
// count, and no notifications are cleared first.
TEST_P(SemaphoreResults, Row) {
    const SemaphoreCase row = GetParam();
    // Zero-filled results, filled inside the scenario and checked after it returns.
    struct {
        MivoStatus status;
        uint32_t count_after, space_after, waited;
        std::vector<Notification> notified;
        MivoEventLoopLink* link;
    } seen{};

    boot([&] {
        MivoSemaphore* s = mivo_semaphore_alloc(row.max_count, row.count);
        // Taken through the public accessor, so that expect_notified can match notifications
        // against this semaphore.
        seen.link = mivo_semaphore_event_loop_get_link(s);
        const uint32_t start = ticks();
        in_context(row.context, [&] {
            seen.status = row.op == SemOp::Acquire ? mivo_semaphore_acquire(s, row.timeout)
                                                   : mivo_semaphore_release(s);
        });
        // 0 for immediate results, and the timeout for TakeEmptyTimesOut.
        seen.waited = ticks() - start;
        seen.notified = notifications();
        seen.count_after = mivo_semaphore_get_count(s);
        seen.space_after = mivo_semaphore_get_space(s);
        mivo_semaphore_free(s);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;

    EXPECT_EQ(seen.status, row.status);
    EXPECT_EQ(seen.count_after, row.count_after);
    // Space must complement the count; for GiveCounting that is 3 - 3 = 0.
    EXPECT_EQ(seen.space_after, row.max_count - row.count_after);
    EXPECT_EQ(seen.waited, row.waited);
    expect_notified(seen.notified, seen.link, row.notified);
}

// Creates one test per table row, named by RowName.
INSTANTIATE_TEST_SUITE_P(
    AllContexts, SemaphoreResults, ::testing::ValuesIn(kSemaphoreCases), RowName());

// Count, space and levels, each from every context: the space query reads
// the block itself in masked and interrupt code.
TEST(Semaphore, QueriesInEveryContext) {
    struct QueryCase {
        uint32_t max_count, initial, count, space;
    };
    // Each entry is {max, initial, expected count, expected space}. For example, {3, 2, 2, 1}
    // starts with 2 of 3 units, which leaves room for 1.
    static const QueryCase cases[] = {{3, 0, 0, 3}, {3, 2, 2, 1}, {1, 1, 1, 0}, {1, 0, 0, 1}};
    static std::vector<std::string> failures;
    failures.clear();
    boot([] {
        for(const QueryCase& c : cases) {
            MivoSemaphore* s = mivo_semaphore_alloc(c.max_count, c.initial);
            for(Context context : {Context::Thread, Context::Masked, Context::Interrupt}) {
                in_context(context, [&] {
                    const uint32_t count = mivo_semaphore_get_count(s);
                    const uint32_t space = mivo_semaphore_get_space(s);
                    // The In level must be true exactly when count > 0, and the Out level exactly
                    // when space > 0. For {1, 1, 1, 0} that means In true and Out false.
                    const bool in = mivo_semaphore_event_loop_get_level(s, MivoEventLoopEventIn);
                    const bool out = mivo_semaphore_event_loop_get_level(s, MivoEventLoopEventOut);
                    if(count != c.count || space != c.space || in != (c.count > 0) ||
                       out != (c.space > 0)) {
                        failures.push_back(std::to_string(c.max_count) + "/" +
                                           std::to_string(c.initial) + " " + context_name(context) +
                                           ": count " + std::to_string(count) + " space " +
                                           std::to_string(space));
                    }
                });
            }
            // The event-loop contract's get_link entry has to return the same link as the direct
            // accessor.
            EXPECT_EQ(mivo_semaphore_event_loop_contract.get_link(s),
                mivo_semaphore_event_loop_get_link(s));
            mivo_semaphore_free(s);
        }
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A release from an interrupt wakes a higher-priority taker, which runs as
// soon as the handler returns.
TEST(Semaphore, ReleaseFromInterruptWakesTakerAtOnce) {
    static Task taker;
    static MivoSemaphore* s;
    static MivoStatus status;
    static bool taker_done_after_release;
    boot([] {
        // A binary semaphore that starts empty, so the taker has to block.
        s = mivo_semaphore_alloc(1, 0);
        // The taker has a higher priority and waits forever for the unit.
        start_task(taker, "Taker", kTestPriority + 1,
            [] { status = mivo_semaphore_acquire(s, MivoWaitForever); });
        // A one-tick delay before the release, so that the taker is waiting when the interrupt
        // arrives.
        vTaskDelay(1);
        in_context(Context::Interrupt, [] { EXPECT_EQ(mivo_semaphore_release(s), MivoStatusOk); });
        // Read immediately after the handler returns; the taker must already have run.
        taker_done_after_release = taker.done;
        // The woken taker consumed the only unit, so none is left.
        EXPECT_EQ(mivo_semaphore_get_count(s), 0u);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_EQ(status, MivoStatusOk);
    EXPECT_TRUE(taker_done_after_release);
}

// Null arguments to count, acquire, release, alloc and free end in "mivo_check failed", and null
// to space, link and level ends in "mivo_assert failed". A level request without a direction ends
// in "Fatal Error".
TEST(SemaphoreMisuse, StopsTheSystem) {
    static const CrashCase cases[] = {
        {"alloc max 0", [] { mivo_semaphore_alloc(0, 0); }, "mivo_check failed"},
        {"alloc initial above max", [] { mivo_semaphore_alloc(2, 3); }, "mivo_check failed"},
        {"alloc in interrupt",
            [] { in_context(Context::Interrupt, [] { mivo_semaphore_alloc(1, 0); }); },
            "mivo_check failed"},
        {"free null", [] { mivo_semaphore_free(nullptr); }, "mivo_check failed"},
        {"free in interrupt",
            [] {
                MivoSemaphore* s = mivo_semaphore_alloc(1, 0);
                in_context(Context::Interrupt, [s] { mivo_semaphore_free(s); });
            },
            "mivo_check failed"},
        {"free subscribed for In",
            [] {
                MivoSemaphore* s = mivo_semaphore_alloc(1, 0);
                // Setting a fake item makes the In link look subscribed, and the free must refuse
                // it; the next case does the same for Out.
                mivo_semaphore_event_loop_get_link(s)->item_in = fake_item();
                mivo_semaphore_free(s);
            },
            "mivo_check failed"},
        {"free subscribed for Out",
            [] {
                MivoSemaphore* s = mivo_semaphore_alloc(1, 0);
                mivo_semaphore_event_loop_get_link(s)->item_out = fake_item();
                mivo_semaphore_free(s);
            },
            "mivo_check failed"},
        {"acquire null", [] { mivo_semaphore_acquire(nullptr, 0); }, "mivo_check failed"},
        {"release null", [] { mivo_semaphore_release(nullptr); }, "mivo_check failed"},
        {"release null from interrupt",
            [] { in_context(Context::Interrupt, [] { mivo_semaphore_release(nullptr); }); },
            "mivo_check failed"},
        {"count of null", [] { mivo_semaphore_get_count(nullptr); }, "mivo_check failed"},
        {"space of null", [] { mivo_semaphore_get_space(nullptr); }, "mivo_assert failed"},
        {"link of null", [] { mivo_semaphore_event_loop_get_link(nullptr); }, "mivo_assert failed"},
        {"level of null",
            [] { mivo_semaphore_event_loop_get_level(nullptr, MivoEventLoopEventIn); },
            "mivo_assert failed"},
        {"level of no direction",
            [] {
                MivoSemaphore* s = mivo_semaphore_alloc(1, 0);
                // MivoEventLoopEventFlagEdge names neither In nor Out, so the level query has no
                // direction to answer for.
                mivo_semaphore_event_loop_get_level(s, MivoEventLoopEventFlagEdge);
            },
            "Fatal Error"},
    };
    expect_crashes(cases);
}

} // namespace
