// Interrupt lines are levels: a line stays pending while its peripheral asks
// for service, so a handler that does not acknowledge runs again. Each of
// the board's handlers acknowledges what it served: one event, one entry.
#include "fw_test.h"
#include "mivo_hal/k37_nvic.h"
#include "k37_regs.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_mmio.h"
#include "mivo_hal_qei.h"
#include "mivo_hal_resources.h"
#include "mivo_hal_serial.h"

#include "mivo/core/kernel.h"

#include <chip_gpio.h>
#include <chip_uart.h>
#include <sim_cpu.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr uint32_t kTestLine = 100; // a line no driver owns

size_t entries(uint32_t line) {
    size_t n = 0;
    for(const sim::TraceEntry& e : sim::trace()) {
        if(e.kind == sim::TraceKind::Enter && e.exc == SIM_EXC_IRQ(line)) n++;
    }
    return n;
}

} // namespace

TEST(LevelLine, AHandlerRunsAgainUntilItsPeripheralStopsAsking) {
    static int runs;
    static bool pending_after_clear;
    runs = 0;
    ASSERT_TRUE(fw_test::run_booted([] {
        sim::set_irq_handler(kTestLine, 10, [] {
            if(++runs == 3) sim_cpu_set_irq_level(kTestLine, false); // acknowledged at last
        });
        {
            MivoCriticalSection critical;
            sim_cpu_set_irq_level(kTestLine, true);
            // Clearing the pending state does not stick while the line asks.
            k37_nvic_clear_pending(kTestLine);
            pending_after_clear = sim_cpu_get_pending(SIM_EXC_IRQ(kTestLine));
        }
        mivo_delay_ms(1);
    }));
    EXPECT_TRUE(pending_after_clear);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(sim_cpu_get_pending(SIM_EXC_IRQ(kTestLine)));
}

namespace {

struct AckCase {
    const char* name;
    uint32_t line;
    void (*set_up)();       // on the thread, once the board's pin layer is up
    void (*event)();        // from outside, after the first millisecond
    size_t expected;        // handler entries the event takes
};

MivoHalSerialHandle g_uart1 = {MivoHalSerialIdUart1, true};
const uint8_t kByte = 'b';
int g_served;

void count(void*) {
    g_served++;
}

const AckCase kAckCases[] = {
    {"Dma", 33,
        [] {
            mivo_hal_dma_init_early();
            mivo_hal_serial_init(&g_uart1, 11250000);
            mivo_hal_serial_set_callback(&g_uart1, [](MivoHalSerialHandle*, MivoHalSerialTxEvent, void*) { g_served++; },
                nullptr, nullptr);
            mivo_delay_ms(2); // past the start of tracing
            mivo_hal_serial_dma_tx(&g_uart1, &kByte, 1);
        },
        [] {}, 1},
    {"HpSlot", 52,
        [] { mivo_hal_gpio_add_int_callback(&gpio_sw_orvel, GpioConditionFall, count, nullptr); },
        [] { chip_gpio::switch_position("Orvel"); }, 1},
    {"UlpSlots", 18,
        [] { mivo_hal_gpio_add_int_callback(&gpio_sw_apps, GpioConditionFall, count, nullptr); },
        [] { chip_gpio::switch_position("Apps"); }, 1},
    {"UulpPins", 21,
        [] { mivo_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionFall, count, nullptr); },
        [] { chip_gpio::button("Ok", true); }, 1},
    // The first step after rest, then the quiet window that ends the turn.
    {"Encoder", 49,
        [] {
            mivo_hal_qei_init();
            mivo_hal_qei_set_delta_pos_callback([](int16_t, void*) { g_served++; }, nullptr);
        },
        [] { chip_gpio::encoder_turn(1); }, 2},
    {"SerialLineStatus", 39,
        [] {
            mivo_hal_serial_init(&g_uart1, 115200);
            mivo_hal_serial_set_callback(&g_uart1, nullptr,
                [](MivoHalSerialHandle*, MivoHalSerialRxEvent, void*) { g_served++; }, nullptr);
            k37_nvic_set_level(UART1_IRQn, 10);
            k37_nvic_enable(UART1_IRQn);
            mmio_write32(UART1_BASE + UART_IER, 0x04); // receiver line status
        },
        [] { chip_uart::peer_send_fault(chip_uart::Port::Uart1, chip_uart::LineFault::Framing, 'x'); }, 1},
};

const AckCase* g_case;

} // namespace

TEST(HandlerAcknowledges, OneEventOneEntry) {
    for(const AckCase& c : kAckCases) {
        g_case = &c;
        g_served = 0;
        fw_test::boot([] {
            mivo_hal_resources_init_early();
            mivo_hal_resources_init();
            g_case->set_up();
            mivo_delay_ms(100);
        });
        ASSERT_EQ(sim::run_for(sim::kNsPerMs).stop, sim::Stop::Time) << c.name;
        sim::trace_enable(true);
        c.event();
        // A handler that leaves its line asking never lets the scenario end.
        ASSERT_FALSE(fw_test::run_scenario(sim::kNsPerS).halted()) << c.name << "\n" << fw_test::log_text();
        ASSERT_TRUE(fw_test::scenario_done()) << c.name << ": the line kept asking";
        EXPECT_EQ(entries(c.line), c.expected) << c.name;
        EXPECT_FALSE(sim_cpu_get_irq_level(c.line)) << c.name;
        EXPECT_FALSE(sim_cpu_get_pending(SIM_EXC_IRQ(c.line))) << c.name;
        EXPECT_GE(g_served, 1) << c.name;
    }
}
