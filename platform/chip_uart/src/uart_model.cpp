// USART0, UART1 and the low-power UART: 16550-style registers with the
// vendor's status and fractional-divisor extensions, 16-byte FIFOs, auto
// RTS/CTS and DMA request lines; plus the clock-select words of their
// bring-up.
//
// Each port stands behind its clock gates: without its bus clock the
// registers read 0 and writes are lost; without its serial clock nothing
// moves on the wire (a byte on the wire when the clock stops is lost). A
// byte that arrives while the receive FIFO is full is lost and sets the
// overrun flag. The interrupt line is a level: asserted while an enabled
// source (line status, received data, transmit FIFO empty) is pending.
#include "chip_uart.h"
#include "chip_uart_internal.h"

#include <chip_bus.h>
#include <k37_regs_dma_uart.h>
#include <sim_console.h>
#include <sim_cpu.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <deque>
#include <string>

namespace chip_uart_internal {
namespace {

constexpr size_t kFifoDepth = 16;

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kFcrFifoe = 0x01;
constexpr uint8_t kFcrRfifor = 0x02;
constexpr uint8_t kFcrXfifor = 0x04;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrAfce = 0x20;
constexpr uint8_t kIerRda = 0x01;
constexpr uint8_t kIerThre = 0x02;
constexpr uint8_t kIerRls = 0x04;
constexpr uint8_t kLsrOe = 0x02;
constexpr uint8_t kLsrPe = 0x04;
constexpr uint8_t kLsrFe = 0x08;
constexpr uint8_t kLsrBi = 0x10;
constexpr uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;
constexpr uint8_t kTriggerLevels[4] = {1, 4, 8, 14};

// A character from the far end with the line faults it carries (LSR bits).
struct Char {
    uint8_t byte;
    uint8_t faults;
};

struct Uart {
    Uart(uint32_t base_, uint32_t irq_line_, int dma_rx_, int dma_tx_, bool console_, ChipGate pclk_,
         ChipGate sclk_, ChipGate domain_)
        : base(base_), irq_line(irq_line_), dma_rx(dma_rx_), dma_tx(dma_tx_), console(console_), pclk(pclk_),
          sclk(sclk_), domain(domain_) {}

    uint32_t base;
    uint32_t irq_line;
    int dma_rx;
    int dma_tx;
    bool console; // the log port: bytes also go to the console
    ChipGate pclk;   // register access
    ChipGate sclk;   // baud clock
    ChipGate domain; // clock of the port's whole domain (the ULP UART's)

    uint8_t ier = 0, lcr = 0, mcr = 0, dll = 0, dlh = 0, dlf = 0, fcr = 0;
    uint8_t lsr_errors = 0;
    std::deque<uint8_t> tx_fifo, rx_fifo;
    bool tx_busy = false, rx_busy = false;
    sim_event_id tx_event = 0, rx_event = 0;

    std::deque<Char> peer_in;
    std::string peer_out;
    bool peer_ready = true;

    void reset() {
        ier = lcr = mcr = dll = dlh = dlf = fcr = lsr_errors = 0;
        tx_fifo.clear();
        rx_fifo.clear();
        tx_busy = rx_busy = false;
        tx_event = rx_event = 0;
        peer_in.clear();
        peer_out.clear();
        peer_ready = true;
    }

