// The UART driver on the UART model: divisors, FIFO control, polled
// transmission with its time-outs, and misuse.
#include "serial_test_support.h"

#include "mivo_hal/k37_nvic.h"
#include "k37_regs.h"
#include "mivo_hal_resources.h"
#include "mivo/core/kernel.h"

#include <sim_time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace serial_test;
using chip_uart::Port;

namespace {

// A baud rate and the DLL, DLH and DLF values expected for it; together they form the divisor in
// 64ths as (dlh << 14) | (dll << 6) | dlf.
struct Divisor {
    uint32_t baud;
    uint32_t dll, dlh, dlf;
};

class SerialDivisorTest : public ::testing::TestWithParam<Divisor> {};

const std::string kText = "0123456789abcdefghijklmnopqrstuvwxyz";

} // namespace

TEST_P(SerialDivisorTest, WritesTheLatchedDivisorThenFraming) {
    // The rate is kept in a static because the boot lambda captures nothing.
    static uint32_t baud;
    baud = GetParam().baud;
    fw_test::boot([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 115200);
        // Tracing starts after init, so only the writes made by set_baud_rate are compared.
        chip_bus_trace_clear();
        chip_bus_trace_enable(true);
        mivo_hal_serial_set_baud_rate(h, baud);
        chip_bus_trace_enable(false);
    });
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    const auto& d = GetParam();
    // LCR 0x80 opens the divisor latch, then DLL, DLH and DLF are written, then LCR 0x03 closes
    // the latch with the framing; any other order or extra write fails.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {USART0_BASE + UART_LCR, 0x80},
        {USART0_BASE + UART_DLL, d.dll},
        {USART0_BASE + UART_DLH, d.dlh},
        {USART0_BASE + UART_DLF, d.dlf},
        {USART0_BASE + UART_LCR, 0x03},
    };
    EXPECT_EQ(writes_to(USART0_BASE, USART0_BASE + UART_WINDOW), expected);
    // For example 9600 gives (4 << 14) | (147 << 6) | 56 = 65536 + 9408 + 56 = 75000, which is
    // 720000000 / 9600.
    EXPECT_EQ(chip_uart::divisor_64ths(Port::Usart0), (d.dlh << 14) | (d.dll << 6) | d.dlf);
}

// 11250000 gives a divisor of exactly 64/64, which is 180 MHz / 16, the fastest rate; each
// instance is named by its rate.
INSTANTIATE_TEST_SUITE_P(Rates, SerialDivisorTest,
    ::testing::Values(Divisor{230400, 48, 0, 53}, Divisor{11250000, 1, 0, 0}, Divisor{9600, 147, 4, 56}),
    [](const auto& info) { return std::to_string(info.param.baud); });

TEST(SerialTest, SupportedRatesAre9600To11250000) {
    static bool results[4];
    ASSERT_TRUE(fw_test::run_booted([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
        // Checks both edges of the range, one step outside and at each limit; both limits are
        // included.
        results[0] = mivo_hal_serial_is_baud_rate_supported(h, 9599);
        results[1] = mivo_hal_serial_is_baud_rate_supported(h, 9600);
        results[2] = mivo_hal_serial_is_baud_rate_supported(h, 11250000);
        results[3] = mivo_hal_serial_is_baud_rate_supported(h, 11250001);
    }));
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_TRUE(results[2]);
    EXPECT_FALSE(results[3]);
}

// FCR reads back as IIR: bring-up and FIFO resets must write from what was
// last written, never from a read of that address.
TEST(SerialTest, FifoControlIsWrittenFromItsShadow) {
    fw_test::boot([] {
        chip_bus_trace_clear();
        chip_bus_trace_enable(true);
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_clear(h, MivoHalSerialDirectionRx);
        chip_bus_trace_enable(false);
    });
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    std::vector<uint32_t> fcr_writes;
    for(const ChipBusTraceEntry& e : chip_bus_trace()) {
        if(e.addr != USART0_BASE + UART_FCR) continue;
        EXPECT_TRUE(e.write) << "read of the interrupt identification register";
        // Only writes are kept; a read has already failed the test above.
        if(e.write) fcr_writes.push_back(e.value);
    }
    // FIFOs on in DMA mode 1, then the resets: transmit first.
    EXPECT_EQ(fcr_writes, (std::vector<uint32_t>{0x09, 0x0D, 0x0B, 0x0B}));
    EXPECT_EQ(chip_uart::fcr(Port::Usart0), 0x0Bu);
}

