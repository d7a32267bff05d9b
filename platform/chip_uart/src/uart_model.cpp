// USART0, UART1 and the low-power UART: 16550-style registers with the
// vendor's status and fractional-divisor extensions, 16-byte FIFOs, auto
// RTS/CTS and DMA request lines; plus the clock-select words of their
// bring-up.
#include "chip_uart.h"
#include "chip_uart_internal.h"

#include <chip_bus.h>
#include <sim_console.h>
#include <sim_cpu.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <deque>
#include <string>

namespace chip_uart_internal {
namespace {

constexpr size_t kFifoDepth = 16;
constexpr uint32_t kWindow = 0x100u;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kFcrFifoe = 0x01;
constexpr uint8_t kFcrRfifor = 0x02;
constexpr uint8_t kFcrXfifor = 0x04;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrAfce = 0x20;
constexpr uint8_t kIerRda = 0x01;
constexpr uint8_t kIerRls = 0x04;

struct Uart {
    Uart(uint32_t base_, uint32_t irq_line_, int dma_rx_, int dma_tx_, bool console_)
        : base(base_), irq_line(irq_line_), dma_rx(dma_rx_), dma_tx(dma_tx_), console(console_) {}

    uint32_t base;
    uint32_t irq_line;
    int dma_rx;
    int dma_tx;
    bool console; // the log port: bytes also go to the console

    uint8_t ier = 0, lcr = 0, mcr = 0, dll = 0, dlh = 0, dlf = 0, fcr = 0;
    uint8_t lsr_errors = 0;
    std::deque<uint8_t> tx_fifo, rx_fifo;
    bool tx_busy = false, rx_busy = false;

    std::deque<uint8_t> peer_in;
    std::string peer_out;
    bool peer_ready = true;

    void reset() {
        ier = lcr = mcr = dll = dlh = dlf = fcr = lsr_errors = 0;
        tx_fifo.clear();
        rx_fifo.clear();
        tx_busy = rx_busy = false;
        peer_in.clear();
        peer_out.clear();
        peer_ready = true;
    }

