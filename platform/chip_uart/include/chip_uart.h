// Models of the micro-DMA controller and the three UARTs, and the far end of
// each UART's wire for tests. The UARTs are 16550-style with 16-byte FIFOs; a
// byte takes ten bit times at the programmed divisor (from SystemCoreClock,
// the clock the driver selects). The far end keeps flow control when our
// port does: it sends only while our RTS is asserted (auto flow control drops
// it while our receive FIFO is full); otherwise it sends regardless and the
// FIFO overruns. Its own readiness is our CTS, which holds our
// transmitter while auto flow control is on. Interrupt sources modelled:
// line status, received data (at the FIFO's trigger level) and transmit FIFO
// empty. Ports do nothing while their clock gates are off. The low-power
// UART's output also goes to the console; in device mode USART0 is the link
// socket (LINK.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace chip_uart {

enum class Port : uint8_t { Usart0 = 0, Uart1 = 1, Ulpuart = 2 };

// Bytes the far end sends; they arrive at line rate.
void peer_send(Port port, const void* data, size_t size);
void peer_send(Port port, const std::string& data);
// One character with a line fault: `byte` with a framing or parity error,
// or a break (the line held low for a character: a 0 with framing error).
enum class LineFault : uint8_t { Framing, Parity, Break };
void peer_send_fault(Port port, LineFault fault, uint8_t byte = 0);
// Bytes the far end has not put on the wire yet.
size_t peer_pending(Port port);
// Everything the port transmitted since reset or the last clear.
std::string peer_received(Port port);
void peer_clear(Port port);
// The far end's readiness to take bytes (our CTS). Ready at reset.
void peer_set_ready(Port port, bool ready);

// Model state, for tests.
uint32_t divisor_64ths(Port port);
uint64_t byte_time_ns(Port port);
uint8_t fcr(Port port);           // last value written to FCR
size_t tx_fifo_level(Port port);
size_t rx_fifo_level(Port port);
uint8_t lsr_faults(Port port); // overrun, parity, framing, break bits pending

} // namespace chip_uart

// Bus addresses of core memory for the DMA controller (see the firmware's
// register header): windows in a bus range no peripheral uses. A range inside
// an earlier window shares its addresses; windows last until reset.
extern "C" uint32_t chip_dma_bus_address(const volatile void* buffer, size_t size);
