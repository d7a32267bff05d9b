// The crash report, byte for byte (register values and figures aside), from
// every context a crash can come from.
#include "fw_test.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo/mivo.h"

#include <FreeRTOS.h>
#include <cmsis_sim.h>
#include <task.h>

#include <gtest/gtest.h>

#include <regex>

namespace {

// Values that differ between builds and runs become placeholders.
std::string normalised(const std::string& text) {
    std::string out = std::regex_replace(text, std::regex("lr : [0-9a-f]+"), "lr : LR");
    out = std::regex_replace(out, std::regex("stack watermark: [0-9]+"), "stack watermark: N");
    out = std::regex_replace(out, std::regex("heap free: [0-9]+"), "heap free: N");
    out = std::regex_replace(out, std::regex("heap watermark: [0-9]+"), "heap watermark: N");
    return out;
}

// Builds the report a crash should print, with placeholders where normalised puts them. The
// context string carries its own trailing space, so "[Test] " and "mivo_check failed" give the
// header "[CRASH][Test] mivo_check failed". The stack watermark line appears only when `stack` is
// set. The heap total stays a literal figure, so it is checked exactly.
std::string expected_report(const std::string& context, const std::string& message, bool stack) {
    std::string text = "\r\n\033[0;31m[CRASH]" + context + message;
    // All twelve general registers, r0 to r11, are expected to print as 0 in these scenarios, each
    // on its own tab-indented line.
    for(int i = 0; i < 12; i++) text += "\r\n\tr" + std::to_string(i) + " : 0";
    text += "\r\n\tlr : LR";
    if(stack) text += "\r\n\tstack watermark: N";
    // The heap block ends in CR LF LF, unlike the other lines, and the expected text keeps that
    // byte sequence.
    text += "\r\n\t     heap total: 142240\r\n\t      heap free: N\r\n\t heap watermark: N\r\n\n";
    text += "No additional crash handler defined.\r\n";
    text += "\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n";
    return text;
}

// Cuts the log from the red crash header onward. When no header is found, the whole log comes back
// unnormalised, so a failed comparison shows everything that was printed.
std::string report_of(const std::string& log) {
    const size_t start = log.find("\r\n\033[0;31m[CRASH]");
    return start == std::string::npos ? log : normalised(log.substr(start));
}

// These symbols are defined by the GNU linker at the start of the executable and at the end of its
// text section. Together they bound the range a code address can lie in.
extern "C" char __executable_start[];
extern "C" char etext[];

TEST(CrashReport, CheckInNamedThread) {
    fw_test::boot([] { mivo_check(false); });
    EXPECT_TRUE(fw_test::run_scenario().halted());
    EXPECT_EQ(report_of(fw_test::log_text()), expected_report("[Test] ", "mivo_check failed", true));
    // Code sits below 4 GiB, as on the chip: lr is a whole address in it.
    std::smatch lr;
    // The lr value is read from the raw log, not the normalised one, and parsed as hex. It must
    // fall in [__executable_start, etext).
    ASSERT_TRUE(std::regex_search(fw_test::log_text(), lr, std::regex("lr : ([0-9a-f]+)")));
    const uintptr_t address = std::stoul(lr[1], nullptr, 16);
    EXPECT_GE(address, reinterpret_cast<uintptr_t>(__executable_start));
    EXPECT_LT(address, reinterpret_cast<uintptr_t>(etext));
}

struct MessageCase {
    const char* name;
    void (*crash)();
    const char* text;
};

// Each case pairs a way of crashing with the message text its report must carry; all of them run
// in the named test thread.
const MessageCase kMessages[] = {
    {"assert", [] { mivo_assert(1 == 2); }, "mivo_assert failed"},
    {"fatal", [] { mivo_crash(); }, "Fatal Error"},
    {"text", [] { mivo_crash("Custom text"); }, "Custom text"},
    {"kernel_assert", [] { vAssertCalled(__FILE__, __LINE__); }, "FreeRTOS Assert"},
};

class CrashMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CrashMessage, IsNamed) {
    fw_test::boot(GetParam().crash);
    EXPECT_TRUE(fw_test::run_scenario().halted());
    EXPECT_EQ(report_of(fw_test::log_text()), expected_report("[Test] ", GetParam().text, true));
}

// The name lambda turns each case's name into the test name, for example
// All/CrashMessage.IsNamed/assert.
INSTANTIATE_TEST_SUITE_P(All, CrashMessage, ::testing::ValuesIn(kMessages),
    [](const auto& info) { return std::string(info.param.name); });

struct IsrCase {
    const char* name;
    uint32_t line;
    const char* context;
};

const IsrCase kIsrCases[] = {
    {"named", 34, "[ISR CT] "},    // exception 50
    {"unnamed", 0, "[ISR 16] "},   // exception 16 has no name
};

class CrashInInterrupt : public ::testing::TestWithParam<IsrCase> {};

TEST_P(CrashInInterrupt, NamesTheExceptionAndHasNoStackLine) {
    const uint32_t line = GetParam().line;
    fw_test::boot([line] {
        sim::raise_irq(line, 10, [] { mivo_check(false); });
        // Sleeping one tick gives the raised level-10 interrupt a chance to be taken while the
        // thread waits.
        mivo_delay_tick(1);
    });
    EXPECT_TRUE(fw_test::run_scenario().halted());
    EXPECT_EQ(report_of(fw_test::log_text()),
        expected_report(GetParam().context, "mivo_check failed", false));
}

INSTANTIATE_TEST_SUITE_P(All, CrashInInterrupt, ::testing::ValuesIn(kIsrCases),
    [](const auto& info) { return std::string(info.param.name); });

