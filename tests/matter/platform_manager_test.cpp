// The platform manager: stack start and its failures, posting, the loop,
// dispatch to the connectivity manager and the handlers, operational hours.
#include "matter_test.h"

#include <crypto/CHIPCryptoPAL.h>
#include <inet/UDPEndPointManager.h>
#include <platform/ConnectivityManager.h>
#include <platform/internal/GenericPlatformManagerImpl.h>

#include "mivo/core/log.h"

#include <vector>

namespace {

using namespace matter_test;
using namespace chip::DeviceLayer;
using Step = Internal::StackStartStep;

// Drives the platform manager on the simulated device, with each test erasing the store and
// running its body on the stack's thread through run. A table of StartFailure rows makes one stack
// start step fail at a time, then checks the returned error, that the stack stays uninitialised
// and the logged line. The other tests cover posting before the start and into a full queue,
// rate-limited logging, handlers added and removed during dispatch, the chip timer armed from
// another thread, a second event loop, the delegate, the random source, and operational hours over
// simulated time. The file-scope calls vector collects what handlers and work record, and is
// cleared before each check.
struct StartFailure {
    const char* name;
    std::function<void()> arrange;
    CHIP_ERROR expected;
    const char* text; // logged line, "" when the step logs nothing
};

// Each row gets its own erased store and run, so a storage fault or an already initialised layer
// from one row never reaches the next.
TEST(PlatformManager, EachStackStartStepMadeToFailGivesItsText) {
    // A row fails its step in one of three ways: a simulated store fault, an error forced on the
    // step, or a layer initialised beforehand so the start's own Init returns
    // CHIP_ERROR_INCORRECT_STATE. The logged error is in lowercase hex without a prefix, so
    // 0x05B00031 logs as 5b00031.
    const std::vector<StartFailure> rows = {
        {"key-value store", [] { nvm3_sim::fail_next(0x31, 1, nvm3_sim::Op::Open); }, 0x05B00031, ""},
        {"entropy", [] { Internal::Test::FailStackStartStep(Step::Entropy, CHIP_ERROR_INTERNAL); }, CHIP_ERROR_INTERNAL,
         "\b[DL] Entropy initialization failed: ac"},
        {"system layer", [] { ASSERT_EQ(SystemLayer().Init(), CHIP_NO_ERROR); }, CHIP_ERROR_INCORRECT_STATE,
         "\b[DL] SystemLayer initialization failed: 3"},
        // The migration version is the first write, the unique id the second.
        {"configuration manager", [] { nvm3_sim::fail_next(0x31, 1, nvm3_sim::Op::Write, 1); }, 0x05B00031,
         "\b[DL] Configuration Manager initialization failed: 5b00031"},
        {"UDP", [] { ASSERT_EQ(ConnectivityMgr().UDPEndPointManager().Init(SystemLayer()), CHIP_NO_ERROR); },
         CHIP_ERROR_INCORRECT_STATE, "\b[DL] UDP initialization failed: 3"},
        {"connectivity manager",
         [] { Internal::Test::FailStackStartStep(Step::ConnectivityManager, CHIP_ERROR_NO_MEMORY); },
         CHIP_ERROR_NO_MEMORY, "\b[DL] Connectivity Manager initialization failed: b"},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.name);
        erase_store();
        ASSERT_TRUE(run([&] {
            // arrange runs before the log is cleared, so anything it logs itself cannot satisfy or
            // break the checks below.
            row.arrange();
            fw_test::log_clear();
            EXPECT_EQ(PlatformMgr().InitChipStack(), row.expected);
            // Whatever step fails, IsInitialized must stay false, so a later start_stack in
            // another test begins from scratch.
            EXPECT_FALSE(PlatformMgr().IsInitialized());
            // An empty text marks a step that logs nothing, and then any "initialization failed"
            // line fails the row.
            if(*row.text) {
                // The expected line follows the error-level Matter prefix and the colour reset, so
                // the level is checked as well as the text.
                EXPECT_NE(fw_test::log_text().find(std::string("[E][Matter] \033[0m") + row.text), std::string::npos)
                    << fw_test::log_text();
            } else {
                EXPECT_EQ(fw_test::log_text().find("initialization failed"), std::string::npos);
            }
        }));
    }
}

