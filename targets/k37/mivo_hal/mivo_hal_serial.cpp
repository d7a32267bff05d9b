/*
 * Runs three UART ports, USART0, UART1 and the ULP UART. Each is described by a row of
 * mivo_hal_serial_resources and tracked in mivo_hal_serial by handle id. mivo_hal_serial_init
 * claims the id, enables clocks and pins, sets the baud rate, FIFOs and flow control, and empties
 * both FIFOs; deinit releases the claim. Data moves by polled byte transfers or by DMA blocks
 * whose completion becomes the port's tx or rx callback. The three IRQ handlers turn line events
 * into rx callbacks.
 */
#include "mivo_hal_serial.h"

#include "k37_regs.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_mmio.h"
#include "mivo_hal_resources.h"
#include "mivo/core/check.h"

#include <cmsis_sim.h>

namespace {

// One row per MivoHalSerialId: register base, DMA source and destination channels, and NVIC line.
struct MivoHalSerialResources {
    uintptr_t periph;
    uint16_t dma_rx_channel;
    uint16_t dma_tx_channel;
    uint32_t irqn;
};

// Marks a port with no DMA channel; the ULP UART row uses it for both directions.
constexpr uint16_t kNoDmaChannel = 0xFFFF;

constexpr MivoHalSerialResources mivo_hal_serial_resources[MivoHalSerialIdMax] = {
    {USART0_BASE, MivoHalDmaChannelSrcUsart0, MivoHalDmaChannelDstUsart0, USART0_IRQn},
    {UART1_BASE, MivoHalDmaChannelSrcUart1, MivoHalDmaChannelDstUart1, UART1_IRQn},
    {ULP_UART_BASE, kNoDmaChannel, kNoDmaChannel, ULP_UART_IRQn},
};

struct MivoHalSerial {
    // Set by init and cleared by deinit; non-null means the id is claimed.
    MivoHalSerialHandle* handle;
    MivoHalSerialRxCallback rx_callback;
    MivoHalSerialTxCallback tx_callback;
    // Shared by both callbacks and handed back on each call.
    void* callback_context;
    // FCR is write-only and reads back as IIR: every write starts from the
    // last value written.
    uint8_t fcr_shadow;
};

MivoHalSerial mivo_hal_serial[MivoHalSerialIdMax];

// The FCR value that init writes: FIFOs on, DMA mode 1.
constexpr uint32_t kFcrFifoOnDmaMode1 = UART_FCR_FIFOE | UART_FCR_DMAM;
constexpr uint32_t kMinBaudRate = 9600;
// Used only by mivo_hal_serial_is_baud_rate_supported; mivo_hal_serial_set_baud_rate itself
// rejects only zero.
constexpr uint32_t kMaxBaudRate = 11250000;
// The largest millisecond time-out whose value times 1000 still fits in 32 bits: 4,294,967 ms.
constexpr uint32_t kMaxTimeoutMs = 0xFFFFFFFFu / 1000u;

// Null handles and out-of-range ids stop in mivo_check before any table is indexed.
MivoHalSerialId checked_id(const MivoHalSerialHandle* handle) {
    mivo_check(handle);
    mivo_check(handle->id < MivoHalSerialIdMax);
    return handle->id;
}

// The register address of a port is the row's base plus the register offset.
uintptr_t reg(MivoHalSerialId id, uintptr_t offset) {
    return mivo_hal_serial_resources[id].periph + offset;
}

void fcr_write(MivoHalSerialId id, uint8_t value) {
    mivo_hal_serial[id].fcr_shadow = value;
    mmio_write32(reg(id, UART_FCR), value);
}

// Self-clearing bits go out with the shadow but are not kept in it.
void fcr_pulse(MivoHalSerialId id, uint8_t bits) {
    // The shadow's FIFO-enable and DMA bits go out with the reset bits, so a FIFO reset does not
    // turn the FIFOs off.
    mmio_write32(reg(id, UART_FCR), mivo_hal_serial[id].fcr_shadow | bits);
}

MivoHalCortexTimer timer_ms(uint32_t timeout_ms) {
    mivo_check(timeout_ms <= kMaxTimeoutMs);
    // timeout_ms must be at most kMaxTimeoutMs; there is no wait-forever value at this level.
    return mivo_hal_cortex_timer_get(timeout_ms * 1000u);
}

void sclk_select(uint32_t sel_pos, uint32_t div_pos, uint32_t switched) {
    // Points the port's 3-bit clock select field at USART_SOCPLLCLK, waits for the switched flag,
    // then zeroes the 4-bit divider field. The wait has no time-out.
    mmio_modify32(M4CLK_CLK_CONFIG_REG2, 0x7u << sel_pos, USART_SOCPLLCLK << sel_pos);
    while((mmio_read32(M4CLK_PLL_STAT_REG) & switched) == 0) {
    }
    mmio_clear32(M4CLK_CLK_CONFIG_REG2, 0xFu << div_pos);
}

void bring_up_usart0() {
    // USART0 runs on the USART1 bus clocks, just as UART1 runs on the USART2 clocks.
    mivo_hal_bus_enable(MivoHalBusUSART1_PCLK);
    mivo_hal_bus_enable(MivoHalBusUSART1_SCLK);
    sclk_select(CLK_CONFIG_REG2_USART1_SCLK_SEL_POS, CLK_CONFIG_REG2_USART1_SCLK_DIV_FAC_POS,
        PLL_STAT_REG_USART1_SCLK_SWITCHED);
    mivo_hal_gpio_init_ex(&gpio_usart0_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn2USART0_RX);
    mivo_hal_gpio_init_ex(
        &gpio_usart0_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn2USART0_TX);
}

void bring_up_uart1() {
    mivo_hal_bus_enable(MivoHalBusUSART2_PCLK);
    mivo_hal_bus_enable(MivoHalBusUSART2_SCLK);
    sclk_select(CLK_CONFIG_REG2_USART2_SCLK_SEL_POS, CLK_CONFIG_REG2_USART2_SCLK_DIV_FAC_POS,
        PLL_STAT_REG_USART2_SCLK_SWITCHED);
    mivo_hal_gpio_init_ex(&gpio_uart1_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6UART1_RX);
    mivo_hal_gpio_init_ex(&gpio_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
        GpioAltFn6SOCPERH_ON_ULP_GPIO_11);
    // UART1 has a second pair of pins, set up like the first.
    mivo_hal_gpio_init_ex(&gpio_i_uart1_rx, GpioModeInput, GpioPullNo, GpioSpeedHigh, GpioAltFn6UART1_RX);
    mivo_hal_gpio_init_ex(
        &gpio_i_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn9UART1_TX);
}

void bring_up_ulpuart() {
    mivo_hal_bus_enable(MivoHalBusUlpPCLK_UART);
    mivo_hal_bus_enable(MivoHalBusUlpSCLK_UART);
    mivo_hal_bus_enable(MivoHalBusULPSS_CLK);
    mmio_modify32(ULPCLK_ULP_UART_CLK_GEN_REG, ULP_UART_CLK_GEN_REG_ULP_UART_CLK_SEL_MASK, ULP_UART_SOC_CLK);
    mmio_clear32(M4CLK_CLK_CONFIG_REG4, CLK_CONFIG_REG4_ULPSS_CLK_DIV_FAC_MASK);
    mivo_hal_gpio_init_ex(&gpio_ulp_uart_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh,
        GpioAltFn9ULPPERH_ON_SOC_GPIO_2);
    mivo_hal_gpio_init_ex(&gpio_ulp_uart_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
        GpioAltFn9ULPPERH_ON_SOC_GPIO_3);
    // Also routes the ULP UART signals onto the ULP pins gpio_ulp_2 and gpio_ulp_i_3.
    mivo_hal_gpio_enable_ulp_on_hp(&gpio_ulp_2, GpioAltFn3ULP_UART_RX);
    mivo_hal_gpio_enable_ulp_on_hp(&gpio_ulp_i_3, GpioAltFn3ULP_UART_TX);
}

void tx_complete(void* context) {
    // The handle came in as the DMA context, so its id picks the port.
    MivoHalSerialHandle* handle = static_cast<MivoHalSerialHandle*>(context);
    const MivoHalSerial& port = mivo_hal_serial[handle->id];
    if(port.tx_callback) port.tx_callback(handle, MivoHalSerialTxEventComplete, port.callback_context);
}

void rx_complete(void* context) {
    MivoHalSerialHandle* handle = static_cast<MivoHalSerialHandle*>(context);
    const MivoHalSerial& port = mivo_hal_serial[handle->id];
    // A filled DMA receive block is reported like FIFO data, as MivoHalSerialRxEventData.
    if(port.rx_callback) port.rx_callback(handle, MivoHalSerialRxEventData, port.callback_context);
}

void check_dma_block(const uint8_t* buffer, size_t size) {
    mivo_check(buffer);
    mivo_check(size > 0);
    // Sizes run from 1 to kMivoHalSerialDmaMaxSize bytes and are later passed to DMA as 32-bit
    // counts.
    mivo_check(size <= kMivoHalSerialDmaMaxSize);
}

void port_irq(MivoHalSerialId id) {
    while(true) {
        // Drains every pending cause; the loop ends only when IIR reads no interrupt pending.
        const uint32_t iid = mmio_read32(reg(id, UART_IIR)) & UART_IIR_IID_MASK;
        if(iid == UART_IIR_IID_NONE) break;
        uint8_t event = 0;
        if(iid == UART_IIR_IID_RX_DATA) {
            event = MivoHalSerialRxEventData;
        } else if(iid == UART_IIR_IID_CHAR_TIMEOUT) {
            event = MivoHalSerialRxEventIdle;
        } else if(iid == UART_IIR_IID_RX_LINE_STATUS) {
            // The line status event is a bit mask of overrun, framing error and break. If none of
            // those bits is set, the event is 0 and the callback still runs.
            const uint32_t lsr = mmio_read32(reg(id, UART_LSR));
            if(lsr & UART_LSR_OE) event |= MivoHalSerialRxEventOverrunError;
            if(lsr & UART_LSR_FE) event |= MivoHalSerialRxEventFrameError;
            if(lsr & UART_LSR_BI) event |= MivoHalSerialRxEventBreak;
        } else {
            // Any other interrupt cause stops here.
            mivo_crash();
        }
        const MivoHalSerial& port = mivo_hal_serial[id];
        if(port.rx_callback) {
            port.rx_callback(port.handle, static_cast<MivoHalSerialRxEvent>(event), port.callback_context);
        }
    }
}

} // namespace

