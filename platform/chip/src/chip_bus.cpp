// The peripheral bus: a sorted list of model windows, the core's registers
// forwarded to the CPU model, and the register trace.
#include "sim_fatal.h"
#include "chip_bus.h"
#include "k37_regs.h"

#include <sim_cpu.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Window {
    uint32_t base;
    uint32_t length;
    chip_read_fn read;
    chip_write_fn write;
    void* ctx;
};

struct Bus {
    std::vector<Window> windows; // sorted by base
    std::vector<ChipBusTraceEntry> trace;
    bool tracing = false;
    bool hook_added = false;
};

void bus_reset(void* ctx) {
    Bus* bus = static_cast<Bus*>(ctx);
    bus->tracing = false;
    bus->trace.clear();
}

Bus& bus() {
    static Bus instance;
    if(!instance.hook_added) {
        instance.hook_added = true;
        sim_reset_hook_add(&bus_reset, &instance);
    }
    return instance;
}

[[noreturn]] void fail(const char* what, uint32_t addr, uint8_t size) {
    std::fprintf(stderr, "chip bus: %s at 0x%08x (size %u): no model behind this address\n", what,
                 static_cast<unsigned>(addr), static_cast<unsigned>(size));
    std::fflush(stderr);
    sim_fatal();
}

bool is_core(uint32_t addr) {
    return addr >= CHIP_BUS_CORE_BASE && addr < CHIP_BUS_CORE_END;
}

const Window* find(uint32_t addr, uint8_t size) {
    const auto& w = bus().windows;
    auto it = std::upper_bound(w.begin(), w.end(), addr, [](uint32_t a, const Window& x) { return a < x.base; });
    if(it == w.begin()) return nullptr;
    --it;
    const uint64_t end = static_cast<uint64_t>(it->base) + it->length;
    if(static_cast<uint64_t>(addr) + size > end) return nullptr;
    return &*it;
}

void check_size(uint32_t addr, uint8_t size) {
    if(size != 1 && size != 2 && size != 4) fail("bad access size", addr, size);
}

uint32_t core_read(uint32_t addr, uint8_t size) {
    if(size == 1) return sim_cpu_reg_read8(addr);
    const uint32_t word = sim_cpu_reg_read(addr & ~3u);
    if(size == 4) return word;
    return (word >> (8 * (addr & 2u))) & 0xFFFFu;
}

void core_write(uint32_t addr, uint32_t value, uint8_t size) {
    if(size == 1) {
        sim_cpu_reg_write8(addr, static_cast<uint8_t>(value));
    } else if(size == 2) {
        // Halfword stores to the priority bytes land byte by byte.
        sim_cpu_reg_write8(addr, static_cast<uint8_t>(value));
        sim_cpu_reg_write8(addr + 1, static_cast<uint8_t>(value >> 8));
    } else {
        sim_cpu_reg_write(addr, value);
    }
}

uint32_t raw_read(uint32_t addr, uint8_t size) {
    const Window* w = find(addr, size);
    if(!w) fail("read", addr, size);
    if(!w->read) fail("read of a write-only window", addr, size);
    return w->read(w->ctx, addr - w->base, size);
}

void raw_write(uint32_t addr, uint32_t value, uint8_t size) {
    const Window* w = find(addr, size);
    if(!w) fail("write", addr, size);
    if(!w->write) fail("write of a read-only window", addr, size);
    w->write(w->ctx, addr - w->base, value, size);
}

uint32_t mask_for(uint8_t size) {
    return size == 4 ? 0xFFFFFFFFu : ((1u << (8u * size)) - 1u);
}

void record(bool write, uint32_t addr, uint32_t value, uint8_t size) {
    Bus& b = bus();
    if(b.tracing) b.trace.push_back({sim_time_ns(), write, addr, value, size});
}

} // namespace