    size_t depth() const { return (fcr & kFcrFifoe) ? kFifoDepth : 1; }
    uint32_t divisor() const {
        return (static_cast<uint32_t>(dlh) << 14) | (static_cast<uint32_t>(dll) << 6) | (dlf & 0x3Fu);
    }
    // Ten bit times (8N1) at baud = clock * 4 / divisor.
    uint64_t byte_ns() const {
        const uint64_t clock = SystemCoreClock ? SystemCoreClock : 1;
        return 10ull * divisor() * 1000000000ull / (4ull * clock);
    }
};

Uart& port(chip_uart::Port p);

bool is_link(const Uart& u) {
    return u.base == 0x44000000u && link_socket_peer() != nullptr;
}

bool far_end_ready(const Uart& u) {
    if(is_link(u)) return link_socket_peer()->ready();
    return u.peer_ready;
}

void start_tx(Uart& u);
void start_rx(Uart& u);

void tx_done(void* ctx) {
    Uart& u = *static_cast<Uart*>(ctx);
    u.tx_busy = false;
    const uint8_t byte = u.tx_fifo.front();
    u.tx_fifo.pop_front();
    if(is_link(u)) {
        link_socket_peer()->deliver(byte);
    } else {
        u.peer_out.push_back(static_cast<char>(byte));
    }
    if(u.console) sim_console_write(reinterpret_cast<const char*>(&byte), 1);
    start_tx(u);
    udma_kick(); // room in the transmit FIFO
}

// The byte at the FIFO's head goes on the wire; it leaves the FIFO when its
// stop bit is out.
void start_tx(Uart& u) {
    if(u.tx_busy || u.tx_fifo.empty() || u.divisor() == 0) return;
    if((u.mcr & kMcrAfce) && !far_end_ready(u)) return; // CTS holds us
    u.tx_busy = true;
    sim_event_after(u.byte_ns(), tx_done, &u);
}

void rx_done(void* ctx) {
    Uart& u = *static_cast<Uart*>(ctx);
    u.rx_busy = false;
    u.rx_fifo.push_back(u.peer_in.front());
    u.peer_in.pop_front();
    if(is_link(u)) link_socket_peer()->taken(1);
    if(u.ier & kIerRda) sim_cpu_raise_irq(u.irq_line);
    start_rx(u);
    udma_kick(); // data for the receive channel
}

// The far end sends only while our FIFO has room (it honours our RTS). The
// link socket's peer also waits for RTS itself, so nothing arrives before the
// port is set up for the link.
void start_rx(Uart& u) {
    if(u.rx_busy || u.peer_in.empty() || u.divisor() == 0) return;
    if(u.rx_fifo.size() >= u.depth()) return;
    if(is_link(u) && (u.mcr & kMcrRts) == 0) return;
    u.rx_busy = true;
    sim_event_after(u.byte_ns(), rx_done, &u);
}

uint8_t iir(const Uart& u) {
    const uint8_t fifos = (u.fcr & kFcrFifoe) ? 0xC0 : 0x00;
    if((u.ier & kIerRls) && u.lsr_errors) return fifos | 0x6;
    if((u.ier & kIerRda) && !u.rx_fifo.empty()) return fifos | 0x4;
    return fifos | 0x1;
}

uint32_t reg_read(void* ctx, uint32_t offset, uint8_t) {
    Uart& u = *static_cast<Uart*>(ctx);
    switch(offset) {
    case 0x00: {
        if(u.lcr & kLcrDlab) return u.dll;
        if(u.rx_fifo.empty()) return 0;
        const uint8_t byte = u.rx_fifo.front();
        u.rx_fifo.pop_front();
        start_rx(u);
        return byte;
    }
    case 0x04: return (u.lcr & kLcrDlab) ? u.dlh : u.ier;
    case 0x08: return iir(u);
    case 0x0C: return u.lcr;
    case 0x10: return u.mcr;
    case 0x14: {
        uint32_t lsr = u.lsr_errors;
        u.lsr_errors = 0;
        if(!u.rx_fifo.empty()) lsr |= 0x01;
        if(u.tx_fifo.empty()) lsr |= 0x20;
        if(u.tx_fifo.empty() && !u.tx_busy) lsr |= 0x40;
        return lsr;
    }
    case 0x7C: {
        uint32_t usr = 0;
        if(u.tx_busy || u.rx_busy) usr |= 0x01;
        if(u.tx_fifo.size() < u.depth()) usr |= 0x02;
        if(u.tx_fifo.empty()) usr |= 0x04;
        if(!u.rx_fifo.empty()) usr |= 0x08;
        return usr;
    }
    case 0xC0: return u.dlf;
    default: return 0;
    }
}

void reg_write(void* ctx, uint32_t offset, uint32_t value, uint8_t) {
    Uart& u = *static_cast<Uart*>(ctx);
    const uint8_t v = static_cast<uint8_t>(value);
    switch(offset) {
    case 0x00:
        if(u.lcr & kLcrDlab) {
            u.dll = v;
        } else if(u.tx_fifo.size() < u.depth()) {
            u.tx_fifo.push_back(v);
            start_tx(u);
        }
        break;
    case 0x04:
        if(u.lcr & kLcrDlab) {
            u.dlh = v;
        } else {
            u.ier = v;
            if((iir(u) & 0xFu) != 0x1) sim_cpu_raise_irq(u.irq_line);
        }
        break;
    case 0x08: {
        const bool toggled = ((u.fcr ^ v) & kFcrFifoe) != 0;
        u.fcr = v;
        // A line byte already on the wire finishes; only queued ones go.
        if((v & kFcrXfifor) || toggled) {
            while(u.tx_fifo.size() > (u.tx_busy ? 1u : 0u)) u.tx_fifo.pop_back();
        }
        if((v & kFcrRfifor) || toggled) {
            u.rx_fifo.clear();
            start_rx(u);
        }
        break;
    }
    case 0x0C: u.lcr = v; break;
    case 0x10:
        u.mcr = v;
        start_tx(u);
        start_rx(u);
        break;
    case 0xC0: u.dlf = v & 0x3F; break;
    default: break;
    }
    if(offset == 0x00 || offset == 0x08 || offset == 0x0C || offset == 0xC0) {
        start_tx(u);
        start_rx(u);
    }
    udma_kick();
}

bool tx_request(void* ctx) {
    const Uart& u = *static_cast<Uart*>(ctx);
    return u.tx_fifo.size() < u.depth();
}

bool rx_request(void* ctx) {
    return !static_cast<Uart*>(ctx)->rx_fifo.empty();
}

Uart g_ports[3] = {
    Uart(0x44000000u, 38, 24, 25, false),
    Uart(0x45020000u, 39, 26, 27, false),
    Uart(0x24041800u, 12, -1, -1, true),
};

Uart& port(chip_uart::Port p) {
    return g_ports[static_cast<uint8_t>(p)];
}

// Clock selection of the UART bring-up: the switched flags follow the
// selects at once.
struct ClockWords {
    uint32_t clk_config_reg2 = 0;
    uint32_t pll_stat_reg = 0; // computed on read
    uint32_t clk_config_reg4 = 0;
    uint32_t ulp_uart_clk_gen_reg = 0;
} g_clock;

uint32_t clock_read(void* ctx, uint32_t, uint8_t) {
    if(ctx == &g_clock.pll_stat_reg) {
        uint32_t stat = 0;
        if((g_clock.clk_config_reg2 & 0x7u) == 1u) stat |= 1u << 10;
        if(((g_clock.clk_config_reg2 >> 8) & 0x7u) == 1u) stat |= 1u << 11;
        return stat;
    }
    return *static_cast<uint32_t*>(ctx);
}

void clock_write(void* ctx, uint32_t, uint32_t value, uint8_t) {
    if(ctx == &g_clock.pll_stat_reg) return;
    *static_cast<uint32_t*>(ctx) = value;
}

struct Registration {
    Registration() {
        for(Uart& u : g_ports) {
            chip_bus_map(u.base, kWindow, reg_read, reg_write, &u);
            if(u.dma_rx >= 0) udma_set_request(static_cast<uint32_t>(u.dma_rx), rx_request, &u);
            if(u.dma_tx >= 0) udma_set_request(static_cast<uint32_t>(u.dma_tx), tx_request, &u);
        }
        chip_bus_map(0x46000110u, 4, clock_read, clock_write, &g_clock.clk_config_reg2);
        chip_bus_map(0x46000114u, 4, clock_read, clock_write, &g_clock.pll_stat_reg);
        chip_bus_map(0x46000118u, 4, clock_read, clock_write, &g_clock.clk_config_reg4);
        chip_bus_map(0x24041410u, 4, clock_read, clock_write, &g_clock.ulp_uart_clk_gen_reg);
        sim_reset_hook_add(
            [](void*) {
                for(Uart& u : g_ports) u.reset();
                g_clock = ClockWords{};
            },
            nullptr);
    }
};
const Registration registration;

} // namespace

void usart0_peer_input(const uint8_t* data, size_t size) {
    Uart& u = port(chip_uart::Port::Usart0);
    u.peer_in.insert(u.peer_in.end(), data, data + size);
    start_rx(u);
}

size_t usart0_peer_input_pending() {
    return port(chip_uart::Port::Usart0).peer_in.size();
}

void usart0_peer_ready_changed() {
    start_tx(port(chip_uart::Port::Usart0));
}

} // namespace chip_uart_internal

namespace chip_uart {

using chip_uart_internal::port;

void peer_send(Port p, const void* data, size_t size) {
    auto& u = port(p);
    const auto* bytes = static_cast<const uint8_t*>(data);
    u.peer_in.insert(u.peer_in.end(), bytes, bytes + size);
    chip_uart_internal::start_rx(u);
}

void peer_send(Port p, const std::string& data) {
    peer_send(p, data.data(), data.size());
}

size_t peer_pending(Port p) {
    return port(p).peer_in.size();
}

std::string peer_received(Port p) {
    return port(p).peer_out;
}

void peer_clear(Port p) {
    port(p).peer_out.clear();
}

void peer_set_ready(Port p, bool ready) {
    port(p).peer_ready = ready;
    chip_uart_internal::start_tx(port(p));
}

uint32_t divisor_64ths(Port p) {
    return port(p).divisor();
}

uint64_t byte_time_ns(Port p) {
    return port(p).byte_ns();
}

uint8_t fcr(Port p) {
    return port(p).fcr;
}

size_t tx_fifo_level(Port p) {
    return port(p).tx_fifo.size();
}

size_t rx_fifo_level(Port p) {
    return port(p).rx_fifo.size();
}

} // namespace chip_uart