TEST(PlatformManager, PostingBeforeTheStartAndIntoAFullQueue) {
    erase_store();
    ASSERT_TRUE(run([] {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kNoOp;
        // Before the start, posting fails with CHIP_ERROR_INTERNAL and, as the next check shows,
        // writes no "Failed to post" line.
        EXPECT_EQ(PlatformMgr().PostEvent(&event), CHIP_ERROR_INTERNAL);
        EXPECT_EQ(fw_test::log_text().find("Failed to post"), std::string::npos);
        start_stack();
        EXPECT_TRUE(PlatformMgr().IsInitialized());
        EXPECT_EQ(PlatformMgr().InitChipStack(), CHIP_NO_ERROR); // a second start does nothing
        // Nothing drains the queue while this body runs, so the 25 posts fill it and the 26th is
        // the first to fail.
        for(int i = 0; i < 25; ++i) ASSERT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR) << i;
        // Sampling the tick around the failing post shows that a full queue costs exactly one tick
        // of waiting before the error returns.
        const uint32_t before = mivo_get_tick();
        EXPECT_EQ(PlatformMgr().PostEvent(&event), 0x01FFFFFEu);
        EXPECT_EQ(mivo_get_tick() - before, 1u);
        EXPECT_NE(fw_test::log_text().find("\b[DL] Failed to post event to CHIP Platform event queue"),
                  std::string::npos);
        // A flood of them: the first line, then one a second with the count.
        const auto lines = [] {
            const std::string& log = fw_test::log_text();
            size_t n = 0;
            for(size_t at = log.find("Failed to post event"); at != std::string::npos;
                at = log.find("Failed to post event", at + 1))
                ++n;
            return n;
        };
        // Each failed post waits one tick. The 200 stay inside the window of the first line, while
        // the 900 more (about 1100 ticks in all) cross it and give the one extra line, which
        // carries the " so far)" count.
        for(int i = 0; i < 200; ++i) EXPECT_EQ(PlatformMgr().PostEvent(&event), 0x01FFFFFEu);
        EXPECT_EQ(lines(), 1u);
        for(int i = 0; i < 900; ++i) EXPECT_EQ(PlatformMgr().PostEvent(&event), 0x01FFFFFEu);
        EXPECT_EQ(lines(), 2u);
        EXPECT_NE(fw_test::log_text().find(" so far)"), std::string::npos);
        // ScheduleWork and ScheduleBackgroundWork go through the same full queue, and each failure
        // logs its own line with the code in hex.
        EXPECT_EQ(PlatformMgr().ScheduleWork([](intptr_t) {}, 0), 0x01FFFFFEu);
        EXPECT_NE(fw_test::log_text().find("\b[DL] Failed to schedule work: 1fffffe"), std::string::npos);
        EXPECT_EQ(PlatformMgr().ScheduleBackgroundWork([](intptr_t) {}, 0), 0x01FFFFFEu);
        EXPECT_NE(fw_test::log_text().find("\b[DL] Failed to schedule background work: 1fffffe"), std::string::npos);
    }));
}

// Shared by the handlers, the work items and the lambda below. Each check clears it first, because
// it keeps entries across tests.
std::vector<std::string> calls;

// Records the registration's arg and the event type in decimal, so "a2:32769" means the handler
// registered with 2 received type 0x8001.
void handler_a(const ChipDeviceEvent* e, intptr_t arg) { calls.push_back("a" + std::to_string(arg) + ":" + std::to_string(e->Type)); }
void handler_b(const ChipDeviceEvent* e, intptr_t) { calls.push_back("b:" + std::to_string(e->Type)); }
// It is added last, so it runs first. Removing a2 during dispatch keeps a2 from running for that
// same event, as the expected calls show.
void remover(const ChipDeviceEvent*, intptr_t) {
    calls.push_back("remover");
    PlatformMgr().RemoveEventHandler(handler_a, 2); // the next one in the list
}

