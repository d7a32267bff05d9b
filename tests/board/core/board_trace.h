// Register-trace helpers of the board tests.
#pragma once

#include <chip_bus.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace board_test {

// One bus access as the tests compare it, with the width in bytes. The defaulted == compares all
// four fields, so an expected list must match each access in direction, address, value and size,
// and in order.
struct Access {
    bool write;
    uint32_t addr;
    uint32_t value;
    uint8_t size;
    bool operator==(const Access&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
    return os << (a.write ? "W " : "R ") << std::hex << "0x" << a.addr << " = 0x" << a.value << std::dec << " ("
              << static_cast<int>(a.size) << ")";
}

// The size defaults to 4, a word access; byte accesses pass 1.
constexpr Access R(uint32_t addr, uint32_t value, uint8_t size = 4) {
    return {false, addr, value, size};
}
constexpr Access W(uint32_t addr, uint32_t value, uint8_t size = 4) {
    return {true, addr, value, size};
}

// Accesses to the given addresses (any size), in order, without times.
inline std::vector<Access> trace_of(std::initializer_list<uint32_t> addrs) {
    std::vector<Access> out;
    // The trace is walked once and each entry is checked against every listed address, so the
    // result keeps trace order, not list order. An address listed twice yields each of its
    // accesses twice.
    for(const ChipBusTraceEntry& e : chip_bus_trace()) {
        for(uint32_t a : addrs) {
            if(e.addr == a) out.push_back({e.write, e.addr, e.value, e.size});
        }
    }
    return out;
}

// Accesses within [base, base + length).
inline std::vector<Access> trace_in(uint32_t base, uint32_t length) {
    std::vector<Access> out;
    for(const ChipBusTraceEntry& e : chip_bus_trace()) {
        // The range is half-open. For example, base 0x4FFF0000 with length 16 keeps the four words
        // 0x4FFF0000 to 0x4FFF000C.
        if(e.addr >= base && e.addr < base + length) out.push_back({e.write, e.addr, e.value, e.size});
    }
    return out;
}

} // namespace board_test