    bool bus_clocked() const { return chip_gate_on(pclk) && chip_gate_on(domain); }
    bool wire_clocked() const { return chip_gate_on(sclk) && chip_gate_on(domain); }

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
    return u.base == USART0_BASE && link_socket_peer() != nullptr;
}

bool far_end_ready(const Uart& u) {
    if(is_link(u)) return link_socket_peer()->ready();
    return u.peer_ready;
}

void start_tx(Uart& u);
void start_rx(Uart& u);

size_t trigger_level(const Uart& u) {
    return (u.fcr & kFcrFifoe) ? kTriggerLevels[u.fcr >> 6] : 1u;
}

uint8_t iir(const Uart& u) {
    const uint8_t fifos = (u.fcr & kFcrFifoe) ? 0xC0 : 0x00;
    if((u.ier & kIerRls) && (u.lsr_errors & kLsrErrors)) return fifos | 0x6;
    if((u.ier & kIerRda) && u.rx_fifo.size() >= trigger_level(u)) return fifos | 0x4;
    if((u.ier & kIerThre) && u.tx_fifo.empty()) return fifos | 0x2;
    return fifos | 0x1;
}

void update_irq(const Uart& u) {
    sim_cpu_set_irq_level(u.irq_line, u.bus_clocked() && (iir(u) & 0xFu) != 0x1);
}

void tx_done(void* ctx) {
    Uart& u = *static_cast<Uart*>(ctx);
    u.tx_busy = false;
    u.tx_event = 0;
    const uint8_t byte = u.tx_fifo.front();
    u.tx_fifo.pop_front();
    if(is_link(u)) {
        link_socket_peer()->deliver(byte);
    } else {
        u.peer_out.push_back(static_cast<char>(byte));
    }
    if(u.console) sim_console_write(reinterpret_cast<const char*>(&byte), 1);
    start_tx(u);
    update_irq(u);
    udma_kick(); // room in the transmit FIFO
}

// The byte at the FIFO's head goes on the wire; it leaves the FIFO when its
// stop bit is out.
void start_tx(Uart& u) {
    if(u.tx_busy || u.tx_fifo.empty() || u.divisor() == 0 || !u.wire_clocked()) return;
    if((u.mcr & kMcrAfce) && !far_end_ready(u)) return; // CTS holds us
    u.tx_busy = true;
    u.tx_event = sim_event_after(u.byte_ns(), tx_done, &u);
}

// Our RTS as the far end sees it: with auto flow control it drops while the
// receive FIFO is full.
bool rts_asserted(const Uart& u) {
    if((u.mcr & kMcrRts) == 0) return false;
    return (u.mcr & kMcrAfce) == 0 || u.rx_fifo.size() < u.depth();
}

void rx_done(void* ctx) {
    Uart& u = *static_cast<Uart*>(ctx);
    u.rx_busy = false;
    u.rx_event = 0;
    const Char c = u.peer_in.front();
    u.peer_in.pop_front();
    if(is_link(u)) link_socket_peer()->taken(1);
    if(u.rx_fifo.size() >= u.depth()) {
        u.lsr_errors |= kLsrOe; // nowhere to put it: the character is lost
    } else {
        u.rx_fifo.push_back(c.byte);
        u.lsr_errors |= c.faults;
    }
    start_rx(u);
    update_irq(u);
    udma_kick(); // data for the receive channel
}

// The far end keeps flow control when our port does (both ends of a wire are
// set up alike): it then sends only while our RTS is asserted. Without, it
// sends regardless, and bytes the FIFO cannot take overrun it. The link
// socket's peer also waits for RTS itself, so nothing arrives before the
// port is set up for the link.
void start_rx(Uart& u) {
    if(u.rx_busy || u.peer_in.empty() || u.divisor() == 0 || !u.wire_clocked()) return;
    if(is_link(u) && (u.mcr & kMcrRts) == 0) return;
    if((u.mcr & kMcrAfce) && !rts_asserted(u)) return;
    u.rx_busy = true;
    u.rx_event = sim_event_after(u.byte_ns(), rx_done, &u);
}

// The serial clock stopped: what is on the wire is lost, the rest waits.
void clock_stopped(Uart& u) {
    if(u.tx_busy) sim_event_cancel(u.tx_event);
    if(u.rx_busy) {
        sim_event_cancel(u.rx_event);
        u.peer_in.pop_front();
        if(is_link(u)) link_socket_peer()->taken(1);
    }
    u.tx_busy = u.rx_busy = false;
    u.tx_event = u.rx_event = 0;
}

uint32_t reg_read(void* ctx, uint32_t offset, uint8_t) {
    Uart& u = *static_cast<Uart*>(ctx);
    if(!u.bus_clocked()) return 0;
    uint32_t value = 0;
    switch(offset) {
    case 0x00: {
        if(u.lcr & kLcrDlab) return u.dll;
        if(u.rx_fifo.empty()) return 0;
        value = u.rx_fifo.front();
        u.rx_fifo.pop_front();
        start_rx(u);
        break;
    }
    case 0x04: return (u.lcr & kLcrDlab) ? u.dlh : u.ier;
    case 0x08: return iir(u);
    case 0x0C: return u.lcr;
    case 0x10: return u.mcr;
    case 0x14: {
        value = u.lsr_errors;
        u.lsr_errors = 0;
        if(!u.rx_fifo.empty()) value |= 0x01;
        if(u.tx_fifo.empty()) value |= 0x20;
        if(u.tx_fifo.empty() && !u.tx_busy) value |= 0x40;
        break;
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
    update_irq(u);
    return value;
}

void reg_write(void* ctx, uint32_t offset, uint32_t value, uint8_t) {
    Uart& u = *static_cast<Uart*>(ctx);
    if(!u.bus_clocked()) return; // a port that is down takes nothing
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
    update_irq(u);
    udma_kick();
}

// A port without its bus clock raises no DMA request.
bool tx_request(void* ctx) {
    const Uart& u = *static_cast<Uart*>(ctx);
    return u.bus_clocked() && u.tx_fifo.size() < u.depth();
}

bool rx_request(void* ctx) {
    const Uart& u = *static_cast<Uart*>(ctx);
    return u.bus_clocked() && !u.rx_fifo.empty();
}

using namespace chip_gates;
// USART0 and UART1 have no domain gate of their own: their bus clock stands in.
Uart g_ports[3] = {
    Uart(USART0_BASE, USART0_IRQn, 24, 25, false, kUsart0Pclk, kUsart0Sclk, kUsart0Pclk),
    Uart(UART1_BASE, UART1_IRQn, 26, 27, false, kUart1Pclk, kUart1Sclk, kUart1Pclk),
    Uart(ULP_UART_BASE, ULP_UART_IRQn, -1, -1, true, kUlpUartPclk, kUlpUartSclk, kUlpss),
};

void gates_changed(void*) {
    for(Uart& u : g_ports) {
        if(u.wire_clocked()) {
            start_tx(u);
            start_rx(u);
        } else {
            clock_stopped(u);
        }
        update_irq(u);
    }
}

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
            chip_bus_map(u.base, UART_WINDOW, reg_read, reg_write, &u);
            chip_bus_mark_wait_register(u.base + 0x7Cu); // USR: transmit room, receive data
            if(u.dma_rx >= 0) udma_set_request(static_cast<uint32_t>(u.dma_rx), rx_request, &u);
            if(u.dma_tx >= 0) udma_set_request(static_cast<uint32_t>(u.dma_tx), tx_request, &u);
        }
        chip_bus_map(M4CLK_CLK_CONFIG_REG2, 4, clock_read, clock_write, &g_clock.clk_config_reg2);
        chip_bus_map(M4CLK_PLL_STAT_REG, 4, clock_read, clock_write, &g_clock.pll_stat_reg);
        chip_bus_map(M4CLK_CLK_CONFIG_REG4, 4, clock_read, clock_write, &g_clock.clk_config_reg4);
        chip_bus_map(ULPCLK_ULP_UART_CLK_GEN_REG, 4, clock_read, clock_write, &g_clock.ulp_uart_clk_gen_reg);
        chip_gate_listen(gates_changed, nullptr);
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

void peer_push(Uart& u, const uint8_t* data, size_t size, uint8_t faults) {
    for(size_t i = 0; i < size; i++) u.peer_in.push_back({data[i], faults});
    start_rx(u);
}

void usart0_peer_input(const uint8_t* data, size_t size) {
    peer_push(port(chip_uart::Port::Usart0), data, size, 0);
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
    chip_uart_internal::peer_push(port(p), static_cast<const uint8_t*>(data), size, 0);
}

void peer_send_fault(Port p, LineFault fault, uint8_t byte) {
    using namespace chip_uart_internal;
    uint8_t faults = 0;
    switch(fault) {
    case LineFault::Framing: faults = kLsrFe; break;
    case LineFault::Parity: faults = kLsrPe; break;
    case LineFault::Break:
        faults = kLsrBi | kLsrFe; // the line held low: a 0 character without a stop bit
        byte = 0;
        break;
    }
    peer_push(port(p), &byte, 1, faults);
}

uint8_t lsr_faults(Port p) {
    return port(p).lsr_errors;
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