// Uses ASSERT in a void helper, so a failed post ends only this helper and the caller goes on.
void post(uint16_t type) {
    ChipDeviceEvent event{};
    event.Type = type;
    ASSERT_EQ(PlatformMgr().PostEvent(&event), CHIP_NO_ERROR);
}

TEST(PlatformManager, DispatchToTheConnectivityManagerAndTheHandlers) {
    erase_store();
    ASSERT_TRUE(run([] {
        // Debug level is needed for the "Platform event of type" lines checked below.
        mivo_log_set_level(MivoLogLevelDebug);
        start_stack();
        calls.clear();
        ASSERT_EQ(PlatformMgr().AddEventHandler(handler_a, 1), CHIP_NO_ERROR);
        ASSERT_EQ(PlatformMgr().AddEventHandler(handler_b, 0), CHIP_NO_ERROR);
        ASSERT_EQ(PlatformMgr().AddEventHandler(handler_a, 2), CHIP_NO_ERROR);
        // The duplicate add still returns CHIP_NO_ERROR. The expected calls show a1 only once per
        // event.
        ASSERT_EQ(PlatformMgr().AddEventHandler(handler_a, 1), CHIP_NO_ERROR); // already there: one node
        // Handlers run newest first (a2, b, a1). Type 0x0010 is logged but reaches no handler
        // here, since only the 32769 entries appear.
        post(0x8001);
        post(0x0010);
        run_loop_for(5);
        EXPECT_EQ(calls, (std::vector<std::string>{"a2:32769", "b:32769", "a1:32769"}));
        EXPECT_NE(fw_test::log_text().find("[D][Matter] \033[0m\b[DL] Platform event of type 32769"), std::string::npos);
        EXPECT_NE(fw_test::log_text().find("\b[DL] Platform event of type 16"), std::string::npos);

        calls.clear();
        PlatformMgr().RemoveEventHandler(handler_a, 1);
        // remover goes to the head of the list, ahead of the a2 and b registrations that remain.
        ASSERT_EQ(PlatformMgr().AddEventHandler(remover, 0), CHIP_NO_ERROR); // list: remover, a2, b
        post(0x8002);
        post(0x8003);
        run_loop_for(5);
        // a2 is removed during the first event, so neither event reaches it, and remover still
        // runs for the second event.
        EXPECT_EQ(calls, (std::vector<std::string>{"remover", "b:32770", "remover", "b:32771"}));
        PlatformMgr().RemoveEventHandler(remover, 0);
        PlatformMgr().RemoveEventHandler(handler_b, 0);

        // Work, lambdas and no-ops run on the loop; they reach no handler.
        calls.clear();
        ASSERT_EQ(PlatformMgr().AddEventHandler(handler_b, 0), CHIP_NO_ERROR);
        ASSERT_EQ(PlatformMgr().ScheduleWork([](intptr_t arg) { calls.push_back("work" + std::to_string(arg)); }, 7),
                  CHIP_NO_ERROR);
        {
            // ScheduleLambda is called with the stack lock held, unlike ScheduleWork above.
            StackLock lock;
            ASSERT_EQ(SystemLayer().ScheduleLambda([] { calls.push_back("lambda"); }), CHIP_NO_ERROR);
        }
        post(DeviceEventType::kNoOp);
        run_loop_for(5);
        // handler_b is registered again, but the no-op event adds nothing, and work runs before
        // the lambda in posting order.
        EXPECT_EQ(calls, (std::vector<std::string>{"work7", "lambda"}));
        PlatformMgr().RemoveEventHandler(handler_b, 0);
    }));
}

