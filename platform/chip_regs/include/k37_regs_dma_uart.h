#pragma once
// Registers of the micro-DMA controller, the three UARTs and the clock
// controls the UART drivers switch. Offsets marked "host choice" are not
// fixed by the chip documentation we work from; they are chosen here once.

#include <cstddef>
#include <cstdint>

// ---- uDMA0 ----------------------------------------------------------------
constexpr uintptr_t UDMA0_BASE = 0x44030000u;
constexpr uintptr_t UDMA0_DMA_CFG = UDMA0_BASE + 0x004u;
constexpr uint32_t UDMA_DMA_CFG_MASTER_ENABLE = 1u << 0;
constexpr uintptr_t UDMA0_CTRL_BASE_PTR = UDMA0_BASE + 0x008u;
constexpr uintptr_t UDMA0_CHNL_ENABLE_SET = UDMA0_BASE + 0x028u;
constexpr uintptr_t UDMA0_CHNL_ENABLE_CLR = UDMA0_BASE + 0x02Cu;
constexpr uintptr_t UDMA0_CHNL_PRI_ALT_CLR = UDMA0_BASE + 0x034u;
constexpr uintptr_t UDMA0_UDMA_DONE_STATUS_REG = UDMA0_BASE + 0x800u;
constexpr uintptr_t UDMA0_UDMA_CONFIG_CTRL_REG = UDMA0_BASE + 0x828u;
constexpr uint32_t UDMA_CONFIG_CTRL_SINGLE_REQUEST_ENABLE = 1u << 0;
constexpr uint32_t UDMA0_WINDOW = 0x1000u;

// Two words of the chip's register map that take part in channel start and
// stop: bit 0 of the first is set before every start, the second holds one
// bit per running channel.
constexpr uintptr_t UDMA_START_WORD = 0x46008058u;
constexpr uint32_t UDMA_START_WORD_BIT = 1u << 0;
constexpr uintptr_t UDMA_CHANNEL_MASK_WORD = 0x4611000Cu;

constexpr uint32_t UDMA0_IRQn = 33;
constexpr uint32_t UDMA1_IRQn = 10;
constexpr uint32_t GPDMA_IRQn = 31;

// ---- UARTs (16550-compatible with extensions) -------------------------------
constexpr uintptr_t USART0_BASE = 0x44000000u;
constexpr uintptr_t UART1_BASE = 0x45020000u;
constexpr uintptr_t ULP_UART_BASE = 0x24041800u;
constexpr uint32_t UART_WINDOW = 0x100u;

constexpr uintptr_t UART_THR = 0x00u; // write; RBR on read, DLL with LCR.DLAB
constexpr uintptr_t UART_RBR = 0x00u;
constexpr uintptr_t UART_DLL = 0x00u;
constexpr uintptr_t UART_DLH = 0x04u; // IER without LCR.DLAB
constexpr uintptr_t UART_IER = 0x04u;
constexpr uintptr_t UART_FCR = 0x08u; // write-only; IIR on read
constexpr uintptr_t UART_IIR = 0x08u;
constexpr uintptr_t UART_LCR = 0x0Cu;
constexpr uintptr_t UART_MCR = 0x10u;
constexpr uintptr_t UART_LSR = 0x14u;
constexpr uintptr_t UART_USR = 0x7Cu;
constexpr uintptr_t UART_DLF = 0xC0u;

constexpr uint32_t UART_FCR_FIFOE = 1u << 0;
constexpr uint32_t UART_FCR_RFIFOR = 1u << 1;
constexpr uint32_t UART_FCR_XFIFOR = 1u << 2;
constexpr uint32_t UART_FCR_DMAM = 1u << 3;

constexpr uint32_t UART_IIR_IID_MASK = 0x0Fu;
constexpr uint32_t UART_IIR_IID_NONE = 0x1u;
constexpr uint32_t UART_IIR_IID_RX_LINE_STATUS = 0x6u;
constexpr uint32_t UART_IIR_IID_RX_DATA = 0x4u;
constexpr uint32_t UART_IIR_IID_CHAR_TIMEOUT = 0xCu;
constexpr uint32_t UART_IIR_FIFOSE = 0xC0u; // FIFOs enabled

constexpr uint32_t UART_LCR_DLAB = 1u << 7;
constexpr uint32_t UART_LCR_8N1 = 0x03u;

constexpr uint32_t UART_MCR_RTS = 1u << 1;
constexpr uint32_t UART_MCR_AFCE = 1u << 5;

constexpr uint32_t UART_LSR_DR = 1u << 0;
constexpr uint32_t UART_LSR_OE = 1u << 1;
constexpr uint32_t UART_LSR_PE = 1u << 2;
constexpr uint32_t UART_LSR_FE = 1u << 3;
constexpr uint32_t UART_LSR_BI = 1u << 4;
constexpr uint32_t UART_LSR_THRE = 1u << 5;
constexpr uint32_t UART_LSR_TEMT = 1u << 6;

constexpr uint32_t UART_USR_BUSY = 1u << 0;
constexpr uint32_t UART_USR_TFNF = 1u << 1;
constexpr uint32_t UART_USR_TFE = 1u << 2;
constexpr uint32_t UART_USR_RFNE = 1u << 3;

constexpr uint32_t UART_DLF_MASK = 0x3Fu;

constexpr uint32_t USART0_IRQn = 38;
constexpr uint32_t UART1_IRQn = 39;
constexpr uint32_t ULP_UART_IRQn = 12;

// ---- UART clock selection --------------------------------------------------
// M4CLK and ULPCLK words that only the UART bring-up touches; their offsets
// are a host choice.
constexpr uintptr_t M4CLK_CLK_CONFIG_REG2 = 0x46000110u; // host choice
constexpr uint32_t CLK_CONFIG_REG2_USART1_SCLK_SEL_POS = 0;      // 3 bits
constexpr uint32_t CLK_CONFIG_REG2_USART1_SCLK_DIV_FAC_POS = 4;  // 4 bits
constexpr uint32_t CLK_CONFIG_REG2_USART2_SCLK_SEL_POS = 8;      // 3 bits
constexpr uint32_t CLK_CONFIG_REG2_USART2_SCLK_DIV_FAC_POS = 12; // 4 bits
constexpr uint32_t USART_SOCPLLCLK = 1;

constexpr uintptr_t M4CLK_PLL_STAT_REG = 0x46000114u; // host choice
constexpr uint32_t PLL_STAT_REG_USART1_SCLK_SWITCHED = 1u << 10;
constexpr uint32_t PLL_STAT_REG_USART2_SCLK_SWITCHED = 1u << 11;

constexpr uintptr_t M4CLK_CLK_CONFIG_REG4 = 0x46000118u; // host choice
constexpr uint32_t CLK_CONFIG_REG4_ULPSS_CLK_DIV_FAC_MASK = 0x3Fu; // host choice

constexpr uintptr_t ULPCLK_ULP_UART_CLK_GEN_REG = 0x24041410u; // host choice
constexpr uint32_t ULP_UART_CLK_GEN_REG_ULP_UART_CLK_SEL_MASK = 0xFu; // host choice
constexpr uint32_t ULP_UART_SOC_CLK = 6;

// ---- Bus addresses of core memory for the DMA controller -------------------
// On the chip a pointer is its own bus address. In the host build the DMA
// model maps core memory into its bus; this asks it for the address.
extern "C" uint32_t chip_dma_bus_address(const volatile void* buffer, size_t size);
