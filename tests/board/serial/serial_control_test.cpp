// Serial control: port ownership through the worker thread and the log on
// the low-power UART.
#include "serial_test_support.h"

#include "k37_regs.h"
#include "mivo_hal_serial_control.h"
#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"

#include <chip_bus.h>
#include <sim_time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using chip_uart::Port;

namespace {

// Long enough for a log line at 230400 baud (43.4 us a byte).
constexpr uint32_t kLineMs = 20;

void log_line(const char* text) {
    mivo_log_print_format(MivoLogLevelInfo, "SerialTest", "%s", text);
    mivo_delay_ms(kLineMs);
}

void control_up_with_log() {
    mivo_hal_serial_control_init();
    mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUlpuart, 230400);
}

bool console_has(const char* text) {
    return sim::console_text().find(text) != std::string::npos;
}

// Every handle serial control has a rate tested on (the driver's rate test
// is wrapped at link time for this binary).
std::vector<const MivoHalSerialHandle*>& rate_tests() {
    static std::vector<const MivoHalSerialHandle*> handles;
    return handles;
}

} // namespace

// The two-level macro makes RATE_TEST_SYMBOL expand before the ## paste, so the pasted names carry
// the linker's __real_ and __wrap_ prefixes on that symbol rather than the macro's own name.
#define RATE_TEST_SYMBOL _Z38mivo_hal_serial_is_baud_rate_supportedP19MivoHalSerialHandlej
#define WRAPPED(prefix, name) WRAPPED_(prefix, name)
#define WRAPPED_(prefix, name) prefix##name
extern "C" bool WRAPPED(__real_, RATE_TEST_SYMBOL)(MivoHalSerialHandle* handle, uint32_t baud_rate);
// Every rate test the firmware makes on this binary lands here first: the handle is recorded for
// the tests below, then the driver's own test gives the answer, so behaviour is unchanged.
extern "C" bool WRAPPED(__wrap_, RATE_TEST_SYMBOL)(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    rate_tests().push_back(handle);
    return WRAPPED(__real_, RATE_TEST_SYMBOL)(handle, baud_rate);
}

// The first line is printed before any log port is set, so it must not appear anywhere on the
// console.
TEST(SerialControlTest, LogGoesToTheLowPowerUartAt230400) {
    ASSERT_TRUE(fw_test::run_booted([] {
        log_line("before routing");
        control_up_with_log();
        log_line("routed line");
        mivo_log_print_format(MivoLogLevelWarn, "Empty", "%s", "");
        mivo_delay_ms(kLineMs);
    }));
    // An empty message: header and line end only.
    EXPECT_TRUE(console_has("[W][Empty] \033[0m\r\n"));
    EXPECT_TRUE(console_has("routed line"));
    EXPECT_TRUE(console_has("[I][SerialTest]"));
    EXPECT_FALSE(console_has("before routing"));
    // The divisor is kept in 64ths of the clock divided by 16, i.e. 180000000 * 4 / rate:
    // 720000000 / 230400 = 3125.
    EXPECT_EQ(chip_uart::divisor_64ths(Port::Ulpuart), 3125u);
    // The console is the UART's wire: bytes left at line rate.
    EXPECT_EQ(chip_uart::peer_received(Port::Ulpuart), sim::console_text());
}

