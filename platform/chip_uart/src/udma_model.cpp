// The micro-DMA controller: basic cycles on 32 channels, driven by the
// peripherals' request lines, reading its channel control structures from
// core memory as the hardware does (and writing back the remaining count).
//
// A channel moves data only while the controller is on and clocked, the
// channel is enabled, bit 0 of the start word is set and the channel's bit
// is set in the request mask word: a start whose bit is lost in a shared
// word never runs. The interrupt line is asserted while a done bit is set.
#include "chip_uart.h"
#include "chip_uart_internal.h"

#include <chip_bus.h>
#include <k37_regs_dma_uart.h>
#include <sim_cpu.h>
#include <sim_reset.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace chip_uart_internal {
namespace {


// Core memory appears to the controller in windows of this bus range.
constexpr uint32_t kWindowBase = 0x80000000u;
constexpr uint32_t kWindowEnd = 0xC0000000u;
constexpr uint32_t kWindowAlign = 0x1000u;

struct Window {
    const volatile uint8_t* host;
    size_t size;
    uint32_t bus;
};

struct Request {
    DmaRequestFn active;
    void* ctx;
};

struct Udma {
    uint32_t dma_cfg = 0;
    uint32_t ctrl_base = 0;
    uint32_t enabled = 0;
    uint32_t done = 0;
    uint32_t config_ctrl = 0;
    uint32_t start_word = 0;
    uint32_t mask_word = 0;
    Request requests[32] = {};
    bool serving = false;
    bool again = false;
    std::vector<Window> windows;
    uint32_t next_bus = kWindowBase;

