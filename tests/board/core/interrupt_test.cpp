// Interrupt priorities, dispatch slots at their levels, the tick glue and
// the fault handlers' texts.
#include "board_trace.h"

#include "fw_test.h"
#include "mivo_hal/k37_nvic.h"
#include "k37_regs.h"
#include "mivo/core/kernel.h"
#include "mivo_hal_interrupt.h"
#include "mivo_hal_os.h"
#include "mivo_hal_cortex.h"
#include "mivo/mivo.h"

#include <chip_bus.h>
#include <cmsis_sim.h>
#include <FreeRTOS.h>
#include <task.h>

#include <gtest/gtest.h>

using namespace board_test;

namespace {

// The priority byte keeps the level above its two low bits, so the byte read back is shifted right
// by two: level 10 is stored as 40 and reads back as 10.
uint8_t line_level(uint32_t line) {
    return static_cast<uint8_t>(chip_bus_peek(NVIC_IPR0 + line, 1) >> 2);
}

// Asks the simulated core whether the line's exception is enabled, rather than reading an enable
// register back.
bool line_enabled(uint32_t line) {
    return sim_cpu_get_enabled(SIM_EXC_IRQ(line));
}

// A routine that does nothing, for cases where only installing, removing or the crash matters.
void nop_isr(void*) {}

TEST(InterruptInit, SvcallAtLevel0AndPendsvAt15) {
    ASSERT_TRUE(fw_test::run_booted([] {
        chip_bus_trace_enable(true);
        mivo_hal_interrupt_init();
    }));
    // The 12-byte window from SHPR1 covers all three handler priority registers, and init writes
    // exactly two bytes in it: SVCall's byte in SHPR2 as 0, then PendSV's byte in SHPR3 as 15
    // shifted into place.
    EXPECT_EQ(trace_in(SCB_SHPR1, 12), (std::vector<Access>{W(SCB_SHPR2 + 3, 0, 1), W(SCB_SHPR3 + 2, 15 << 2, 1)}));
    EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_SVCALL), 0);
    EXPECT_EQ(sim_cpu_get_priority(SIM_EXC_PENDSV), 15 << 2);
    EXPECT_NE(fw_test::log_text().find("MivoHalInterrupt"), std::string::npos);
}

// Pairs a public priority with the NVIC level it must land on. The table steps down one level per
// priority from 13 to 7, and KamiSama jumps to 4.
struct LevelCase {
    MivoHalInterruptPriority priority;
    uint8_t level;
};

constexpr LevelCase kLevels[] = {
    {MivoHalInterruptPriorityLowest, 13}, {MivoHalInterruptPriorityLower, 12},
    {MivoHalInterruptPriorityLow, 11},    {MivoHalInterruptPriorityNormal, 10},
    {MivoHalInterruptPriorityHigh, 9},    {MivoHalInterruptPriorityHigher, 8},
    {MivoHalInterruptPriorityHighest, 7}, {MivoHalInterruptPriorityKamiSama, 4},
};

class DispatchLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DispatchLevel, RoutineRunsOnItsLineAtItsLevel) {
    static LevelCase c;
    static int marker;
    static void* seen_context;
    static uint32_t seen_ipsr;
    static int32_t seen_priority;
    c = GetParam();
    seen_context = nullptr;
    ASSERT_TRUE(fw_test::run_booted([] {
        chip_bus_trace_enable(true);
        mivo_hal_interrupt_set_isr_ex(
            MivoHalInterruptIdQEI, c.priority,
            [](void* context) {
                seen_context = context;
                seen_ipsr = __get_IPSR();
                seen_priority = sim_cpu_execution_priority();
            },
            &marker);
        EXPECT_EQ(line_level(49), c.level);
        EXPECT_TRUE(line_enabled(49));
        k37_nvic_set_pending(49);
        // Gives the simulated core a point where pending exceptions are taken, so the routine has
        // run before the removal below.
        sim_cpu_point();
        mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdQEI, c.priority, nullptr, nullptr);
        EXPECT_FALSE(line_enabled(49));
    }));
    EXPECT_EQ(seen_context, &marker);
    EXPECT_EQ(seen_ipsr, 16u + 49u);
    // Execution priority is the raw priority byte, so level 10 runs at 40.
    EXPECT_EQ(seen_priority, c.level << 2);
    // Install: clear pending, level, enable. Remove: disable, clear pending.
    const uint32_t bit = 1u << (49 - 32);
    EXPECT_EQ(trace_of({NVIC_ICPR0 + 4, NVIC_IPR0 + 49, NVIC_ISER0 + 4, NVIC_ICER0 + 4}),
              (std::vector<Access>{W(NVIC_ICPR0 + 4, bit), W(NVIC_IPR0 + 49, c.level << 2u, 1),
                                   W(NVIC_ISER0 + 4, bit), W(NVIC_ICER0 + 4, bit), W(NVIC_ICPR0 + 4, bit)}));
}