TEST(PlatformManager, SecondLoopAndTimerArmedFromAnotherThread) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        // Armed on the loop's own thread: nothing is posted.
        {
            StackLock lock;
            ASSERT_EQ(PlatformMgr().StartChipTimer(100), CHIP_NO_ERROR);
        }
        // QueuedEvents and PeekEvent inspect the queue without running the loop, so the wake-up
        // event stays visible.
        EXPECT_EQ(Access::QueuedEvents(), 0u);
        // From another thread: one no-op wakes the loop.
        Helper arm([] {
            StackLock lock;
            EXPECT_EQ(PlatformMgr().StartChipTimer(5000), CHIP_NO_ERROR);
        });
        arm.join();
        ASSERT_EQ(Access::QueuedEvents(), 1u);
        ChipDeviceEvent event{};
        ASSERT_TRUE(Access::PeekEvent(&event));
        EXPECT_EQ(event.Type, DeviceEventType::kNoOp);
        // The queued wake-up is a no-op, and the timer holds 5000 ticks for 5000 ms.
        EXPECT_EQ(Access::ChipTimerTicks(), 5000u);
        // Long delays do not wrap: 64-bit conversion, clamped below "forever".
        {
            StackLock lock;
            // The largest delay stops one short of the all-ones tick value instead of wrapping to
            // a short delay.
            ASSERT_EQ(PlatformMgr().StartChipTimer(0xFFFFFFFFu), CHIP_NO_ERROR);
        }
        EXPECT_EQ(Access::ChipTimerTicks(), 0xFFFFFFFEu);

        fw_test::log_clear();
        // The 2 ms delay lets the main thread's RunEventLoop start first. The second call then
        // only logs the error, and StopLoop plus a posted no-op wake the main loop so that it
        // returns.
        Helper second([] {
            mivo_delay_ms(2);
            PlatformMgr().RunEventLoop(); // returns at once
            Access::StopLoop();
            post(DeviceEventType::kNoOp);
        });
        PlatformMgr().RunEventLoop();
        second.join();
        EXPECT_NE(fw_test::log_text().find("\b[DL] Error trying to run the event loop while it is already running"),
                  std::string::npos);
    }));
}

// Keeps every value passed to OnStartup, so the test can check both the number of calls and the
// argument.
struct Delegate : PlatformManagerDelegate {
    std::vector<uint32_t> startups;
    void OnStartup(uint32_t v) override { startups.push_back(v); }
};

TEST(PlatformManager, ServerStartedTellsTheDelegateAndTheRandomSourceIsSerialised) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        // No delegate is set at this point, so the call must not fail or crash.
        PlatformMgr().HandleServerStarted(); // no delegate: nothing
        Delegate delegate;
        PlatformMgr().SetDelegate(&delegate);
        PlatformMgr().HandleServerStarted();
        // The single entry shows one call per HandleServerStarted once a delegate is set. The
        // delegate is cleared again before it goes out of scope.
        EXPECT_EQ(delegate.startups, (std::vector<uint32_t>{1}));
        PlatformMgr().SetDelegate(nullptr);

        // The crypto layer's random source must be the uECC RNG function, and the next lines check
        // that it fills all 16 bytes with something other than all zeros.
        EXPECT_EQ(chip::Crypto::GetRandomSource(), &uECC_RNG_Function);
        uint8_t buf[16] = {};
        EXPECT_EQ(chip::Crypto::GetRandomSource()(buf, sizeof buf), 16);
        bool nonzero = false;
        for(uint8_t b : buf) nonzero |= b != 0;
        EXPECT_TRUE(nonzero);
    }));
}

// Uses EXPECT rather than ASSERT so that it can return a value. On error it returns 0.
uint32_t hours() {
    uint32_t h = 0;
    EXPECT_EQ(ConfigurationMgrImpl().GetTotalOperationalHours(h), CHIP_NO_ERROR);
    return h;
}

TEST(PlatformManager, OperationalHoursGrowEveryHourOfRunning) {
    erase_store();
    ASSERT_TRUE(run(
        [] {
            start_stack();
            EXPECT_EQ(hours(), 0u);
            // Ten ms short of an hour leaves the count at 0. The next 20 ms cross the hour and
            // store 1, and a second full hour gives 2.
            run_loop_for(3600u * 1000u - 10);
            EXPECT_EQ(hours(), 0u);
            run_loop_for(20);
            EXPECT_EQ(hours(), 1u); // missing counted as 0
            run_loop_for(3600u * 1000u);
            EXPECT_EQ(hours(), 2u);
        },
        3 * 3600 * sim::kNsPerS));
}

} // namespace