// The log's polled transmit waits on the UART's status in one step per
// byte (not a poll every few cycles), and its bytes leave at line rate.
TEST(SerialControlTest, LogWaitsOnTheTransmitterInOneStepPerByte) {
    // Each read of this address counts as one poll of the transmitter's status.
    constexpr uint32_t kUsr = 0x24041800u + 0x7Cu;
    const std::string text(200, 'x');
    uint64_t started = 0, ended = 0;
    ASSERT_TRUE(fw_test::run_booted([&] {
        control_up_with_log();
        mivo_delay_ms(kLineMs);
        // Clears the console after the setup line has drained, so the byte count below is only
        // this one call's output.
        sim::console_clear();
        chip_bus_trace_enable(true);
        started = sim_time_ns();
        mivo_log_print_format(MivoLogLevelInfo, "SerialTest", "%s", text.c_str());
        ended = sim_time_ns();
        chip_bus_trace_enable(false);
    }));
    size_t polls = 0;
    for(const ChipBusTraceEntry& e : chip_bus_trace()) polls += !e.write && e.addr == kUsr;
    const size_t bytes = sim::console_text().size();
    // The console gets more than the 200 characters, because the level, the tag and the line end
    // are added.
    EXPECT_GT(bytes, text.size());
    // Fewer than four status reads per byte.
    EXPECT_LT(polls, 4 * bytes) << bytes << " bytes";
    // Every byte was on the wire when it returned, as with polling.
    const double byte_ns = static_cast<double>(chip_uart::byte_time_ns(Port::Ulpuart));
    // The call's run time must be within half a byte time of bytes × byte time, so it returns just
    // as the last byte leaves.
    EXPECT_NEAR(static_cast<double>(ended - started), static_cast<double>(bytes) * byte_ns, byte_ns / 2);
}

TEST(SerialControlTest, RequestsAreServedOnTheWorkerThread) {
    // These are static because the lambda given to boot captures nothing; it runs later, inside
    // run_scenario.
    static MivoHalSerialHandle* first;
    static MivoHalSerialHandle* second;
    fw_test::boot([] {
        mivo_hal_serial_control_init();
        mivo_delay_ms(1);
        // Tracing covers only the first acquire, so the thread switch it must show comes from that
        // request.
        sim::trace_enable(true);
        first = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart0);
        sim::trace_enable(false);
        // The port is still held through first, so this second acquire must return null.
        second = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart0);
    });
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, MivoHalSerialIdUsart0);
    EXPECT_TRUE(first->in_use);
    EXPECT_EQ(second, nullptr) << "a held port was handed out twice";
    EXPECT_NE(sim::trace_text(false).find("switch SerialControlDriver"), std::string::npos)
        << sim::trace_text(false);
}

TEST(SerialControlTest, AcquiringTheLogPortStopsTheLogUntilRelease) {
    static bool busy_while_held, busy_after;
    ASSERT_TRUE(fw_test::run_booted([] {
        control_up_with_log();
        log_line("one");
        // The log's own port is acquired; mivo_check stops the run if it is refused.
        MivoHalSerialHandle* h = mivo_hal_serial_control_acquire(MivoHalSerialIdUlpuart);
        mivo_check(h);
        // The holder runs the port at 115200; the divisor check at the end shows the log's 230400
        // came back after release.
        mivo_hal_serial_init(h, 115200);
        busy_while_held = mivo_hal_serial_control_is_busy(MivoHalSerialIdUlpuart);
        // Printed while the port is held, so it must reach neither the console nor the wire.
        log_line("two");
        mivo_hal_serial_control_release(h);
        busy_after = mivo_hal_serial_control_is_busy(MivoHalSerialIdUlpuart);
        log_line("three");
    }));
    EXPECT_TRUE(console_has("one"));
    EXPECT_FALSE(console_has("two"));
    EXPECT_TRUE(console_has("three"));
    EXPECT_TRUE(busy_while_held);
    EXPECT_FALSE(busy_after);
    // 3125 is 230400 again, not the holder's 115200: release brings the port back to the log's
    // rate.
    EXPECT_EQ(chip_uart::divisor_64ths(Port::Ulpuart), 3125u);
}

TEST(SerialControlTest, LogConfiguredOnAHeldPortStartsWhenReleased) {
    ASSERT_TRUE(fw_test::run_booted([] {
        mivo_hal_serial_control_init();
        MivoHalSerialHandle* h = mivo_hal_serial_control_acquire(MivoHalSerialIdUlpuart);
        // The holder runs at 9600, and the log asks for 115200 while the port is held.
        mivo_hal_serial_init(h, 9600);
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUlpuart, 115200);
        log_line("held");
        mivo_hal_serial_control_release(h);
        log_line("released");
    }));
    EXPECT_FALSE(console_has("held"));
    EXPECT_TRUE(console_has("released"));
    // After release the port runs at the log's rate: 720000000 / 115200 = 6250.
    EXPECT_EQ(chip_uart::divisor_64ths(Port::Ulpuart), 180000000u * 4 / 115200);
}