void mivo_hal_serial_init(MivoHalSerialHandle* handle, uint32_t baud) {
    mivo_check(handle);
    const MivoHalSerialId id = handle->id;
    // Unlike checked_id, an out-of-range id stops with a message.
    if(id >= MivoHalSerialIdMax) mivo_crash("Invalid serial id");
    // A port can be claimed only once until deinit.
    mivo_check(mivo_hal_serial[id].handle == nullptr);
    mivo_hal_serial[id].handle = handle;

    switch(id) {
    case MivoHalSerialIdUsart0: bring_up_usart0(); break;
    case MivoHalSerialIdUart1: bring_up_uart1(); break;
    case MivoHalSerialIdUlpuart: bring_up_ulpuart(); break;
    default: mivo_crash("Invalid serial id");
    }

    // The divisor is written only after the port's clocks are on.
    mivo_hal_serial_set_baud_rate(handle, baud);
    fcr_write(id, kFcrFifoOnDmaMode1);
    mivo_hal_serial_set_hw_flow_control(handle, MivoHalSerialHwFlowControlNone);
    // Empties both FIFOs, waiting until TX drains and RX reads empty.
    mivo_hal_serial_clear(handle, MivoHalSerialDirectionTxRx);
}

void mivo_hal_serial_deinit(MivoHalSerialHandle* handle) {
    mivo_check(handle);
    const MivoHalSerialId id = handle->id;
    if(id >= MivoHalSerialIdMax) mivo_crash("Invalid serial id");
    // Writing 0 turns the FIFOs and DMA mode off and resets the shadow to 0.
    fcr_write(id, 0);
    switch(id) {
    case MivoHalSerialIdUsart0:
        mivo_hal_bus_disable(MivoHalBusUSART1_PCLK);
        mivo_hal_bus_disable(MivoHalBusUSART1_SCLK);
        break;
    case MivoHalSerialIdUart1:
        mivo_hal_bus_disable(MivoHalBusUSART2_PCLK);
        mivo_hal_bus_disable(MivoHalBusUSART2_SCLK);
        break;
    case MivoHalSerialIdUlpuart:
        mivo_hal_bus_disable(MivoHalBusUlpPCLK_UART);
        mivo_hal_bus_disable(MivoHalBusUlpSCLK_UART);
        mivo_hal_bus_disable(MivoHalBusULPSS_CLK);
        break;
    default: mivo_crash("Invalid serial id");
    }
    // Frees the id for the next init; the stored callbacks stay set.
    mivo_hal_serial[id].handle = nullptr;
}

