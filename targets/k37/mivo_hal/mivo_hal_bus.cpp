/*
 * Turns individual peripheral clock gates on and off. Each MivoHalBus value is mapped, through a
 * table built at compile time from four bit lists, to a register group and a bit. Groups 1 to 3
 * have separate set and clear registers that take a one-bit mask. The ULP group has one register,
 * changed by read-modify-write. Every switch runs in a critical section and first checks that the
 * gate is in the opposite state, so enabling an open gate or disabling a closed one stops on the
 * check.
 */
#include "mivo_hal_bus.h"

#include "k37_regs.h"
#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo_hal_mmio.h"

#include <array>

namespace {

// The first three values index kGroupRegs, so their order must match that table.
enum BusGroup : uint8_t {
    BusGroup1,
    BusGroup2,
    BusGroup3,
    BusGroupUlp, // one read-modify-write register
};

struct BusGate {
    BusGroup group;
    uint8_t bit;
};

// The bits in MivoHalBus order: an entry's position in the four lists joined together is its
// enumeration value.
constexpr uint8_t kGroup1Bits[] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14, 16,
                                   17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr uint8_t kGroup2Bits[] = {0,  2,  3,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17,
                                   18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr uint8_t kGroup3Bits[] = {0,  1,  2,  4,  5,  6,  7,  8,  12, 13, 14, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
constexpr uint8_t kGroupUlpBits[] = {31, 30, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                     15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  1,  0};

// Each list's length must equal its range of the enumeration, or every later entry would land on
// the wrong bus.
static_assert(std::size(kGroup1Bits) == MivoHalBusGEN_SPI_MST1_HCLK);
static_assert(std::size(kGroup2Bits) == MivoHalBusBUS_CLK - MivoHalBusGEN_SPI_MST1_HCLK);
static_assert(std::size(kGroup3Bits) == MivoHalBusUlpTOUCH_SENSOR_PCLK - MivoHalBusBUS_CLK);
static_assert(std::size(kGroupUlpBits) == MivoHalBusMAX - MivoHalBusUlpTOUCH_SENSOR_PCLK);

// i runs from 0 to MivoHalBusMAX - 1; for example, the first entry of kGroup2Bits lands at index
// MivoHalBusGEN_SPI_MST1_HCLK.
constexpr std::array<BusGate, MivoHalBusMAX> make_gate_table() {
    std::array<BusGate, MivoHalBusMAX> table{};
    size_t i = 0;
    for(uint8_t bit : kGroup1Bits) table[i++] = {BusGroup1, bit};
    for(uint8_t bit : kGroup2Bits) table[i++] = {BusGroup2, bit};
    for(uint8_t bit : kGroup3Bits) table[i++] = {BusGroup3, bit};
    for(uint8_t bit : kGroupUlpBits) table[i++] = {BusGroupUlp, bit};
    return table;
}

constexpr std::array<BusGate, MivoHalBusMAX> kGates = make_gate_table();
// Spot checks, one per group, that the joined lists put known buses on their expected bits.
static_assert(kGates[MivoHalBusHWRNG_PCLK].group == BusGroup1 && kGates[MivoHalBusHWRNG_PCLK].bit == 22);
static_assert(kGates[MivoHalBusUDMA_HCLK].group == BusGroup2 && kGates[MivoHalBusUDMA_HCLK].bit == 6);
static_assert(kGates[MivoHalBusEGPIO_CLK].group == BusGroup3 && kGates[MivoHalBusEGPIO_CLK].bit == 16);
static_assert(kGates[MivoHalBusUlpEGPIO_CLK_EN].group == BusGroupUlp && kGates[MivoHalBusUlpEGPIO_CLK_EN].bit == 14);

struct GroupRegs {
    uintptr_t set;
    uintptr_t clear;
};

// Has no ULP entry, so bus_switch handles that group before indexing here.
constexpr GroupRegs kGroupRegs[] = {
    {CLK_ENABLE_SET_REG1, CLK_ENABLE_CLEAR_REG1},
    {CLK_ENABLE_SET_REG2, CLK_ENABLE_CLEAR_REG2},
    {CLK_ENABLE_SET_REG3, CLK_ENABLE_CLEAR_REG3},
};

void bus_switch(MivoHalBus bus, bool enable) {
    mivo_check(bus < MivoHalBusMAX);
    const BusGate gate = kGates[bus];
    const uint32_t mask = 1u << gate.bit;

    // Threads and interrupt handlers may switch gates concurrently.
    MivoCriticalSection critical;
    if(gate.group == BusGroupUlp) {
        const uint32_t value = mmio_read32(ULP_MISC_SOFT_SET_REG);
        mivo_check(((value & mask) != 0) != enable);
        // A read-modify-write, which the critical section keeps from interleaving with another
        // switch of the same register.
        mmio_write32(ULP_MISC_SOFT_SET_REG, enable ? (value | mask) : (value & ~mask));
        return;
    }
    const GroupRegs& regs = kGroupRegs[gate.group];
    // The gate's current state is read from the set register's bit.
    const bool on = (mmio_read32(regs.set) & mask) != 0;
    mivo_check(on != enable);
    // A single-bit write to the set or clear register changes only this gate, so no
    // read-modify-write is needed.
    mmio_write32(enable ? regs.set : regs.clear, mask);
}

} // namespace

// Does nothing: the gates need no preparation before the first switch.
void mivo_hal_bus_init_early() {
}

void mivo_hal_bus_enable(MivoHalBus bus) {
    bus_switch(bus, true);
}

void mivo_hal_bus_disable(MivoHalBus bus) {
    bus_switch(bus, false);
}
