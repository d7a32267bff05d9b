// The peripheral bus: model windows found through a table of words, the core's registers
// forwarded to the CPU model, and the register trace.
#include "sim_fatal.h"
#include "chip_bus.h"
#include "k37_regs.h"

#include <sim_cpu.h>
#include <sim_reset.h>
#include <sim_time.h>

#include <algorithm>
#include <memory>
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

// Which window each aligned word of a 64 KiB region lies in (index + 1,
// 0: none or not wholly in one), and whether firmware waits on it: a
// lookup costs the same however many windows and registers there are.
constexpr uint16_t kWaitFlag = 0x8000u;
struct Region {
    uint16_t word[0x4000] = {};
};

struct Bus {
    std::vector<Window> windows; // in the order they were mapped
    std::unique_ptr<Region> regions[0x10000];
    std::vector<ChipBusTraceEntry> trace;
    bool tracing = false;
    // The last read of a register firmware waits on, and where it was made.
    const void* poll_site = nullptr;
    uint32_t poll_addr = 0;
    uint32_t poll_value = 0;
    uint64_t poll_points = ~0ull;
};

void bus_reset(void* ctx) {
    Bus* bus = static_cast<Bus*>(ctx);
    bus->tracing = false;
    bus->trace.clear();
    bus->poll_points = ~0ull;
}

Bus& bus() {
    static Bus* instance = [] {
        Bus* b = new Bus;
        sim_reset_hook_add(&bus_reset, b);
        return b;
    }();
    return *instance;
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

uint16_t& word_entry(Bus& b, uint32_t addr) {
    std::unique_ptr<Region>& r = b.regions[addr >> 16];
    if(!r) r = std::make_unique<Region>();
    return r->word[(addr & 0xFFFFu) >> 2];
}

uint16_t entry_of(uint32_t addr) {
    const Region* r = bus().regions[addr >> 16].get();
    return r ? r->word[(addr & 0xFFFFu) >> 2] : 0;
}

bool holds(const Window& w, uint32_t addr, uint8_t size) {
    return addr >= w.base && static_cast<uint64_t>(addr) + size <= static_cast<uint64_t>(w.base) + w.length;
}

const Window* find(uint32_t addr, uint8_t size) {
    const auto& w = bus().windows;
    const uint16_t e = entry_of(addr) & static_cast<uint16_t>(~kWaitFlag);
    if(e != 0 && holds(w[e - 1u], addr, size)) return &w[e - 1u];
    // A word shared by windows, or none: the windows one by one.
    for(const Window& x : w) {
        if(holds(x, addr, size)) return &x;
    }
    return nullptr;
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
    if(w.size() >= kWaitFlag - 1u) fail("too many windows", base, 0);
    w.push_back(Window{base, length, read, write, ctx});
    const uint64_t end = static_cast<uint64_t>(base) + length;
    for(uint64_t a = (static_cast<uint64_t>(base) + 3u) & ~3ull; a + 4u <= end; a += 4u) {
        word_entry(bus(), static_cast<uint32_t>(a)) = static_cast<uint16_t>(w.size());
    }
}

extern "C" void chip_bus_mark_wait_register(uint32_t addr) {
    if(is_core(addr) || (addr & 3u) != 0 || entry_of(addr) == 0) fail("bad wait register", addr, 4);
    word_entry(bus(), addr) |= kWaitFlag;
}

namespace {

// A read of a register firmware waits on that repeats the one before it
// (same register, same value, from the same place in the firmware, nothing
// else done on the core between): the firmware is polling, and nothing it
// can see changes before the next event. Time goes on to that event in one
// step, and the register is read again there, as the first poll after it
// would. Two reads from different places are two questions, as the end of a
// wait for the transmitter and a look for received data: the second is
// answered at once, as on the chip.
uint32_t waited_read(const void* site, uint32_t addr, uint8_t size, uint32_t value) {
    Bus& b = bus();
    const uint64_t points = sim_cpu_points();
    if(b.poll_site == site && b.poll_addr == addr && b.poll_value == value && b.poll_points + 1u == points) {
        sim_cpu_wait_for_event();
        value = raw_read(addr, size) & mask_for(size);
    }
    b.poll_site = site;
    b.poll_addr = addr;
    b.poll_value = value;
    b.poll_points = sim_cpu_points();
    return value;
}

} // namespace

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
        if(entry_of(addr) & kWaitFlag) value = waited_read(__builtin_return_address(0), addr, size, value);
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
};

Gates& gates() {
    static Gates g;
    return g;
}

// The gate words as the clock model last reported them: asked at every
// register access, so kept where no guard stands before them.
uint32_t g_gate_words[4] = {};

constexpr uint32_t kGateWord[4] = {CLK_ENABLE_SET_REG1, CLK_ENABLE_SET_REG2, CLK_ENABLE_SET_REG3, ULP_MISC_SOFT_SET_REG};

} // namespace

// Models ask at every register access: the answer comes from a copy kept
// current by the clock model's reports.
extern "C" bool chip_gate_on(ChipGate gate) {
    if(gate.group - 1u > 3u) [[unlikely]] fail("bad gate group", gate.group, 4);
    return (g_gate_words[gate.group - 1u] & gate.bit) != 0;
}

extern "C" void chip_gate_listen(void (*fn)(void*), void* ctx) {
    gates().listeners.push_back({fn, ctx});
}

extern "C" void chip_gate_changed(void) {
    for(int i = 0; i < 4; i++) g_gate_words[i] = raw_read(kGateWord[i], 4);
    for(const GateListener& l : gates().listeners) l.fn(l.ctx);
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