extern "C" void chip_bus_map(uint32_t base, uint32_t length, chip_read_fn read, chip_write_fn write, void* ctx) {
    if(length == 0 || is_core(base) || static_cast<uint64_t>(base) + length > 0x100000000ull) {
        fail("bad window", base, 0);
    }
    auto& w = bus().windows;
    for(const Window& x : w) {
        if(base < static_cast<uint64_t>(x.base) + x.length && x.base < static_cast<uint64_t>(base) + length) {
            std::fprintf(stderr, "chip bus: window 0x%08x+0x%x overlaps 0x%08x+0x%x\n", static_cast<unsigned>(base),
                         static_cast<unsigned>(length), static_cast<unsigned>(x.base),
                         static_cast<unsigned>(x.length));
            sim_fatal();
        }
    }
    Window nw{base, length, read, write, ctx};
    w.insert(std::upper_bound(w.begin(), w.end(), base, [](uint32_t a, const Window& x) { return a < x.base; }),
             nw);
}

extern "C" uint32_t chip_bus_read(uint32_t addr, uint8_t size) {
    check_size(addr, size);
    uint32_t value;
    if(is_core(addr)) {
        value = core_read(addr, size); // the CPU model's own scheduling point
        sim_cpu_spend(CHIP_BUS_ACCESS_CYCLES);
    } else {
        // Pending interrupts are taken before the access, as on the core.
        sim_cpu_spend(CHIP_BUS_ACCESS_CYCLES);
        value = raw_read(addr, size) & mask_for(size);
    }
    record(false, addr, value, size);
    return value;
}

extern "C" void chip_bus_write(uint32_t addr, uint32_t value, uint8_t size) {
    check_size(addr, size);
    value &= mask_for(size);
    record(true, addr, value, size);
    if(is_core(addr)) {
        core_write(addr, value, size);
        sim_cpu_spend(CHIP_BUS_ACCESS_CYCLES);
    } else {
        sim_cpu_spend(CHIP_BUS_ACCESS_CYCLES);
        raw_write(addr, value, size);
    }
}

extern "C" uint32_t chip_bus_peek(uint32_t addr, uint8_t size) {
    check_size(addr, size);
    if(is_core(addr)) return size == 1 ? sim_cpu_reg_read8(addr) : sim_cpu_reg_read(addr & ~3u);
    return raw_read(addr, size) & mask_for(size);
}

extern "C" void chip_bus_poke(uint32_t addr, uint32_t value, uint8_t size) {
    check_size(addr, size);
    if(is_core(addr)) {
        core_write(addr, value & mask_for(size), size);
        return;
    }
    raw_write(addr, value & mask_for(size), size);
}

namespace {

struct GateListener {
    void (*fn)(void*);
    void* ctx;
};

struct Gates {
    std::vector<GateListener> listeners;
    uint32_t words[4] = {}; // as the clock model last reported them
};

Gates& gates() {
    static Gates g;
    return g;
}

constexpr uint32_t kGateWord[4] = {CLK_ENABLE_SET_REG1, CLK_ENABLE_SET_REG2, CLK_ENABLE_SET_REG3, ULP_MISC_SOFT_SET_REG};

} // namespace

// Models ask at every register access: the answer comes from a copy kept
// current by the clock model's reports.
extern "C" bool chip_gate_on(ChipGate gate) {
    if(gate.group < 1 || gate.group > 4) fail("bad gate group", gate.group, 4);
    return (gates().words[gate.group - 1u] & gate.bit) != 0;
}

extern "C" void chip_gate_listen(void (*fn)(void*), void* ctx) {
    gates().listeners.push_back({fn, ctx});
}

extern "C" void chip_gate_changed(void) {
    Gates& g = gates();
    for(int i = 0; i < 4; i++) g.words[i] = raw_read(kGateWord[i], 4);
    for(const GateListener& l : g.listeners) l.fn(l.ctx);
}

extern "C" void chip_bus_trace_enable(bool on) {
    bus().tracing = on;
}

extern "C" void chip_bus_trace_clear(void) {
    bus().trace.clear();
}

const std::vector<ChipBusTraceEntry>& chip_bus_trace() {
    return bus().trace;
}