bool mivo_hal_serial_is_baud_rate_supported(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    mivo_check(handle);
    return baud_rate >= kMinBaudRate && baud_rate <= kMaxBaudRate;
}

void mivo_hal_serial_set_baud_rate(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    const MivoHalSerialId id = checked_id(handle);
    mivo_check(baud_rate > 0);
    // Divisor in 1/64 units: baud = clock / (16 * d / 64).
    const uint32_t d = SystemCoreClock * 4u / baud_rate;
    // DLAB opens the divisor registers; the LCR write after them closes them and sets 8N1.
    mmio_write32(reg(id, UART_LCR), UART_LCR_DLAB);
    mmio_write32(reg(id, UART_DLL), (d >> 6) & 0xFFu);
    mmio_write32(reg(id, UART_DLH), d >> 14);
    mmio_write32(reg(id, UART_DLF), d & UART_DLF_MASK);
    mmio_write32(reg(id, UART_LCR), UART_LCR_8N1);
}

void mivo_hal_serial_set_hw_flow_control(MivoHalSerialHandle* handle, MivoHalSerialHwFlowControl mode) {
    mivo_check(handle);
    const MivoHalSerialId id = handle->id;
    if(id >= MivoHalSerialIdMax) mivo_crash();
    // Only the USART0 pins are switched; for the other ports only MCR changes.
    if(mode == MivoHalSerialHwFlowControlNone) {
        mmio_write32(reg(id, UART_MCR), 0);
        if(id == MivoHalSerialIdUsart0) {
            // Without flow control, the CTS and RTS pins go back to plain unused inputs.
            mivo_hal_gpio_init_ex(&gpio_usart0_cts, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
            mivo_hal_gpio_init_ex(&gpio_usart0_rts, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
        }
    } else if(mode == MivoHalSerialHwFlowControlRtsCts) {
        // RTS with AFCE lets the hardware drive RTS and hold transmission on CTS.
        mmio_write32(reg(id, UART_MCR), UART_MCR_RTS | UART_MCR_AFCE);
        if(id == MivoHalSerialIdUsart0) {
            mivo_hal_gpio_init_ex(
                &gpio_usart0_cts, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn2USART0_CTS);
            mivo_hal_gpio_init_ex(&gpio_usart0_rts, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh,
                GpioAltFn2USART0_RTS);
        }
    } else {
        mivo_crash();
    }
}

void mivo_hal_serial_set_callback(MivoHalSerialHandle* handle, MivoHalSerialTxCallback tx_callback,
    MivoHalSerialRxCallback rx_callback, void* context) {
    MivoHalSerial& port = mivo_hal_serial[checked_id(handle)];
    // Passing null for either callback turns that kind of report off; tx_complete, rx_complete and
    // port_irq all test before calling.
    port.tx_callback = tx_callback;
    port.rx_callback = rx_callback;
    port.callback_context = context;
}

size_t mivo_hal_serial_tx(
    MivoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout) {
    const MivoHalSerialId id = checked_id(handle);
    mivo_check(buffer);
    mivo_check(buffer_size > 0);
    const bool forever = timeout == kMivoHalSerialWaitForever;
    // With a wait-forever time-out the timer is never tested, so its value of 1 does not matter.
    const MivoHalCortexTimer timer = forever ? mivo_hal_cortex_timer_get(1) : timer_ms(timeout);

    for(size_t i = 0; i < buffer_size; i++) {
        // The time-out also bounds the wait for room: a held-off peer must
        // not keep a finite caller for ever.
        while(true) {
            // Returns the count of bytes already written; the time-out covers the whole buffer,
            // not each byte.
            if(!forever && mivo_hal_cortex_timer_is_expired(timer)) return i;
            if(mmio_read32(reg(id, UART_USR)) & UART_USR_TFNF) break;
        }
        // A byte is written only once USR shows the TX FIFO not full.
        mmio_write32(reg(id, UART_THR), buffer[i]);
    }
    return buffer_size;
}

bool mivo_hal_serial_tx_wait_complete(MivoHalSerialHandle* handle, uint32_t timeout) {
    const MivoHalSerialId id = checked_id(handle);
    // Takes only a finite time-out; timer_ms stops on values above kMaxTimeoutMs.
    const MivoHalCortexTimer timer = timer_ms(timeout);
    while(true) {
        if(mivo_hal_cortex_timer_is_expired(timer)) return false;
        // True means the TX FIFO has drained.
        if(mmio_read32(reg(id, UART_USR)) & UART_USR_TFE) return true;
    }
}

bool mivo_hal_serial_rx_available(MivoHalSerialHandle* handle) {
    return (mmio_read32(reg(checked_id(handle), UART_USR)) & UART_USR_RFNE) != 0;
}

uint8_t mivo_hal_serial_rx(MivoHalSerialHandle* handle) {
    // Reads RBR without a status check; call it after mivo_hal_serial_rx_available returns true.
    return static_cast<uint8_t>(mmio_read32(reg(checked_id(handle), UART_RBR)) & 0xFFu);
}

void mivo_hal_serial_dma_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size) {
    const MivoHalSerialId id = checked_id(handle);
    check_dma_block(buffer, buffer_size);
    // The channel comes from the port's row, and the completion callback is set before the channel
    // starts.
    const MivoHalDmaChannel channel =
        static_cast<MivoHalDmaChannel>(mivo_hal_serial_resources[id].dma_tx_channel);
    mivo_hal_dma_set_callback(channel, tx_complete, handle);
    // The memory source steps one byte at a time into the fixed THR address.
    const MivoHalDmaTransfer transfer = {
        .src_address = mivo_hal_dma_address(buffer, static_cast<uint32_t>(buffer_size)),
        .dst_address = static_cast<uint32_t>(reg(id, UART_THR)),
        .count = static_cast<uint32_t>(buffer_size),
        .type = MivoHalDmaTransferTypeSimple,
        .src_width = MivoHalDmaDataWidth8,
        .src_increment = MivoHalDmaAddressIncrement8,
        .dst_width = MivoHalDmaDataWidth8,
        .dst_increment = MivoHalDmaAddressIncrementNone,
    };
    mivo_hal_dma_init_channel(channel, &transfer);
}

void mivo_hal_serial_dma_rx_start(MivoHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size) {
    const MivoHalSerialId id = checked_id(handle);
    check_dma_block(buffer, buffer_size);
    const MivoHalDmaChannel channel =
        static_cast<MivoHalDmaChannel>(mivo_hal_serial_resources[id].dma_rx_channel);
    mivo_hal_dma_set_callback(channel, rx_complete, handle);
    // The reverse of the send: a fixed RBR source and a memory destination stepping one byte at a
    // time.
    const MivoHalDmaTransfer transfer = {
        .src_address = static_cast<uint32_t>(reg(id, UART_RBR)),
        .dst_address = mivo_hal_dma_address(buffer, static_cast<uint32_t>(buffer_size)),
        .count = static_cast<uint32_t>(buffer_size),
        .type = MivoHalDmaTransferTypeSimple,
        .src_width = MivoHalDmaDataWidth8,
        .src_increment = MivoHalDmaAddressIncrementNone,
        .dst_width = MivoHalDmaDataWidth8,
        .dst_increment = MivoHalDmaAddressIncrement8,
    };
    mivo_hal_dma_init_channel(channel, &transfer);
}

void mivo_hal_serial_dma_rx_stop(MivoHalSerialHandle* handle) {
    const MivoHalSerialId id = checked_id(handle);
    mivo_hal_dma_deinit_channel(static_cast<MivoHalDmaChannel>(mivo_hal_serial_resources[id].dma_rx_channel));
}

void mivo_hal_serial_clear(MivoHalSerialHandle* handle, MivoHalSerialDirection dir) {
    const MivoHalSerialId id = checked_id(handle);
    if(dir & MivoHalSerialDirectionTx) {
        // The reset bit goes out with the shadow, then the loop waits for TX empty, with no
        // time-out.
        fcr_pulse(id, UART_FCR_XFIFOR);
        while((mmio_read32(reg(id, UART_USR)) & UART_USR_TFE) == 0) {
        }
    }
    if(dir & MivoHalSerialDirectionRx) {
        fcr_pulse(id, UART_FCR_RFIFOR);
        // Spins while RX still shows data after the reset.
        while(mmio_read32(reg(id, UART_USR)) & UART_USR_RFNE) {
        }
    }
}

// Numbered vectors for the three ports: IRQ038 serves USART0, IRQ039 UART1 and IRQ012 the ULP
// UART.
extern "C" void IRQ038_Handler() {
    port_irq(MivoHalSerialIdUsart0);
}

extern "C" void IRQ039_Handler() {
    port_irq(MivoHalSerialIdUart1);
}

extern "C" void IRQ012_Handler() {
    port_irq(MivoHalSerialIdUlpuart);
}