// No port: the log is switched off and its port goes down. There is no
// handle whose rate could be tested: none past the end of the table is.
TEST(SerialControlTest, LoggingOffDetachesTheLog) {
    static size_t rate_tests_on, rate_tests_off;
    static uint32_t lcr_off;
    static MivoHalSerialHandle* uart1;
    ASSERT_TRUE(fw_test::run_booted([] {
        control_up_with_log();
        log_line("on");
        // The list is cleared before each change of the log port, so each count covers only that
        // one call.
        rate_tests().clear();
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUart1, 230400);
        rate_tests_on = rate_tests().size();
        // The list holds const pointers, and the cast lets the handle's id be checked after the
        // run; it stays null if no rate was tested.
        uart1 = rate_tests_on ? const_cast<MivoHalSerialHandle*>(rate_tests().back()) : nullptr;
        rate_tests().clear();
        // MivoHalSerialIdMax means no port at all: the log goes off.
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdMax, 230400);
        rate_tests_off = rate_tests().size();
        // UART1's line control register is read straight off the bus while the log is off.
        lcr_off = chip_bus_peek(UART1_BASE + UART_LCR, 4);
        log_line("off");
    }));
    EXPECT_TRUE(console_has("on"));
    EXPECT_FALSE(console_has("off"));
    // Once the log is off, the line must reach neither the console nor UART1's wire.
    EXPECT_EQ(chip_uart::peer_received(Port::Uart1).find("off"), std::string::npos);
    ASSERT_EQ(rate_tests_on, 1u);
    ASSERT_NE(uart1, nullptr);
    EXPECT_EQ(uart1->id, MivoHalSerialIdUart1);
    EXPECT_EQ(rate_tests_off, 0u) << "a rate test on a handle past the end of the table";
    EXPECT_EQ(lcr_off, 0u) << "the log's port is still up";
}

TEST(SerialControlTest, LoggingConfigBeforeInitIsIgnored) {
    ASSERT_TRUE(fw_test::run_booted([] {
        // No init has run, so the call sets nothing and the line goes nowhere.
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUlpuart, 230400);
        log_line("nowhere");
    }));
    EXPECT_FALSE(console_has("nowhere"));
}

TEST(SerialControlTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*scenario)();
        const char* message;
    };
    // Each lambda captures nothing, so it converts to the plain function pointer in Case.
    static const Case cases[] = {
        {"speed above 4,000,000", [] { control_up_with_log(); mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUlpuart, 4000001); },
            "mivo_check failed"},
        {"speed below 9600", [] { mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUlpuart, 9599); },
            "mivo_check failed"},
        {"log id above 3",
            [] { mivo_hal_serial_control_set_logging_config(static_cast<MivoHalSerialId>(4), 230400); },
            "mivo_check failed"},
        {"second init", [] { mivo_hal_serial_control_init(); mivo_hal_serial_control_init(); },
            "mivo_check failed"},
        {"acquire before init", [] { mivo_hal_serial_control_acquire(MivoHalSerialIdUsart0); },
            "mivo_check failed"},
        {"release of a free port",
            [] {
                mivo_hal_serial_control_init();
                MivoHalSerialHandle* h = mivo_hal_serial_control_acquire(MivoHalSerialIdUart1);
                mivo_hal_serial_init(h, 115200);
                mivo_hal_serial_control_release(h);
                // A second release of a port already free fails an assert, not a check.
                mivo_hal_serial_control_release(h);
            },
            "mivo_assert failed"},
    };
    for(const Case& c : cases) {
        // run_crashing returns the text the stopped system reported, and the case name tags any
        // mismatch.
        EXPECT_EQ(fw_test::run_crashing(c.scenario), c.message) << c.name;
    }
}
