// Event flags: set, clear and wait results from every context, the deferred
// interrupt forms on the timer task, notifications and misuse.

#include "sync_test_support.h"

#include "mivo/core/event_flag.h"

#include <event_groups.h>

#include <cstdint>
#include <optional>

using namespace sync_test;
using namespace sync_test::table;

namespace {

// Which call a table row makes.
enum class FlagOp : uint8_t { Set, Clear, Wait };

// One table row. result is what the call returns. after is the group's bits read once the timer
// task has run. waited is the ticks the call took. notified is the expected event-loop
// notification, or none.
struct FlagCase {
    const char* name;
    Context context;
    FlagOp op;
    uint32_t before; // bits of the group before
    uint32_t flags;
    uint32_t options;
    uint32_t timeout;
    uint32_t result;
    uint32_t after; // bits once the timer task has run
    uint32_t waited;
    std::optional<MivoEventLoopEvent> notified;
};

// Short names so the table rows stay aligned.
constexpr uint32_t Any = MivoFlagWaitAny;
constexpr uint32_t All = MivoFlagWaitAll;
constexpr uint32_t Keep = MivoFlagNoClear;
constexpr uint32_t Resource = MivoFlagErrorResource;
constexpr uint32_t Timeout = MivoFlagErrorTimeout;

// Thread-context set returns the bits after the set, and clear returns the bits before the clear.
// The interrupt set returns only the requested bits (0x3), while the group reaches 0x7 later on
// the timer task. A wait returns the bits at wake-up, then clears the requested ones unless Keep
// is given: 0x5 & ~0x3 = 0x4. Failing waits return Resource with no timeout, or Timeout after
// waiting.
const FlagCase kFlagCases[] = {
    // name                  ctx op            before    flags     options    timeout result    after     wait notified
    {"Set",                  T, FlagOp::Set,   0x000000, 0x000003, 0,         0,  0x000003, 0x000003, 0, In},
    {"SetTopBit",            T, FlagOp::Set,   0x000000, 0x800000, 0,         0,  0x800000, 0x800000, 0, In},
    {"SetAlreadySet",        T, FlagOp::Set,   0x000005, 0x000001, 0,         0,  0x000005, 0x000005, 0, In},
    {"SetNothing",           T, FlagOp::Set,   0x000004, 0x000000, 0,         0,  0x000004, 0x000004, 0, None},
    {"MaskedSet",            M, FlagOp::Set,   0x000004, 0x000003, 0,         0,  0x000007, 0x000007, 0, In},
    {"IsrSet",               I, FlagOp::Set,   0x000004, 0x000003, 0,         0,  0x000003, 0x000007, 0, In},

    {"Clear",                T, FlagOp::Clear, 0x000007, 0x000003, 0,         0,  0x000007, 0x000004, 0, Out},
    {"ClearUnset",           T, FlagOp::Clear, 0x000004, 0x000003, 0,         0,  0x000004, 0x000004, 0, None},
    {"MaskedClear",          M, FlagOp::Clear, 0x000007, 0x000001, 0,         0,  0x000007, 0x000006, 0, Out},
    {"IsrClear",             I, FlagOp::Clear, 0x000007, 0x000001, 0,         0,  0x000007, 0x000006, 0, Out},
    {"IsrClearUnset",        I, FlagOp::Clear, 0x000004, 0x000001, 0,         0,  0x000004, 0x000004, 0, None},

    {"WaitAnyNoWait",        T, FlagOp::Wait,  0x000000, 0x000001, Any,       0,  Resource, 0x000000, 0, None},
    {"WaitAnyTimesOut",      T, FlagOp::Wait,  0x000002, 0x000001, Any,       5,  Timeout,  0x000002, 5, None},
    {"WaitAny",              T, FlagOp::Wait,  0x000005, 0x000003, Any,       0,  0x000005, 0x000004, 0, Out},
    {"WaitAnyWithTimeout",   T, FlagOp::Wait,  0x000001, 0x000001, Any,       10, 0x000001, 0x000000, 0, Out},
    {"WaitAnyNoClear",       T, FlagOp::Wait,  0x000005, 0x000001, Any|Keep,  0,  0x000005, 0x000005, 0, Out},
    {"WaitAllPartly",        T, FlagOp::Wait,  0x000001, 0x000003, All,       0,  Resource, 0x000001, 0, None},
    {"WaitAllPartlyTimesOut",T, FlagOp::Wait,  0x000001, 0x000003, All,       5,  Timeout,  0x000001, 5, None},
    {"WaitAll",              T, FlagOp::Wait,  0x000007, 0x000003, All,       0,  0x000007, 0x000004, 0, Out},
    {"WaitAllNoClear",       T, FlagOp::Wait,  0x000007, 0x000003, All|Keep,  0,  0x000007, 0x000007, 0, Out},
    {"MaskedWaitAny",        M, FlagOp::Wait,  0x000001, 0x000001, Any,       0,  0x000001, 0x000000, 0, Out},
    {"MaskedWaitNoWait",     M, FlagOp::Wait,  0x000000, 0x000001, Any,       0,  Resource, 0x000000, 0, None},
};

// The link follows the kernel block; event flags offer no accessor of their own.
MivoEventLoopLink* link_of(MivoEventFlag* f) {
    // The pointer arithmetic depends on the flag beginning with the kernel event group and placing
    // the link right after it. If that layout changes, these tests inspect the wrong memory.
    return reinterpret_cast<MivoEventLoopLink*>(
        reinterpret_cast<uint8_t*>(f) + sizeof(StaticEventGroup_t));
}

// Makes gtest print only the row name when it shows a parameter.
void PrintTo(const FlagCase& row, std::ostream* os) {
    *os << row.name;
}

class EventFlagResults : public ::testing::TestWithParam<FlagCase> {};

TEST_P(EventFlagResults, Row) {
    const FlagCase row = GetParam();
    struct {
        uint32_t result, after, waited;
        std::vector<Notification> notified;
        MivoEventLoopLink* link;
    } seen{};

    boot([&] {
        MivoEventFlag* f = mivo_event_flag_alloc();
        seen.link = link_of(f);
        // The starting bits are set in thread context, and their notifications are dropped so only
        // the row's call is recorded.
        mivo_event_flag_set(f, row.before);
        notifications().clear();

        // Ticks are sampled around the call, so a wait that times out shows up as its timeout.
        const uint32_t start = ticks();
        in_context(row.context, [&] {
            switch(row.op) {
            case FlagOp::Set: seen.result = mivo_event_flag_set(f, row.flags); break;
            case FlagOp::Clear: seen.result = mivo_event_flag_clear(f, row.flags); break;
            case FlagOp::Wait:
                seen.result = mivo_event_flag_wait(f, row.flags, row.options, row.timeout);
                break;
            }
        });
        seen.waited = ticks() - start;
        // Notifications are copied before the delay, so ones the timer task sends later are not
        // counted.
        seen.notified = notifications();
        // Let the timer task carry out what an interrupt deferred.
        vTaskDelay(1);
        // Clearing no bits changes nothing and returns the current bits, so it serves as a read.
        seen.after = mivo_event_flag_clear(f, 0);
        mivo_event_flag_free(f);
    });
    // A halted scenario means a check or crash stopped the simulated system; the log shows why.
    ASSERT_FALSE(run_scenario().halted()) << state().log;

    EXPECT_EQ(seen.result, row.result);
    EXPECT_EQ(seen.after, row.after);
    EXPECT_EQ(seen.waited, row.waited);
    expect_notified(seen.notified, seen.link, row.notified);
}

INSTANTIATE_TEST_SUITE_P(
    AllContexts, EventFlagResults, ::testing::ValuesIn(kFlagCases), RowName());

// A set from an interrupt is carried out on "TimersSrv": a waiter of higher
// priority than the timer task still wakes only after the timer task ran.
TEST(EventFlag, SetFromInterruptReachesWaiterThroughTimerTask) {
    // Static because the boot and task lambdas capture nothing.
    static Task waiter;
    static MivoEventFlag* f;
    static uint32_t woke_with, isr_result, bits_in_isr;
    boot([] {
        f = mivo_event_flag_alloc();
        // The waiter gets the highest priority, so it would preempt the timer task if it were
        // woken directly.
        start_task(waiter, "Waiter", configMAX_PRIORITIES - 1,
            [] { woke_with = mivo_event_flag_wait(f, 0x10, MivoFlagWaitAny, MivoWaitForever); });
        // One tick lets the waiter run and block on bit 0x10.
        vTaskDelay(1);
        sim::trace_enable(true);
        in_context(Context::Interrupt, [] {
            isr_result = mivo_event_flag_set(f, 0x10);
            // Read in the handler right after the set. Zero proves the bits were not changed
            // inside the interrupt.
            bits_in_isr = xEventGroupGetBitsFromISR(reinterpret_cast<EventGroupHandle_t>(f));
        });
        sim::trace_enable(false);
        // The waiter finished before the test task resumed, so the timer task and the waiter both
        // ran once the handler returned.
        EXPECT_TRUE(waiter.done);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    EXPECT_EQ(isr_result, 0x10u);
    EXPECT_EQ(bits_in_isr, 0u) << "set at once instead of deferred";
    EXPECT_EQ(woke_with, 0x10u);

    // After the handler: the timer task first, then the waiter.
    std::vector<std::string> switches;
    bool handler_seen = false;
    for(const sim::TraceEntry& e : sim::trace()) {
        // On Cortex-M, external interrupt n is exception 16 + n. Switches are collected only after
        // this test line's handler is entered.
        if(e.kind == sim::TraceKind::Enter && e.exc == 16 + kTestLine) handler_seen = true;
        if(handler_seen && e.kind == sim::TraceKind::Switch) switches.emplace_back(e.task);
    }
    ASSERT_GE(switches.size(), 2u) << sim::trace_text(false);
    EXPECT_EQ(switches[0], "TimersSrv") << sim::trace_text(false);
    EXPECT_EQ(switches[1], "Waiter") << sim::trace_text(false);
}

// The deferred requests queue up for the timer task; one that no longer fits
// fails with ErrorResource, from set and clear alike.
TEST(EventFlag, DeferredRequestsThatDoNotFitFail) {
    static std::vector<uint32_t> set_results, clear_results;
    static uint32_t after_sets, after_clears;
    set_results.clear();
    clear_results.clear();
    boot([] {
        MivoEventFlag* f = mivo_event_flag_alloc();
        in_context(Context::Interrupt, [f] {
            // One more request than the timer queue holds, all from one interrupt. The timer task
            // cannot run in between, so the last request has no room.
            for(uint32_t i = 0; i < configTIMER_QUEUE_LENGTH + 1; i++) {
                // Each request sets its own bit, so the bits that arrive show which requests were
                // carried out.
                set_results.push_back(mivo_event_flag_set(f, 1u << i));
            }
        });
        vTaskDelay(1);
        after_sets = mivo_event_flag_clear(f, 0);
        in_context(Context::Interrupt, [f] {
            for(uint32_t i = 0; i < configTIMER_QUEUE_LENGTH + 1; i++) {
                clear_results.push_back(mivo_event_flag_clear(f, 1u << i));
            }
        });
        vTaskDelay(1);
        after_clears = mivo_event_flag_clear(f, 0);
        mivo_event_flag_free(f);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    const uint32_t queued = configTIMER_QUEUE_LENGTH;
    ASSERT_EQ(set_results.size(), queued + 1);
    for(uint32_t i = 0; i < queued; i++) EXPECT_EQ(set_results[i], 1u << i) << i;
    EXPECT_EQ(set_results[queued], static_cast<uint32_t>(MivoFlagErrorResource));
    // Only the queued requests took effect. For example, a queue of 10 leaves bits 0..9, which is
    // 0x3FF.
    EXPECT_EQ(after_sets, (1u << queued) - 1);
    ASSERT_EQ(clear_results.size(), queued + 1);
    // Each clear answers the bits before it, and nothing is cleared yet.
    for(uint32_t i = 0; i < queued; i++) EXPECT_EQ(clear_results[i], after_sets) << i;
    EXPECT_EQ(clear_results[queued], static_cast<uint32_t>(MivoFlagErrorResource));
    // The queued clears removed every bit the sets left, even though the last clear failed.
    EXPECT_EQ(after_clears, 0u);
}

// A set answers the bits as they stand when it returns: a higher-priority
// waiter that clears on exit has already taken its bits, so nothing is
// notified.
TEST(EventFlag, SetTakenByWaiterAnswersWhatIsLeft) {
    static Task waiter;
    static MivoEventFlag* f;
    static uint32_t woke_with, set_result;
    static std::vector<Notification> notified;
    boot([] {
        f = mivo_event_flag_alloc();
        // Priority above the test task, so the set wakes the waiter before the set call returns.
        start_task(waiter, "Waiter", kTestPriority + 1,
            [] { woke_with = mivo_event_flag_wait(f, 0x3, MivoFlagWaitAll, MivoWaitForever); });
        vTaskDelay(1);
        notifications().clear();
        // The group becomes 0x7, and the waiter takes 0x3 on exit, so the set sees only 0x4 left.
        set_result = mivo_event_flag_set(f, 0x7);
        notified = notifications();
        EXPECT_TRUE(waiter.done);
        mivo_event_flag_free(f);
    });
    ASSERT_FALSE(run_scenario().halted()) << state().log;
    // The wait reports the bits at wake-up, before its own clear.
    EXPECT_EQ(woke_with, 0x7u);
    EXPECT_EQ(set_result, 0x4u);
    // The set notified In (bit 2 is left) before the waiter ran; then the
    // waiter's successful wait notified Out.
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].event, MivoEventLoopEventIn);
    EXPECT_EQ(notified[1].event, MivoEventLoopEventOut);
}

TEST(EventFlagMisuse, StopsTheSystem) {
    // Bits from 24 upward are rejected, alone or mixed with valid bits. Alloc, free and wait are
    // refused in interrupt context, and free is refused while the link still holds an event-loop
    // item.
    static const CrashCase cases[] = {
        {"alloc in interrupt", [] { in_context(Context::Interrupt, [] { mivo_event_flag_alloc(); }); },
            "mivo_check failed"},
        {"free in interrupt",
            [] {
                MivoEventFlag* f = mivo_event_flag_alloc();
                in_context(Context::Interrupt, [f] { mivo_event_flag_free(f); });
            },
            "mivo_check failed"},
        {"free null", [] { mivo_event_flag_free(nullptr); }, "mivo_check failed"},
        {"free with a link item",
            [] {
                MivoEventFlag* f = mivo_event_flag_alloc();
                link_of(f)->item_out = fake_item();
                mivo_event_flag_free(f);
            },
            "mivo_check failed"},
        {"set null", [] { mivo_event_flag_set(nullptr, 1); }, "mivo_check failed"},
        {"clear null", [] { mivo_event_flag_clear(nullptr, 1); }, "mivo_check failed"},
        {"wait null", [] { mivo_event_flag_wait(nullptr, 1, MivoFlagWaitAny, 0); }, "mivo_check failed"},
        {"set bit 24", [] { mivo_event_flag_set(mivo_event_flag_alloc(), 0x1000000); }, "mivo_check failed"},
        {"set bit 31", [] { mivo_event_flag_set(mivo_event_flag_alloc(), 0x80000001u); }, "mivo_check failed"},
        {"set bit 24 from interrupt",
            [] {
                MivoEventFlag* f = mivo_event_flag_alloc();
                in_context(Context::Interrupt, [f] { mivo_event_flag_set(f, 0x1000000); });
            },
            "mivo_check failed"},
        {"clear bit 28", [] { mivo_event_flag_clear(mivo_event_flag_alloc(), 0x10000000); }, "mivo_check failed"},
        {"wait bit 24",
            [] { mivo_event_flag_wait(mivo_event_flag_alloc(), 0x1000001, MivoFlagWaitAny, 0); },
            "mivo_check failed"},
        {"wait in interrupt",
            [] {
                MivoEventFlag* f = mivo_event_flag_alloc();
                in_context(Context::Interrupt, [f] { mivo_event_flag_wait(f, 1, MivoFlagWaitAny, 0); });
            },
            "mivo_check failed"},
    };
    expect_crashes(cases);
}

} // namespace