    void reset() {
        dma_cfg = ctrl_base = enabled = done = config_ctrl = start_word = mask_word = 0;
        serving = again = false;
        windows.clear();
        next_bus = kWindowBase;
    }
};

Udma& udma() {
    static Udma instance;
    return instance;
}

[[noreturn]] void fail(const char* what, uint32_t addr) {
    std::fprintf(stderr, "udma model: %s 0x%08x\n", what, addr);
    std::fflush(stderr);
    std::abort();
}

bool is_window(uint32_t addr) {
    return addr >= kWindowBase && addr < kWindowEnd;
}

uint32_t element_read(uint32_t addr, uint8_t size) {
    if(!is_window(addr)) return chip_bus_peek(addr, size);
    uint32_t value = 0;
    std::memcpy(&value, dma_host_address(addr, size), size);
    return value;
}

void element_write(uint32_t addr, uint32_t value, uint8_t size) {
    if(!is_window(addr)) {
        chip_bus_poke(addr, value, size);
        return;
    }
    std::memcpy(dma_host_address(addr, size), &value, size);
}

bool clocked() {
    return chip_gate_on(chip_gates::kUdmaHclk);
}

void update_irq(const Udma& u) {
    sim_cpu_set_irq_level(UDMA0_IRQn, u.done != 0);
}

uint32_t ready_channels(const Udma& u) {
    if((u.dma_cfg & 1u) == 0 || (u.start_word & 1u) == 0) return 0;
    return u.enabled & u.mask_word;
}

bool can_run(Udma& u, uint32_t ch) {
    const uint32_t bit = 1u << ch;
    if((u.dma_cfg & 1u) == 0 || (u.enabled & bit) == 0) return false;
    if((u.start_word & 1u) == 0 || (u.mask_word & bit) == 0) return false;
    const Request& r = u.requests[ch];
    return r.active && r.active(r.ctx);
}

// One element of a basic cycle; false when the channel has nothing to do.
bool step(Udma& u, uint32_t ch) {
    uint8_t* d = dma_host_address(u.ctrl_base + ch * 16u, 16);
    uint32_t src_end, dst_end, config;
    std::memcpy(&src_end, d + 0, 4);
    std::memcpy(&dst_end, d + 4, 4);
    std::memcpy(&config, d + 8, 4);
    const uint32_t type = config & 0x7u;
    if(type != 1u) { // only basic cycles; a stopped structure ends the channel
        u.enabled &= ~(1u << ch);
        return false;
    }
    const uint32_t n_minus_1 = (config >> 4) & 0x3FFu;
    const uint32_t src_width = (config >> 24) & 3u;
    const uint32_t src_inc = (config >> 26) & 3u;
    const uint32_t dst_inc = (config >> 30) & 3u;
    const uint32_t src = src_inc == 3u ? src_end : src_end - (n_minus_1 << src_inc);
    const uint32_t dst = dst_inc == 3u ? dst_end : dst_end - (n_minus_1 << dst_inc);
    const uint8_t size = static_cast<uint8_t>(1u << src_width);
    element_write(dst, element_read(src, size), size);
    if(n_minus_1 == 0) {
        config &= ~0x7u; // the cycle ends: structure back to stop
        std::memcpy(d + 8, &config, 4);
        u.enabled &= ~(1u << ch);
        u.done |= 1u << ch;
        update_irq(u);
    } else {
        config = (config & ~(0x3FFu << 4)) | ((n_minus_1 - 1u) << 4);
        std::memcpy(d + 8, &config, 4);
    }
    return true;
}

void serve() {
    Udma& u = udma();
    if(u.serving) { // a transfer touched a peripheral that requested again
        u.again = true;
        return;
    }
    if(!clocked()) return;
    u.serving = true;
    do {
        u.again = false;
        // Only the channels the controller would let run are asked.
        uint32_t candidates = ready_channels(u);
        while(candidates) {
            const uint32_t ch = static_cast<uint32_t>(__builtin_ctz(candidates));
            candidates &= candidates - 1u;
            while(can_run(u, ch) && step(u, ch)) {
            }
        }
    } while(u.again);
    u.serving = false;
}

uint32_t reg_read(void*, uint32_t offset, uint8_t) {
    Udma& u = udma();
    if(!clocked()) return 0;
    switch(offset) {
    case 0x004: return u.dma_cfg;
    case 0x008: return u.ctrl_base;
    case 0x028: return u.enabled;
    case 0x02C: return u.enabled;
    case 0x800: return u.done;
    case 0x828: return u.config_ctrl;
    default: return 0;
    }
}

void reg_write(void*, uint32_t offset, uint32_t value, uint8_t) {
    Udma& u = udma();
    if(!clocked()) return;
    switch(offset) {
    case 0x004: u.dma_cfg = value; break;
    case 0x008: u.ctrl_base = value; break;
    case 0x028: u.enabled |= value; break;
    case 0x02C: u.enabled &= ~value; break;
    case 0x800: u.done &= ~value; break;
    case 0x828: u.config_ctrl = value; break;
    default: break;
    }
    update_irq(u);
    if(offset == 0x028 || offset == 0x004) serve();
}

uint32_t word_read(void* ctx, uint32_t, uint8_t) {
    return *static_cast<uint32_t*>(ctx);
}

// The start and request mask words gate every channel.
void word_write(void* ctx, uint32_t, uint32_t value, uint8_t) {
    *static_cast<uint32_t*>(ctx) = value;
    serve();
}

struct Registration {
    Registration() {
        chip_bus_map(UDMA0_BASE, UDMA0_WINDOW, reg_read, reg_write, nullptr);
        chip_bus_map(UDMA_START_WORD, 4, word_read, word_write, &udma().start_word);
        chip_bus_map(UDMA_CHANNEL_MASK_WORD, 4, word_read, word_write, &udma().mask_word);
        sim_reset_hook_add([](void*) { udma().reset(); }, nullptr);
        chip_gate_listen([](void*) { serve(); }, nullptr);
    }
};
const Registration registration;

} // namespace

void udma_set_request(uint32_t channel, DmaRequestFn active, void* ctx) {
    udma().requests[channel] = {active, ctx};
}

void udma_kick() {
    serve();
}

uint8_t* dma_host_address(uint32_t bus_address, size_t size) {
    for(const Window& w : udma().windows) {
        if(bus_address >= w.bus && bus_address - w.bus + size <= w.size) {
            return const_cast<uint8_t*>(w.host) + (bus_address - w.bus);
        }
    }
    fail("transfer outside core memory at", bus_address);
}

} // namespace chip_uart_internal

extern "C" uint32_t chip_dma_bus_address(const volatile void* buffer, size_t size) {
    using namespace chip_uart_internal;
    Udma& u = udma();
    const auto* host = static_cast<const volatile uint8_t*>(buffer);
    for(const Window& w : u.windows) {
        if(host >= w.host && static_cast<size_t>(host - w.host) + size <= w.size) {
            return w.bus + static_cast<uint32_t>(host - w.host);
        }
    }
    const uint32_t span = static_cast<uint32_t>((size + kWindowAlign - 1) / kWindowAlign * kWindowAlign);
    if(size == 0 || kWindowEnd - u.next_bus <= span) fail("no bus window left for size", static_cast<uint32_t>(size));
    u.windows.push_back({host, size, u.next_bus});
    u.next_bus += span + kWindowAlign; // a gap keeps overruns from reaching a neighbour
    return u.windows.back().bus;
}
