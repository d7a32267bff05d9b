// Shared between the DMA, UART and link models.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chip_uart_internal {

// A peripheral's DMA request line: active() tells whether it wants service.
using DmaRequestFn = bool (*)(void* ctx);
void udma_set_request(uint32_t channel, DmaRequestFn active, void* ctx);
// A request line may have become active: serve every channel that can run.
void udma_kick();

// Host memory behind a DMA bus address; aborts outside every window.
uint8_t* dma_host_address(uint32_t bus_address, size_t size);

// The link socket of device mode, behind USART0.
struct LinkPeer {
    // Core side, called on the core.
    bool (*ready)();                         // can take a byte now
    void (*deliver)(uint8_t byte);           // a byte reached the peer
};
// Started lazily in device mode; returns null in tests.
const LinkPeer* link_socket_peer();
// Core side: bytes from the socket for USART0's receiver (run on the core).
void usart0_peer_input(const uint8_t* data, size_t size);
size_t usart0_peer_input_pending();
// Core side: the link socket's readiness changed.
void usart0_peer_ready_changed();

bool device_mode_on();

} // namespace chip_uart_internal