TEST(SerialTest, PolledBytesBothWays) {
    static std::string got;
    fw_test::boot([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
        mivo_hal_serial_init(h, 115200);
        EXPECT_EQ(mivo_hal_serial_tx(h, reinterpret_cast<const uint8_t*>(kText.data()), kText.size(), 100),
            kText.size());
        EXPECT_TRUE(mivo_hal_serial_tx_wait_complete(h, 100));
        // Spins on the status until the peer's three bytes are read; the peer queued them before
        // the run started.
        while(got.size() < 3) {
            if(mivo_hal_serial_rx_available(h)) got.push_back(static_cast<char>(mivo_hal_serial_rx(h)));
        }
        mivo_delay_ms(1);
    });
    // The static string is cleared before the run because it keeps its value between runs.
    got.clear();
    chip_uart::peer_send(Port::Uart1, "abc");
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done());
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(chip_uart::peer_received(Port::Uart1), kText);
}

// A look for received data right after the wait for the transmitter reads
// the same status word with the same value, but it is not a poll: it is
// answered at once, as on the chip, not at the next event (the next tick).
TEST(SerialTest, AStatusReadAfterTheTransmitWaitIsAnsweredAtOnce) {
    static uint64_t sent_at = 0, looked_at = 0;
    // Starts as true, so a false result shows that the read really ran.
    static bool available = true;
    ASSERT_TRUE(fw_test::run_booted([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
        mivo_hal_serial_init(h, 115200);
        const uint8_t leader = 0x55;
        EXPECT_EQ(mivo_hal_serial_tx(h, &leader, 1, 100), 1u);
        EXPECT_TRUE(mivo_hal_serial_tx_wait_complete(h, 100));
        sent_at = sim_time_ns();
        available = mivo_hal_serial_rx_available(h);
        looked_at = sim_time_ns();
        mivo_delay_ms(1);
    }));
    EXPECT_FALSE(available);
    // Less than one microsecond for the read, so it was not held until the next tick.
    EXPECT_LT(looked_at - sent_at, 1000u) << "ns for one status read";
    EXPECT_EQ(chip_uart::peer_received(Port::Uart1), "U");
}

TEST(SerialTest, ZeroTimeOutSendsNothing) {
    // Starts as 99, so a result of 0 shows the call returned nothing.
    static size_t sent = 99;
    ASSERT_TRUE(fw_test::run_booted([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
        mivo_hal_serial_init(h, 115200);
        // A zero time-out sends no byte at all, not even one the FIFO has room for.
        sent = mivo_hal_serial_tx(h, reinterpret_cast<const uint8_t*>(kText.data()), kText.size(), 0);
        mivo_delay_ms(2);
    }));
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(chip_uart::peer_received(Port::Uart1), "");
}

// A finite time-out bounds the whole call, the wait for FIFO room included:
// with the peer holding CTS the FIFO fills and the call returns on time.
TEST(SerialTest, TimeOutHoldsWhileWaitingForRoom) {
    static size_t sent;
    static uint64_t took;
    fw_test::boot([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlRtsCts);
        // The peer withholds CTS, so nothing leaves the FIFO.
        chip_uart::peer_set_ready(Port::Usart0, false);
        const uint64_t t0 = sim::now_ns();
        sent = mivo_hal_serial_tx(h, reinterpret_cast<const uint8_t*>(kText.data()), kText.size(), 5);
        took = sim::now_ns() - t0;
        // The FIFO still holds its bytes, so a 2 ms wait for completion fails.
        EXPECT_FALSE(mivo_hal_serial_tx_wait_complete(h, 2));
    });
    // A 100 ms limit turns a call that never returns into "not done" instead of an endless run.
    ASSERT_FALSE(fw_test::run_scenario(100 * sim::kNsPerMs).halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done()) << "the call did not return on time";
    // 16 is what fits in the transmit FIFO before the time-out ends the call.
    EXPECT_EQ(sent, 16u);
    EXPECT_GE(took, 5 * sim::kNsPerMs);
    // The call takes at least the 5 ms time-out and returns within a millisecond after it.
    EXPECT_LT(took, 6 * sim::kNsPerMs);
    EXPECT_EQ(chip_uart::peer_received(Port::Usart0), "");
}