INSTANTIATE_TEST_SUITE_P(Priorities, DispatchLevel, ::testing::ValuesIn(kLevels));

TEST(Dispatch, EachSlotOnItsOwnLine) {
    static uint32_t seen[MivoHalInterruptIdMax];
    ASSERT_TRUE(fw_test::run_booted([] {
        for(uint8_t id = 0; id < MivoHalInterruptIdMax; id++) {
            mivo_hal_interrupt_set_isr(
                static_cast<MivoHalInterruptId>(id), [](void* ctx) { *static_cast<uint32_t*>(ctx) = __get_IPSR(); },
                &seen[id]);
            k37_nvic_set_pending(static_cast<uint32_t>(mivo_hal_interrupt_irqn[id]));
        }
        sim_cpu_point();
    }));
    EXPECT_EQ(seen[0], 18u);
    EXPECT_EQ(seen[1], 19u);
    EXPECT_EQ(seen[2], 20u);
    EXPECT_EQ(seen[3], 21u);
    EXPECT_EQ(seen[4], 65u);
}

TEST(Dispatch, KamiSamaPreemptsTheKernelsCriticalSectionOthersWait) {
    static bool kami, normal;
    kami = normal = false;
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_interrupt_set_isr_ex(
            MivoHalInterruptIdTimer0, MivoHalInterruptPriorityKamiSama, [](void*) { kami = true; }, nullptr);
        mivo_hal_interrupt_set_isr_ex(
            MivoHalInterruptIdTimer1, MivoHalInterruptPriorityHighest, [](void*) { normal = true; }, nullptr);
        {
            MivoCriticalSection critical;
            k37_nvic_set_pending(2);
            k37_nvic_set_pending(3);
            sim_cpu_point();
            EXPECT_TRUE(kami);
            EXPECT_FALSE(normal);
        }
        sim_cpu_point();
        EXPECT_TRUE(normal);
    }));
}

// The routine burns 5000 cycles. The counted interrupt time must grow by at least that, and by
// less than 6000, which bounds dispatch overhead below 1000 cycles. The critical section keeps
// tick handling, which also counts as interrupt time, out of the window.
TEST(Dispatch, RoutineCyclesAreCounted) {
    static uint32_t before, after;
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_interrupt_set_isr_ex(
            MivoHalInterruptIdTimer2, MivoHalInterruptPriorityKamiSama, [](void*) { sim_cpu_spend(5000); }, nullptr);
        MivoCriticalSection critical; // no tick in between; KamiSama is above the mask
        before = mivo_hal_interrupt_get_time_in_isr_total();
        k37_nvic_set_pending(4);
        sim_cpu_point();
        after = mivo_hal_interrupt_get_time_in_isr_total();
    }));
    EXPECT_GE(after - before, 5000u);
    EXPECT_LT(after - before, 6000u);
}

TEST(Dispatch, RemoveThenInstallAgainAndRemoveEmpty) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdTimer3, nullptr, nullptr); // empty: harmless
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdTimer3, nop_isr, nullptr);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdTimer3, nullptr, nullptr);
        mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdTimer3, MivoHalInterruptPriorityLow, nop_isr, nullptr);
        EXPECT_EQ(line_level(5), 11);
    }));
}

struct MisuseCase {
    const char* what;
    void (*scenario)();
};

// Each case must stop the system with the same check text. The priorities are casts from integers
// the table does not use, the slot is the one-past-the-end id, a slot is filled twice, and a line
// is enabled and pended directly with no routine installed.
const MisuseCase kMisuse[] = {
    {"priority 4", [] { mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdTimer0, MivoHalInterruptPriority(4), nop_isr, nullptr); }},
    {"priority 5", [] { mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdTimer0, MivoHalInterruptPriority(5), nop_isr, nullptr); }},
    {"priority -4", [] { mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdTimer0, MivoHalInterruptPriority(-4), nop_isr, nullptr); }},
    {"slot 5", [] { mivo_hal_interrupt_set_isr(MivoHalInterruptIdMax, nop_isr, nullptr); }},
    {"occupied slot",
     [] {
         mivo_hal_interrupt_set_isr(MivoHalInterruptIdTimer0, nop_isr, nullptr);
         mivo_hal_interrupt_set_isr(MivoHalInterruptIdTimer0, nop_isr, nullptr);
     }},
    {"line fires on an empty slot",
     [] {
         k37_nvic_enable(3);
         k37_nvic_set_pending(3);
         sim_cpu_point();
     }},
};

TEST(Dispatch, MisuseStopsTheSystem) {
    for(const MisuseCase& c : kMisuse) {
        // The scenario is kept in a static because the lambda given to run_crashing cannot
        // capture.
        static void (*scenario)();
        scenario = c.scenario;
        EXPECT_EQ(fw_test::run_crashing([] { scenario(); }), "mivo_check failed") << c.what;
    }
    EXPECT_NE(fw_test::log_text().find("[ISR TIMER1]"), std::string::npos);
}