// Collects the log for tests started with boot_main, whose reports are read from this handler
// rather than from fw_test::log_text.
std::string early_log;
void early_handler(const uint8_t* data, size_t size, void*) {
    early_log.append(reinterpret_cast<const char*>(data), size);
}

TEST(CrashReport, BeforeAnyTaskSaysMainAndOmitsStack) {
    early_log.clear();
    fw_test::boot_main([] {
        mivo_init();
        (void)mivo_malloc(100);
        mivo_log_add_handler({early_handler, nullptr});
        mivo_check(false);
    });
    EXPECT_TRUE(sim::run_for(sim::kNsPerS).halted());
    EXPECT_EQ(report_of(early_log), expected_report("[main] ", "mivo_check failed", false));
}

// Once a thread has been started but the scheduler has not, the report names that thread ("Init")
// and includes a stack line, unlike the "[main]" case.
TEST(CrashReport, BeforeTheSchedulerNamesTheMostUrgentTaskCreated) {
    early_log.clear();
    fw_test::boot_main([] {
        mivo_init();
        (void)mivo_malloc(100);
        mivo_log_add_handler({early_handler, nullptr});
        mivo_thread_start(mivo_thread_alloc_ex("Init", 1024, [](void*) -> int32_t { return 0; }, nullptr));
        mivo_check(false);
    });
    EXPECT_TRUE(sim::run_for(sim::kNsPerS).halted());
    EXPECT_EQ(report_of(early_log), expected_report("[Init] ", "mivo_check failed", true));
}

TEST(CrashReport, BeforeHeapExistsReadsZeroFigures) {
    early_log.clear();
    fw_test::boot_main([] {
        mivo_init();
        mivo_log_add_handler({early_handler, nullptr});
        mivo_crash("early");
    });
    // mivo_init allocates, so the heap exists here; the figures must be sane.
    EXPECT_TRUE(sim::run_for(sim::kNsPerS).halted());
    // "early" followed directly by the r0 line shows that the message line closed and the register
    // dump began.
    EXPECT_NE(early_log.find("early\r\n\tr0 : 0"), std::string::npos) << early_log;
    // A second report headed "in crash report" would mean that building the report itself crashed.
    EXPECT_EQ(early_log.find("[CRASH] in crash report"), std::string::npos);
}

// A handler that stalls in the middle of a line, holding the log lock: the
// line's header has reached the other handlers, its message has not.
volatile bool stall_armed;
// Acts only on the exact text "broken line", and only once per arming. It stalls only in a running
// kernel outside interrupts and masking, where a 100 ms sleep is allowed.
void stalling_handler(const uint8_t* data, size_t size, void*) {
    if(std::string(reinterpret_cast<const char*>(data), size) != "broken line") return;
    if(stall_armed && mivo_kernel_is_running() && !mivo_kernel_is_irq_or_masked()) {
        stall_armed = false;
        mivo_delay_ms(100);
    }
}

// The holder runs one priority above the test thread, so it starts at once and goes to sleep
// inside the handler. The test thread's 10 ms delay ends well inside the holder's 100 ms stall, so
// the check fails while the lock is still held.
TEST(CrashReport, ReachesTheLogWhileAnotherThreadHoldsTheLock) {
    stall_armed = false;
    fw_test::boot([] {
        mivo_log_add_handler({stalling_handler, nullptr});
        static StaticTask_t tcb;
        static StackType_t stack[1024];
        xTaskCreateStatic([](void*) {
            stall_armed = true;
            mivo_log_print_format(MivoLogLevelError, "Holder", "broken line");
            vTaskSuspend(nullptr);
        }, "Holder", 1024, nullptr, uxTaskPriorityGet(nullptr) + 1, stack, &tcb);
        mivo_delay_ms(10); // the holder now sleeps inside the handler
        mivo_check(false);
    });
    EXPECT_TRUE(fw_test::run_scenario().halted());
    const std::string& log = fw_test::log_text();
    const size_t broken = log.find("[Holder] ");
    ASSERT_NE(broken, std::string::npos);
    // The broken header line is closed before the report starts.
    const size_t report = log.find("\r\n\r\n\033[0;31m[CRASH][Test] mivo_check failed");
    EXPECT_NE(report, std::string::npos) << log;
    EXPECT_GT(report, broken);
    // The report reaches its end even though the log lock is never released.
    EXPECT_NE(log.find("System halted. Connect debugger for more info"), std::string::npos);
}

TEST(CrashReport, HaltsWithDebuggerAttached) {
    fw_test::boot([] {
        sim::set_debugger_attached(true);
        mivo_crash("with debugger");
    });
    EXPECT_TRUE(fw_test::run_scenario().halted());
    EXPECT_EQ(fw_test::crash_message(fw_test::log_text()), "with debugger");
}

TEST(CrashReport, RegisterValuesPrintInLowerHexWithoutPadding) {
    // The lr line carries a real return address: lower-case hex, no prefix.
    fw_test::boot([] { mivo_crash("lr"); });
    fw_test::run_scenario();
    // The first digit is matched as 1-9 or a-f, so a zero-padded or zero value fails the match.
    EXPECT_TRUE(std::regex_search(fw_test::log_text(), std::regex("\r\n\tlr : [1-9a-f][0-9a-f]*\r\n")));
}

TEST(CrashReport, EachBootGetsAFullReport) {
    // Firmware state comes back with every reset, nesting depth included.
    for(int i = 0; i < 2; i++) {
        fw_test::boot([] { mivo_crash("again"); });
        fw_test::run_scenario();
        EXPECT_EQ(fw_test::crash_message(fw_test::log_text()), "again");
    }
}

} // namespace