TEST(SerialTest, WaitingForeverOutlastsFlowControl) {
    static size_t sent;
    fw_test::boot([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlRtsCts);
        sent = mivo_hal_serial_tx(
            h, reinterpret_cast<const uint8_t*>(kText.data()), kText.size(), kMivoHalSerialWaitForever);
        EXPECT_TRUE(mivo_hal_serial_tx_wait_complete(h, 10));
        mivo_delay_ms(1);
    });
    // CTS is withheld before the run starts, so the send blocks from its first full FIFO.
    sent = 0;
    chip_uart::peer_set_ready(Port::Usart0, false);
    sim::run_for(50 * sim::kNsPerMs);
    // After 50 ms the waiting-forever call has still not returned.
    EXPECT_FALSE(fw_test::scenario_done());
    // Once the peer is ready again the send goes on, and all of the text must arrive in order.
    chip_uart::peer_set_ready(Port::Usart0, true);
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done());
    EXPECT_EQ(sent, kText.size());
    EXPECT_EQ(chip_uart::peer_received(Port::Usart0), kText);
}

TEST(SerialTest, DmaBlockSizeLimits) {
    static uint8_t block[1025];
    ASSERT_TRUE(fw_test::run_booted([] {
        serial_test::dma_up();
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        // A 1024-byte block is accepted; one byte more, or an empty receive buffer, stops the
        // system.
        mivo_hal_serial_dma_tx(h, block, 1024);
    }));
    EXPECT_EQ(fw_test::run_crashing([] {
        serial_test::dma_up();
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_dma_tx(h, block, 1025);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        serial_test::dma_up();
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_dma_rx_start(h, block, 0);
    }), "mivo_check failed");
}

TEST(SerialTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*scenario)();
        const char* message;
    };
    static const Case cases[] = {
        {"init twice",
            [] {
                MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
                mivo_hal_serial_init(h, 115200);
                mivo_hal_serial_init(h, 115200);
            },
            "mivo_check failed"},
        {"init null", [] { mivo_hal_serial_init(nullptr, 115200); }, "mivo_check failed"},
        {"init bad id",
            [] {
                // A handle whose id is past the table; its second field is set to true.
                static MivoHalSerialHandle bad = {MivoHalSerialIdMax, true};
                mivo_hal_serial_init(&bad, 115200);
            },
            "Invalid serial id"},
        {"deinit bad id",
            [] {
                static MivoHalSerialHandle bad = {static_cast<MivoHalSerialId>(7), true};
                mivo_hal_serial_deinit(&bad);
            },
            "Invalid serial id"},
        {"bad flow control",
            [] {
                // The value 2 matches neither None nor RtsCts and ends in a fatal error.
                mivo_hal_serial_set_hw_flow_control(
                    handle(MivoHalSerialIdUart1), static_cast<MivoHalSerialHwFlowControl>(2));
            },
            "Fatal Error"},
        {"time-out too long",
            [] {
                static const uint8_t byte = 1;
                mivo_hal_serial_tx(handle(MivoHalSerialIdUart1), &byte, 1, 23861);
            },
            "mivo_check failed"},
        {"empty polled send",
            [] {
                static const uint8_t byte = 1;
                // A polled send of zero bytes is refused, not treated as done.
                mivo_hal_serial_tx(handle(MivoHalSerialIdUart1), &byte, 0, 10);
            },
            "mivo_check failed"},
        {"rx on a bad id",
            [] {
                static MivoHalSerialHandle bad = {MivoHalSerialIdMax, true};
                mivo_hal_serial_rx(&bad);
            },
            "mivo_check failed"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(fw_test::run_crashing(c.scenario), c.message) << c.name;
    }
}

TEST(SerialTest, DeinitLetsThePortComeUpAgain) {
    ASSERT_TRUE(fw_test::run_booted([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUlpuart);
        mivo_hal_serial_init(h, 230400);
        mivo_hal_serial_deinit(h);
        // A second init after deinit is accepted, and the port takes the new rate: 720000000 /
        // 115200 = 6250.
        mivo_hal_serial_init(h, 115200);
    }));
    EXPECT_EQ(chip_uart::divisor_64ths(Port::Ulpuart), 180000000u * 4 / 115200);
}

