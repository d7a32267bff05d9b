// The vendor start-up's vector table on the simulated core: the board
// layer's exception and line handlers by their names, installed at every
// reset. SVCall and PendSV stay with the kernel's port. Lines of drivers
// that are not linked in keep the core's default (an unhandled exception
// halts the core).
#include "k37_chip_models.h"

#include <sim_cpu.h>
#include <sim_reset.h>

#define K37_HANDLERS(X)                                                                            \
    X(IRQ002_Handler) X(IRQ003_Handler) X(IRQ004_Handler) X(IRQ005_Handler) X(IRQ049_Handler)      \
    X(IRQ006_Handler) X(IRQ007_Handler) X(IRQ008_Handler) X(IRQ009_Handler) X(IRQ011_Handler)      \
    X(IRQ013_Handler) X(IRQ014_Handler) X(IRQ015_Handler) X(IRQ016_Handler) X(IRQ017_Handler)      \
    X(IRQ020_Handler) X(IRQ022_Handler) X(IRQ023_Handler) X(IRQ024_Handler) X(IRQ025_Handler)      \
    X(IRQ026_Handler) X(IRQ027_Handler) X(IRQ028_Handler) X(IRQ029_Handler) X(IRQ034_Handler)      \
    X(HIF1_IRQHandler) X(HIF2_IRQHandler) X(IRQ037_Handler) X(IRQ041_Handler) X(IRQ042_Handler)    \
    X(IRQ044_Handler) X(IRQ046_Handler) X(IRQ048_Handler) X(IRQ060_Handler) X(IRQ061_Handler)      \
    X(IRQ062_Handler) X(IRQ064_Handler) X(IRQ066_Handler) X(IRQ068_Handler) X(IRQ069_Handler)      \
    X(IRQ071_Handler) X(IRQ072_Handler) X(IRQ073_Handler)

// Handlers of the drivers with lines of their own: weak, since each driver
// brings its own.
#define K37_DRIVER_HANDLERS(X)                                                                     \
    X(IRQ010_Handler, 10) X(IRQ031_Handler, 31) X(IRQ033_Handler, 33) X(IRQ012_Handler, 12)        \
    X(IRQ038_Handler, 38) X(IRQ039_Handler, 39) X(IRQ018_Handler, 18) X(IRQ019_Handler, 19)        \
    X(IRQ021_Handler, 21) X(IRQ050_Handler, 50) X(IRQ051_Handler, 51) X(IRQ052_Handler, 52)        \
    X(IRQ053_Handler, 53) X(IRQ054_Handler, 54) X(IRQ055_Handler, 55) X(IRQ056_Handler, 56)        \
    X(IRQ057_Handler, 57) X(IRQ058_Handler, 58) X(IRQ059_Handler, 59)

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void SysTick_Handler(void);
#define K37_DECLARE(name) void name(void);
K37_HANDLERS(K37_DECLARE)
#undef K37_DECLARE
#define K37_DECLARE_WEAK(name, line) __attribute__((weak)) void name(void);
K37_DRIVER_HANDLERS(K37_DECLARE_WEAK)
#undef K37_DECLARE_WEAK
}

namespace k37_chip {

namespace {

struct LineHandler {
    uint32_t line;
    sim_vector_fn fn;
};

// Lines 35 and 36 carry the host-interface names.
constexpr uint32_t line_of(const char* name) {
    if(name[0] == 'H') return name[3] == '1' ? 35u : 36u;
    return static_cast<uint32_t>((name[3] - '0') * 100 + (name[4] - '0') * 10 + (name[5] - '0'));
}

void install(void*) {
    install_vectors();
}

struct Registration {
    Registration() { sim_reset_hook_add(&install, nullptr); }
} registration;

} // namespace

// Nothing refers to this unit; the link pulls it in by this name.
extern "C" const char k37_vector_table_linked = 1;

void install_vectors() {
    sim_cpu_set_vector(SIM_EXC_NMI, &NMI_Handler);
    sim_cpu_set_vector(SIM_EXC_HARDFAULT, &HardFault_Handler);
    sim_cpu_set_vector(SIM_EXC_MEMMANAGE, &MemManage_Handler);
    sim_cpu_set_vector(SIM_EXC_BUSFAULT, &BusFault_Handler);
    sim_cpu_set_vector(SIM_EXC_USAGE, &UsageFault_Handler);
    sim_cpu_set_vector(SIM_EXC_DEBUGMON, &DebugMon_Handler);
    sim_cpu_set_vector(SIM_EXC_SYSTICK, &SysTick_Handler);
#define K37_INSTALL(name) sim_cpu_set_vector(SIM_EXC_IRQ(line_of(#name)), &name);
    K37_HANDLERS(K37_INSTALL)
#undef K37_INSTALL
#define K37_INSTALL_WEAK(name, line)                                                               \
    if(&name != nullptr) sim_cpu_set_vector(SIM_EXC_IRQ(line), &name);
    K37_DRIVER_HANDLERS(K37_INSTALL_WEAK)
#undef K37_INSTALL_WEAK
}

} // namespace k37_chip
