// The uDMA driver on the controller model: descriptor programming, transfers
// through the UART model with completion interrupts, and the shared
// read-modify-write registers of channel start.
#include "serial_test_support.h"

#include "k37_regs.h"
#include "mivo_hal_dma.h"
#include "mivo/core/kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace serial_test;
using chip_uart::Port;

namespace {

// Raised at chosen simulated times by the interrupt-race test, so its handler can start a transfer
// at any point of another start; kDmaLevel is the level that handler is installed with.
constexpr uint32_t kHoldLine = 100; // a line no driver owns
constexpr uint8_t kDmaLevel = 10;

// Byte i is seed + 7*i truncated to 8 bits, so seed 1 gives 1, 8, 15, … and i = 37 wraps to 260 -
// 256 = 4; the data varies and a shifted or lost byte shows up in the comparison.
std::string pattern(size_t size, uint8_t seed) {
    std::string s(size, '\0');
    for(size_t i = 0; i < size; i++) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Byte-wide memory copy with both sides incrementing; each address goes through
// mivo_hal_dma_address with the element count, as the driver expects bus addresses.
MivoHalDmaTransfer mem_transfer(const void* src, void* dst, uint32_t count) {
    return {
        .src_address = mivo_hal_dma_address(src, count),
        .dst_address = mivo_hal_dma_address(dst, count),
        .count = count,
        .type = MivoHalDmaTransferTypeSimple,
        .src_width = MivoHalDmaDataWidth8,
        .src_increment = MivoHalDmaAddressIncrement8,
        .dst_width = MivoHalDmaDataWidth8,
        .dst_increment = MivoHalDmaAddressIncrement8,
    };
}

// Written by callbacks inside the firmware run and read by the test body afterwards; it is reset
// per test, and per iteration where one test boots many times.
struct DmaState {
    std::vector<uint32_t> completions; // channel numbers, in order
    uint64_t done_ns = 0;
    std::string buffer;
};
DmaState g;

// The context pointer carries a small integer, a channel number or serial id; the serial callbacks
// pass nullptr, which records 0. done_ns keeps only the time of the latest completion.
void on_complete(void* context) {
    g.completions.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
    g.done_ns = sim::now_ns();
}

// Polls in 1 ms delays and has no timeout of its own: a completion that never comes leaves the
// firmware waiting.
void wait_completions(size_t n) {
    while(g.completions.size() < n) mivo_delay_ms(1);
}

class DmaTest : public ::testing::Test {
protected:
    // Without this reset, completions recorded by an earlier test would count toward this one.
    void SetUp() override { g = DmaState{}; }
};

} // namespace

TEST_F(DmaTest, DescriptorOfOneElementAndOfAPeripheralReceive) {
    static std::array<uint8_t, 1024> buffer;
    static uint32_t buffer_bus;
    ASSERT_TRUE(fw_test::run_booted([] {
        dma_up();
        buffer_bus = mivo_hal_dma_address(buffer.data(), buffer.size());
        // One element: count field 0, end addresses are the start addresses.
        const MivoHalDmaTransfer one = mem_transfer(buffer.data(), buffer.data() + 4, 1);
        mivo_hal_dma_init_channel(static_cast<MivoHalDmaChannel>(3), &one);
        // 1024 bytes from a register into a buffer.
        const MivoHalDmaTransfer rx = {
            .src_address = static_cast<uint32_t>(USART0_BASE + UART_RBR),
            .dst_address = buffer_bus,
            .count = 1024,
            .type = MivoHalDmaTransferTypeSimple,
            .src_width = MivoHalDmaDataWidth8,
            .src_increment = MivoHalDmaAddressIncrementNone,
            .dst_width = MivoHalDmaDataWidth8,
            .dst_increment = MivoHalDmaAddressIncrement8,
        };
        mivo_hal_dma_init_channel(static_cast<MivoHalDmaChannel>(4), &rx);
    }));
    // The descriptors are read after the run; with count 1 the count-minus-one field is 0, and
    // with no further elements the end addresses equal the start addresses.
    const MivoHalDmaDescriptor& one = mivo_hal_dma_descriptor[3];
    EXPECT_EQ(one.src_end_addr, buffer_bus);
    EXPECT_EQ(one.dst_end_addr, buffer_bus + 4);
    EXPECT_EQ((one.config >> 4) & 0x3FFu, 0u);

    const MivoHalDmaDescriptor& rx = mivo_hal_dma_descriptor[4];
    EXPECT_EQ(rx.src_end_addr, USART0_BASE + UART_RBR);
    // The source does not increment, so its end is the register itself; the destination advances
    // one byte per element, so 1024 elements end at start + 1023.
    EXPECT_EQ(rx.dst_end_addr, buffer_bus + 1023);
    // Basic cycle, 1023 = count - 1, 8-bit both sides, source fixed.
    EXPECT_EQ(rx.config, 1u | (1023u << 4) | (3u << 26));
    // The test also expects the descriptor's unused word to be left zero.
    EXPECT_EQ(rx.unused, 0u);
}

TEST_F(DmaTest, MemoryToPeripheralThroughUsart0CompletesOnceAtLineRate) {
    static const std::string data = pattern(1024, 1);
    static uint64_t started_ns;
    ASSERT_TRUE(fw_test::run_booted([] {
        dma_up();
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_set_callback(
            h, [](MivoHalSerialHandle*, MivoHalSerialTxEvent, void*) { on_complete(nullptr); }, nullptr, nullptr);
        started_ns = sim::now_ns();
        mivo_hal_serial_dma_tx(h, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        wait_completions(1);
        // DMA completion fires while bytes still sit in the FIFO, so this waits for the wire to
        // empty, and the delay lets the last byte reach the peer model before the run ends.
        EXPECT_TRUE(mivo_hal_serial_tx_wait_complete(h, 10));
        mivo_delay_ms(1);
    }));
    EXPECT_EQ(g.completions.size(), 1u);
    EXPECT_EQ(chip_uart::peer_received(Port::Usart0), data);
    // The last byte enters the FIFO once 1008 bytes have left, 888.9 ns each.
    const uint64_t took = g.done_ns - started_ns;
    // 1008 bytes at 888.9 ns each is about 896 µs, inside the 880 to 910 µs window; completing at
    // the end of the wire time would be about 910 µs.
    EXPECT_GT(took, 880 * sim::kNsPerUs);
    EXPECT_LT(took, 910 * sim::kNsPerUs);
}

TEST_F(DmaTest, PeripheralToMemoryReportsOneEventAfterTheLastByte) {
    static std::array<uint8_t, 1024> rx;
    static MivoHalSerialRxEvent event;
    fw_test::boot([] {
        dma_up();
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_set_callback(h, nullptr,
            [](MivoHalSerialHandle*, MivoHalSerialRxEvent e, void*) {
                event = e;
                on_complete(nullptr);
            },
            nullptr);
        mivo_hal_serial_dma_rx_start(h, rx.data(), rx.size());
        wait_completions(1);
    });
    // A first millisecond lets the firmware arm reception before the peer sends; stopping on Time
    // means the scenario is still waiting, not finished or halted.
    ASSERT_EQ(sim::run_for(sim::kNsPerMs).stop, sim::Stop::Time);
    const std::string data = pattern(1024, 5);
    chip_uart::peer_send(Port::Usart0, data.substr(0, 1023));
    // 1023 bytes take about 0.91 ms at this rate, so after 3 ms all of them have arrived and only
    // the missing last byte can be holding the event back.
    sim::run_for(3 * sim::kNsPerMs);
    EXPECT_TRUE(g.completions.empty()) << "an event before the block was complete";
    // The final byte fills the block; run_scenario then runs until the firmware's wait returns.
    chip_uart::peer_send(Port::Usart0, data.substr(1023));
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    ASSERT_TRUE(fw_test::scenario_done());
    EXPECT_EQ(g.completions.size(), 1u);
    EXPECT_EQ(event, MivoHalSerialRxEventData);
    EXPECT_EQ(std::string(rx.begin(), rx.end()), data);
}

TEST_F(DmaTest, TransmitStallsWhileThePeerHoldsCtsAndResumes) {
    static const std::string data = pattern(300, 9);
    fw_test::boot([] {
        dma_up();
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 11250000);
        mivo_hal_serial_set_hw_flow_control(h, MivoHalSerialHwFlowControlRtsCts);
        mivo_hal_serial_set_callback(
            h, [](MivoHalSerialHandle*, MivoHalSerialTxEvent, void*) { on_complete(nullptr); }, nullptr, nullptr);
        mivo_hal_serial_dma_tx(h, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        wait_completions(1);
        EXPECT_TRUE(mivo_hal_serial_tx_wait_complete(h, 10));
        mivo_delay_ms(1);
    });
    // With CTS held from the start, the DMA fills the 16-byte FIFO and stops there; nothing
    // reaches the peer and no completion fires in 10 ms.
    chip_uart::peer_set_ready(Port::Usart0, false);
    sim::run_for(10 * sim::kNsPerMs);
    EXPECT_EQ(chip_uart::peer_received(Port::Usart0), "");
    EXPECT_EQ(chip_uart::tx_fifo_level(Port::Usart0), 16u);
    EXPECT_TRUE(g.completions.empty());

    chip_uart::peer_set_ready(Port::Usart0, true);
    // 100 µs is about 112 byte times, so part lands between the bounds whatever the exact resume
    // latency.
    sim::run_for(100 * sim::kNsPerUs);
    const size_t part = chip_uart::peer_received(Port::Usart0).size();
    EXPECT_GT(part, 50u);
    EXPECT_LT(part, 300u);
    chip_uart::peer_set_ready(Port::Usart0, false); // hold it again mid-block
    sim::run_for(5 * sim::kNsPerMs);
    // The bound allows one more byte after CTS drops again, beyond which the transmitter must
    // hold.
    EXPECT_LE(chip_uart::peer_received(Port::Usart0).size(), part + 1);

    chip_uart::peer_set_ready(Port::Usart0, true);
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    EXPECT_EQ(g.completions.size(), 1u);
    EXPECT_EQ(chip_uart::peer_received(Port::Usart0), data);
}

TEST_F(DmaTest, CompletionsInOneInterruptRunLowestChannelFirst) {
    static const std::string data = "x";
    ASSERT_TRUE(fw_test::run_booted([] {
        dma_up();
        MivoHalSerialHandle* usart0 = handle(MivoHalSerialIdUsart0);
        MivoHalSerialHandle* uart1 = handle(MivoHalSerialIdUart1);
        mivo_hal_serial_init(usart0, 115200);
        mivo_hal_serial_init(uart1, 115200);
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        {
            // Both finish at once (a byte fits the empty FIFO); the interrupt
            // waits for the end of the section. Higher channel started first.
            MivoCriticalSection critical;
            // Channel numbers are passed as contexts, so the recorded order shows which callback
            // ran first.
            mivo_hal_dma_set_callback(MivoHalDmaChannelDstUart1, on_complete, reinterpret_cast<void*>(27));
            const MivoHalDmaTransfer t27 = {
                .src_address = mivo_hal_dma_address(bytes, 1),
                .dst_address = static_cast<uint32_t>(UART1_BASE + UART_THR),
                .count = 1,
                .type = MivoHalDmaTransferTypeSimple,
                .src_width = MivoHalDmaDataWidth8,
                .src_increment = MivoHalDmaAddressIncrement8,
                .dst_width = MivoHalDmaDataWidth8,
                .dst_increment = MivoHalDmaAddressIncrementNone,
            };
            mivo_hal_dma_init_channel(MivoHalDmaChannelDstUart1, &t27);
            // The copy differs only in its destination, so both transfers are one byte and finish
            // at the same moment.
            MivoHalDmaTransfer t25 = t27;
            t25.dst_address = static_cast<uint32_t>(USART0_BASE + UART_THR);
            mivo_hal_dma_set_callback(MivoHalDmaChannelDstUsart0, on_complete, reinterpret_cast<void*>(25));
            mivo_hal_dma_init_channel(MivoHalDmaChannelDstUsart0, &t25);
            // Inside the critical section no completion may be delivered, even though both bytes
            // fit the empty FIFO.
            EXPECT_TRUE(g.completions.empty());
        }
        wait_completions(2);
    }));
    // UART1's channel was started first, yet the single interrupt serves 25 before 27.
    EXPECT_EQ(g.completions, (std::vector<uint32_t>{25, 27}));
}

TEST_F(DmaTest, DeinitForgetsAPendingCompletion) {
    static const std::string data = "y";
    ASSERT_TRUE(fw_test::run_booted([] {
        dma_up();
        MivoHalSerialHandle* h = handle(MivoHalSerialIdUsart0);
        mivo_hal_serial_init(h, 115200);
        mivo_hal_serial_set_callback(
            h, [](MivoHalSerialHandle*, MivoHalSerialTxEvent, void*) { on_complete(nullptr); }, nullptr, nullptr);
        {
            MivoCriticalSection critical;
            mivo_hal_serial_dma_tx(h, reinterpret_cast<const uint8_t*>(data.data()), 1);
            // The byte went straight into the empty FIFO, so the done bit is already set while the
            // section holds the interrupt back.
            EXPECT_NE(chip_bus_peek(UDMA0_UDMA_DONE_STATUS_REG, 4) & (1u << 25), 0u);
            mivo_hal_dma_deinit_channel(MivoHalDmaChannelDstUsart0);
        }
        mivo_delay_ms(2);
    }));
    EXPECT_TRUE(g.completions.empty());
    // The low three bits, which are 1 for a basic cycle in the first test, are cleared, so the
    // channel is stopped and its pending done is dropped.
    EXPECT_EQ(mivo_hal_dma_descriptor[25].config & 0x7u, 0u);
    EXPECT_EQ(chip_bus_peek(UDMA_CHANNEL_MASK_WORD, 4) & (1u << 25), 0u);
}

// Starting a channel read-modify-writes words shared by every channel, and
// the controller runs a channel only while its bit is in the request mask
// word. An interrupt that starts another channel anywhere inside that
// sequence must not lose its transfer: the start runs in a critical section.
TEST_F(DmaTest, ChannelStartFromAnInterruptIsNeverLostInTheSharedMaskWord) {
    static const std::string usart0_data = "link";
    static const std::string uart1_data = "other";
    auto send = [](MivoHalSerialId id, const std::string& data) {
        mivo_hal_serial_dma_tx(handle(id), reinterpret_cast<const uint8_t*>(data.data()), data.size());
    };
    // Records the serial id rather than a channel number, so completions count transfers per port.
    static auto on_tx = [](MivoHalSerialHandle* h, MivoHalSerialTxEvent, void*) {
        on_complete(reinterpret_cast<void*>(static_cast<uintptr_t>(h->id)));
    };
    // Only USART0 is sent from thread context; UART1's send comes solely from the interrupt armed
    // at the chosen time.
    static auto scenario = [send] {
        dma_up();
        for(MivoHalSerialId id : {MivoHalSerialIdUsart0, MivoHalSerialIdUart1}) {
            mivo_hal_serial_init(handle(id), 11250000);
            mivo_hal_serial_set_callback(handle(id), on_tx, nullptr, nullptr);
        }
        send(MivoHalSerialIdUsart0, usart0_data);
        mivo_delay_ms(1);
    };
    static auto arm = [send](uint64_t t_ns) {
        // The handler starts UART1's transfer from interrupt context at kDmaLevel, overlapping
        // whatever the thread is doing at that instant.
        sim::set_irq_handler(kHoldLine, kDmaLevel, [send] { send(MivoHalSerialIdUart1, uart1_data); });
        sim::raise_irq_at(t_ns, kHoldLine);
    };

    // A probe run finds when the USART0 start touches the shared words.
    fw_test::boot([] { scenario(); });
    chip_bus_trace_enable(true);
    ASSERT_FALSE(fw_test::run_scenario().halted());
    uint64_t first = 0, last = 0;
    for(const ChipBusTraceEntry& e : chip_bus_trace()) {
        // The window opens at the first access to the enable-clear register and closes at the last
        // write of the mask word; a run without the interrupt makes both times fixed.
        if(e.addr == UDMA0_CHNL_ENABLE_CLR && first == 0) first = e.time_ns;
        if(e.addr == UDMA_CHANNEL_MASK_WORD && e.write) last = e.time_ns;
    }
    ASSERT_GT(last, first);

    // The runs are repeatable, so an interrupt can be placed at every point.
    for(uint64_t t = first; t <= last + 50; t += 5) {
        g = DmaState{};
        fw_test::boot([] { scenario(); });
        arm(t);
        ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
        // A lost start would leave UART1's bytes unsent and only one completion.
        EXPECT_EQ(g.completions.size(), 2u) << "interrupt at " << t << " ns";
        EXPECT_EQ(chip_uart::peer_received(Port::Usart0), usart0_data) << "interrupt at " << t << " ns";
        EXPECT_EQ(chip_uart::peer_received(Port::Uart1), uart1_data) << "interrupt at " << t << " ns";
    }
}

TEST_F(DmaTest, MisuseStopsTheSystem) {
    EXPECT_EQ(fw_test::run_crashing([] {
        dma_up();
        // MivoHalDmaChannelMax is one past the last channel and must trip the range check.
        mivo_hal_dma_set_callback(MivoHalDmaChannelMax, on_complete, nullptr);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        dma_up();
        mivo_hal_dma_init_channel(MivoHalDmaChannelDstUsart0, nullptr);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        dma_up();
        static const uint8_t byte = 0;
        // The low-power UART has no channel.
        mivo_hal_serial_dma_tx(handle(MivoHalSerialIdUlpuart), &byte, 1);
    }), "mivo_check failed");
    EXPECT_EQ(fw_test::run_crashing([] {
        // Called without dma_up; the out-of-range channel still stops the system.
        mivo_hal_dma_deinit_channel(static_cast<MivoHalDmaChannel>(40));
    }), "mivo_check failed");
}

TEST_F(DmaTest, OtherControllersLinesAreFatal) {
    // The handler is called directly, outside any raised line, and must stop the system with the
    // fatal error text.
    EXPECT_EQ(fw_test::run_crashing([] { IRQ010_Handler(); }), "Fatal Error");
}