TEST(SerialTest, FlowControlOffReturnsUsart0RtsAndCtsToPlainInputs) {
    static uint32_t on[2], off[2];
    // Reads a pin's config word straight off the bus.
    auto config = [](uint32_t pin) { return chip_bus_peek(GPIO_CONFIG_REG(EGPIO_BASE, pin), 4); };
    static uint32_t (*read_config)(uint32_t) = nullptr;
    // Unary + turns the lambda, which captures nothing, into a function pointer the scenario can
    // reach through a static.
    read_config = +config;
    ASSERT_TRUE(fw_test::run_booted([] {
        // The pin blocks' clocks must run, or the config reads would show nothing.
        mivo_hal_resources_init_early(); // the pin blocks' clocks
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlRtsCts);
        on[0] = read_config(53);
        on[1] = read_config(56);
        mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlNone);
        off[0] = read_config(53);
        off[1] = read_config(56);
    }));
    auto mode = [](uint32_t v) { return (v & GPIO_CONFIG_MODE_Msk) >> GPIO_CONFIG_MODE_Pos; };
    EXPECT_EQ(mode(on[0]), 2u);                       // RTS
    EXPECT_EQ(on[0] & GPIO_CONFIG_DIRECTION, 0u);     // an output
    EXPECT_EQ(mode(on[1]), 2u);                       // CTS
    EXPECT_NE(on[1] & GPIO_CONFIG_DIRECTION, 0u);     // an input
    // With flow control off, both pins are back in mode 0 as inputs.
    for(uint32_t v : off) {
        EXPECT_EQ(mode(v), 0u);
        EXPECT_NE(v & GPIO_CONFIG_DIRECTION, 0u);
    }
    // Flow control off also leaves the modem control register at 0.
    EXPECT_EQ(chip_bus_peek(USART0_BASE + UART_MCR, 4), 0u);
}

// This layer leaves the UARTs' interrupt sources off; a caller that turns
// one on gets its events through the port's receive callback.
TEST(SerialTest, ReceiveInterruptReportsDataEvents) {
    static std::string got;
    static int data_events;
    got.clear();
    data_events = 0;
    fw_test::boot([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
        mivo_hal_serial_init(h, 115200);
        mivo_hal_serial_set_callback(h, nullptr,
            [](MivoHalSerialHandle* port, MivoHalSerialRxEvent event, void*) {
                // Only data events are counted; each one drains every byte that is ready at that
                // moment.
                if(event != MivoHalSerialRxEventData) return;
                data_events++;
                while(mivo_hal_serial_rx_available(port)) got.push_back(static_cast<char>(mivo_hal_serial_rx(port)));
            },
            nullptr);
        // This layer leaves the UART interrupt off, so the test sets its priority level and
        // enables it in the NVIC itself.
        k37_nvic_set_level(UART1_IRQn, 10);
        k37_nvic_enable(UART1_IRQn);
        mmio_write32(UART1_BASE + UART_IER, 1); // received data available
        while(got.size() < 3) mivo_delay_ms(1);
    });
    chip_uart::peer_send(Port::Uart1, "xyz");
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done());
    EXPECT_EQ(got, "xyz");
    // Three events for three bytes, because each byte is read before the next one arrives.
    EXPECT_EQ(data_events, 3); // one per byte: each is read before the next arrives
}

namespace {

// One case of a line fault, with what the far end sends and the one event value the callback must
// get.
struct LineFaultCase {
    const char* name;
    void (*inject)(); // what the far end does while the port reads nothing
    uint8_t expected; // the events the receive callback gets, in one call
};

// The far end has no flow control here, as the port has none: 17 bytes into
// a 16-byte FIFO that nobody reads lose the last one.
const LineFaultCase kLineFaults[] = {
    {"framing", [] { chip_uart::peer_send_fault(Port::Uart1, chip_uart::LineFault::Framing, 'f'); },
        MivoHalSerialRxEventFrameError},
    {"break", [] { chip_uart::peer_send_fault(Port::Uart1, chip_uart::LineFault::Break); },
        MivoHalSerialRxEventBreak | MivoHalSerialRxEventFrameError},
    {"overrun", [] { chip_uart::peer_send(Port::Uart1, std::string(17, 'o')); }, MivoHalSerialRxEventOverrunError},
    // Parity is off: a parity fault alone is an empty event.
    {"parity", [] { chip_uart::peer_send_fault(Port::Uart1, chip_uart::LineFault::Parity, 'p'); }, 0},
};

// Global so that the callback, which captures nothing, can record every event it gets.
std::vector<uint8_t> g_events;

// Sets a callback that records each event, enables UART1 in the NVIC at level 10, then turns on
// the sources given in ier.
void enable_uart1_interrupt(uint32_t ier) {
    mivo_hal_serial_set_callback(handle(MivoHalSerialIdUart1), nullptr,
        [](MivoHalSerialHandle*, MivoHalSerialRxEvent event, void*) { g_events.push_back(event); }, nullptr);
    k37_nvic_set_level(UART1_IRQn, 10);
    k37_nvic_enable(UART1_IRQn);
    mmio_write32(UART1_BASE + UART_IER, ier);
}

} // namespace

