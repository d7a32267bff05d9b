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

// The link socket of device mode, behind USART0 (LINK.md).
// Our CTS drops while this much of our output is unread by the client.
inline constexpr size_t kLinkUnreadLimit = 4 * 1024;
// Without flow control bytes beyond this much unread are lost.
inline constexpr size_t kLinkDropLimit = 64 * 1024;
// Bytes read from the client ahead of our receiver.
inline constexpr size_t kLinkReadWindow = 4 * 1024;
struct LinkPeer {
    // Core side, called on the core.
    bool (*ready)();                         // can take a byte now
    void (*deliver)(uint8_t byte);           // a byte reached the peer
    void (*taken)(size_t count);             // input bytes went onto the wire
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
