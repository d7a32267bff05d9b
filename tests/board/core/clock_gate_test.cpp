// Every peripheral model stands behind its clock gates: with a gate off its
// registers keep nothing and it does nothing, as the chip's blocks do.
#include "fw_test.h"
#include "k37_regs.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_mmio.h"
#include "mivo_hal_pwm.h"
#include "mivo_hal_qei.h"
#include "mivo_hal_resources.h"
#include "mivo_hal_serial.h"

#include "mivo/core/kernel.h"

#include <chip_gpio.h>
#include <chip_uart.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

struct GateCase {
    // One block's case: the gates that all must be on, a register to write, and the value it
    // should read back.
    const char* name;
    std::initializer_list<MivoHalBus> gates; // all of them clock the block
    uint32_t reg;                             // a plain read/write register
    uint32_t value;
    // The value the register reads once clocked but before any kept write. For the GPIO config
    // registers this is the direction bit, not 0.
    uint32_t reset_value = 0;
};

// Each row lists every gate the block needs. The ULP UART needs three, and enabling fewer leaves
// it unclocked.
const GateCase kGateCases[] = {
    {"Udma", {MivoHalBusUDMA_HCLK}, UDMA0_CTRL_BASE_PTR, 0x00001000u},
    {"Usart0", {MivoHalBusUSART1_PCLK, MivoHalBusUSART1_SCLK}, USART0_BASE + UART_LCR, UART_LCR_8N1},
    {"Uart1", {MivoHalBusUSART2_PCLK, MivoHalBusUSART2_SCLK}, UART1_BASE + UART_LCR, UART_LCR_8N1},
    {"Ulpuart", {MivoHalBusUlpPCLK_UART, MivoHalBusUlpSCLK_UART, MivoHalBusULPSS_CLK}, ULP_UART_BASE + UART_LCR,
        UART_LCR_8N1},
    {"HpGpio", {MivoHalBusEGPIO_CLK}, GPIO_CONFIG_REG(EGPIO_BASE, 7), 10u << GPIO_CONFIG_MODE_Pos,
        GPIO_CONFIG_DIRECTION},
    {"UlpGpio", {MivoHalBusUlpEGPIO_CLK_EN}, GPIO_CONFIG_REG(ULP_EGPIO_BASE, 6), 6u << GPIO_CONFIG_MODE_Pos,
        GPIO_CONFIG_DIRECTION},
    {"Pwm", {MivoHalBusMCPWM_PCLK}, PWM_DUTYCYCLE_REG_WR_VALUE(0), 1234u},
    {"Qei", {MivoHalBusQEI_PCLK}, QEI_DELTA_TIME_REG, 10000u},
};

// The lambdas passed to run_booted capture nothing, so the current case comes in through this
// pointer and the results go out through statics.
const GateCase* g_case;

} // namespace

TEST(ClockGateTest, ARegisterKeepsNothingWhileItsBlockIsUnclocked) {
    for(const GateCase& c : kGateCases) {
        // Static so the captureless lambda can store into them and the checks can read them after
        // the run.
        static uint32_t before, on, after;
        g_case = &c;
        ASSERT_TRUE(fw_test::run_booted([] {
            mmio_write32(g_case->reg, g_case->value); // lost
            for(MivoHalBus gate : g_case->gates) mivo_hal_bus_enable(gate);
            // Because the write above was lost, the first clocked read shows the reset value
            // rather than c.value.
            before = mmio_read32(g_case->reg);
            mmio_write32(g_case->reg, g_case->value);
            on = mmio_read32(g_case->reg);
            for(MivoHalBus gate : g_case->gates) mivo_hal_bus_disable(gate);
            // With a gate off the register must read 0, not its reset value or the kept value.
            after = mmio_read32(g_case->reg);
        })) << c.name;
        EXPECT_EQ(before, c.reset_value) << c.name;
        EXPECT_EQ(on, c.value) << c.name;
        EXPECT_EQ(after, 0u) << c.name;
    }
}

// What the blocks would do, each with its gate off: an edge on a pin set up
// for one, a detent, a running LED channel, a DMA transfer to a port.
TEST(ClockGateTest, AnUnclockedBlockDoesNothing) {
    static int edges;
    static chip_gpio::Led led_clocked, led_unclocked;
    static const uint8_t bytes[] = {'d', 'm', 'a'};
    edges = 0;
    // The setup runs in the booted firmware, and the mivo_delay_ms at its end keeps it running.
    // The 1 ms run below reaches that delay before the switch and encoder are moved.
    fw_test::boot([] {
        mivo_hal_resources_init_early();
        mivo_hal_resources_init();
        mivo_hal_qei_init();
        // QEI is initialised, then its clock removed, so the three detents must leave the position
        // at 0.
        mivo_hal_bus_disable(MivoHalBusQEI_PCLK);

        mivo_hal_pwm_init();
        mivo_hal_pwm_start();
        // Full white on all three channels reads 59765 per channel while clocked. The second
        // sample is taken after the PWM clock is removed and must read all zeros.
        mivo_hal_pwm_set_rgb(255, 255, 255);
        led_clocked = chip_gpio::led();
        mivo_hal_bus_disable(MivoHalBusMCPWM_PCLK);
        led_unclocked = chip_gpio::led();

        mivo_hal_dma_init_early();
        static MivoHalSerialHandle uart1 = {MivoHalSerialIdUart1, true};
        mivo_hal_serial_init(&uart1, 115200);
        // The DMA clock is removed before the transfer is started, so the UART peer must receive
        // nothing.
        mivo_hal_bus_disable(MivoHalBusUDMA_HCLK);
        mivo_hal_serial_dma_tx(&uart1, bytes, sizeof(bytes));

        // The callback counts falling edges. The switch move below would produce one if the GPIO
        // block were still clocked.
        mivo_hal_gpio_add_int_callback(&gpio_sw_orvel, GpioConditionFall, [](void*) { edges++; }, nullptr);
        mivo_hal_bus_disable(MivoHalBusEGPIO_CLK);
        mivo_delay_ms(5);
    });
    ASSERT_EQ(sim::run_for(sim::kNsPerMs).stop, sim::Stop::Time);
    chip_gpio::switch_position("Orvel");
    chip_gpio::encoder_turn(3);
    ASSERT_FALSE(fw_test::run_scenario().halted()) << fw_test::log_text();
    EXPECT_EQ(edges, 0);
    EXPECT_EQ(chip_gpio::qei_position(), 0u);
    EXPECT_EQ(led_clocked, (chip_gpio::Led{59765, 59765, 59765}));
    EXPECT_EQ(led_unclocked, (chip_gpio::Led{0, 0, 0}));
    EXPECT_EQ(chip_uart::peer_received(chip_uart::Port::Uart1), "");
}