// The handler reads the line status once per fault (which acknowledges it)
// and reports what it found.
TEST(SerialTest, LineStatusInterruptReportsEachFaultOnce) {
    for(const LineFaultCase& c : kLineFaults) {
        g_events.clear();
        // Each case boots afresh, so no FIFO content or fault is left from the one before.
        fw_test::boot([] {
            mivo_hal_serial_init(handle(MivoHalSerialIdUart1), 115200);
            enable_uart1_interrupt(0x04); // receiver line status
            mivo_delay_ms(5);
        });
        // The fault is injected after boot and before the run, while the firmware sits in its 5 ms
        // delay and reads nothing.
        c.inject();
        ASSERT_FALSE(fw_test::run_scenario().halted()) << c.name << "\n" << fw_test::log_text();
        // Exactly one callback, carrying every flag of the fault together.
        EXPECT_EQ(g_events, std::vector<uint8_t>{c.expected}) << c.name;
        // No fault is left in the model's line status, because the handler's read cleared it.
        EXPECT_EQ(chip_uart::lsr_faults(Port::Uart1), 0u) << c.name;
    }
}

// With flow control on both ends the far end waits for room: no overrun.
TEST(SerialTest, FlowControlKeepsAFullReceiveFifoFromOverrunning) {
    fw_test::boot([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
        mivo_hal_serial_init(h, 115200);
        mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlRtsCts);
        mivo_delay_ms(5);
    });
    chip_uart::peer_send(Port::Uart1, std::string(40, 'w'));
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    // The FIFO holds 16 and the peer holds back the other 24 of the 40, with no fault recorded.
    EXPECT_EQ(chip_uart::rx_fifo_level(Port::Uart1), 16u);
    EXPECT_EQ(chip_uart::peer_pending(Port::Uart1), 24u);
    EXPECT_EQ(chip_uart::lsr_faults(Port::Uart1), 0u);
}

// An identification the driver does not serve (here: transmit FIFO empty)
// stops the system.
TEST(SerialTest, AnUnservedInterruptIdentificationStopsTheSystem) {
    EXPECT_EQ(fw_test::run_crashing([] {
        mivo_hal_serial_init(handle(MivoHalSerialIdUart1), 115200);
        // IER 0x02 enables the transmit-empty source; with the FIFO empty it fires at once.
        enable_uart1_interrupt(0x02);
        mivo_delay_ms(1);
    }), "Fatal Error");
}

// Down, the port's clocks are off: what is written to it never reaches the
// wire, and its status reads as nothing (polled transmission gets no room).
TEST(SerialTest, APortThatIsDownSendsNothing) {
    static size_t sent = 99;
    // Both start at 99, so the zeros below show that the reads and the call happened.
    static uint32_t usr = 99;
    ASSERT_TRUE(fw_test::run_booted([] {
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUart1);
        mivo_hal_serial_init(h, 115200);
        mivo_hal_serial_deinit(h);
        // A byte written straight to the transmit register after deinit must never reach the wire.
        mmio_write32(UART1_BASE + UART_THR, 'x');
        usr = mmio_read32(UART1_BASE + UART_USR);
        // With the status reading 0 there is no room, so a 5 ms send returns 0.
        sent = mivo_hal_serial_tx(h, reinterpret_cast<const uint8_t*>("down"), 4, 5);
        mivo_delay_ms(2);
    }));
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(usr, 0u);
    EXPECT_EQ(chip_uart::peer_received(Port::Uart1), "");
}