// The body runs before the scheduler starts. A pended SysTick must leave the tick count alone but
// still add to the interrupt time total.
TEST(OsTick, IgnoredBeforeTheSchedulerCountedEitherWay) {
    static uint32_t ticks_before, ticks_after, isr_before, isr_after;
    fw_test::boot_main([] {
        mivo_init();
        mivo_hal_cortex_init_early();
        ticks_before = xTaskGetTickCount();
        isr_before = mivo_hal_interrupt_get_time_in_isr_total();
        sim_cpu_set_pending(SIM_EXC_SYSTICK);
        sim_cpu_point();
        ticks_after = xTaskGetTickCount();
        isr_after = mivo_hal_interrupt_get_time_in_isr_total();
    });
    // One millisecond of simulated time lets the body run to its end before the checks.
    sim::run_for(sim::kNsPerMs);
    EXPECT_EQ(ticks_after, ticks_before);
    EXPECT_GT(isr_after, isr_before);
}

// With the scheduler running, a 10 ms delay takes ticks, and their handling must show up in the
// interrupt time total.
TEST(OsTick, TicksAreCountedAsInterruptTime) {
    static uint32_t isr;
    ASSERT_TRUE(fw_test::run_booted([] {
        const uint32_t before = mivo_hal_interrupt_get_time_in_isr_total();
        mivo_delay_ms(10);
        isr = mivo_hal_interrupt_get_time_in_isr_total() - before;
    }));
    EXPECT_GT(isr, 0u);
}

// Holds the exception to pend, the crash text it must stop with, and the name in its "[ISR ...]"
// log tag; MemManage's tag name is "MemMgmt".
struct FaultCase {
    uint32_t exception;
    const char* text;
    const char* name;
};

constexpr FaultCase kFaults[] = {
    {SIM_EXC_NMI, "NMIHandler", "NMI"},
    {SIM_EXC_HARDFAULT, "HardFault", "HardFault"},
    {SIM_EXC_MEMMANAGE, "MemManage", "MemMgmt"},
    {SIM_EXC_BUSFAULT, "BusFault", "BusFault"},
    {SIM_EXC_USAGE, "UsageFault", "UsageFault"},
};

class FaultHandler : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultHandler, StopsTheSystemWithItsText) {
    static FaultCase c;
    c = GetParam();
    EXPECT_EQ(fw_test::run_crashing([] {
        sim_cpu_set_pending(c.exception);
        sim_cpu_point();
    }),
              c.text);
    EXPECT_NE(fw_test::log_text().find(std::string("[ISR ") + c.name + "]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultHandler, ::testing::ValuesIn(kFaults));

// Unlike the faults, a pended debug monitor exception returns and the boot completes.
TEST(FaultHandler, DebugMonitorReturns) {
    ASSERT_TRUE(fw_test::run_booted([] {
        sim_cpu_set_pending(SIM_EXC_DEBUGMON);
        sim_cpu_point();
    }));
}

struct MemManageCase {
    uint32_t cfsr;
    uint32_t mmfar;
    const char* text;
};

// With MMARVALID, addresses 0x10 and 0xFFFFF read as a null dereference, while 0x00100000 and
// above read as an MPU fault. The address text wins even when MSTKERR is also set. MSTKERR alone
// gives the stacking text, and no bits give the bare name.
constexpr MemManageCase kMemManage[] = {
    {SCB_CFSR_MMARVALID_Msk, 0x00000010u, "NULL pointer dereference"},
    {SCB_CFSR_MMARVALID_Msk, 0x000FFFFFu, "NULL pointer dereference"},
    {SCB_CFSR_MMARVALID_Msk, 0x00100000u, "MPU fault, possibly stack overflow"},
    {SCB_CFSR_MMARVALID_Msk | SCB_CFSR_MSTKERR_Msk, 0x20000000u, "MPU fault, possibly stack overflow"},
    {SCB_CFSR_MSTKERR_Msk, 0x00000010u, "MemManage fault, possibly stack overflow"},
    {0, 0x00000010u, "MemManage"},
};

TEST(FaultHandler, MemManageTextFollowsTheFaultRegisters) {
    for(const MemManageCase& c : kMemManage) {
        EXPECT_STREQ(mivo_hal_interrupt_memmanage_text(c.cfsr, c.mmfar), c.text)
            << std::hex << c.cfsr << " " << c.mmfar;
    }
}

TEST(InterruptNames, CrashReportNames) {
    EXPECT_STREQ(mivo_hal_interrupt_get_name(50), "CT");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(65), "QEI");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(4), "MemMgmt");
    EXPECT_EQ(mivo_hal_interrupt_get_name(16), nullptr);
}

} // namespace
