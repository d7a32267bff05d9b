/*
 * Routes a few NVIC lines to registered callbacks and turns core faults into crash reports.
 * mivo_hal_interrupt_set_isr_ex fills or empties a slot of the shared mivo_hal_interrupt table and
 * enables or disables the matching line. The numbered vector handlers call dispatch, which runs
 * the slot's callback and adds its cycle count to a running total that SysTick also feeds.
 * mivo_hal_interrupt_init only sets the SVCall and PendSV levels.
 */
#include "mivo_hal_interrupt.h"

#include "k37_nvic.h"
#include "k37_regs.h"
#include "mivo/core/check.h"
#include "mivo/core/log.h"
#include "mivo_hal_mmio.h"
#include "mivo_hal_os.h"

#include <cmsis_sim.h>

// Maps a slot index to its NVIC line. The entries line up with the handlers IRQ002, IRQ003,
// IRQ004, IRQ005 and IRQ049 below, which dispatch the same ids.
const int8_t mivo_hal_interrupt_irqn[MivoHalInterruptIdMax] = {2, 3, 4, 5, 49};

namespace {

constexpr const char* kTag = "MivoHalInterrupt";
constexpr uint8_t kSvcallException = 11;
constexpr uint8_t kPendsvException = 14;
// A MemManage address below this is reported as a null pointer dereference.
constexpr uint32_t kFirstMiB = 0x00100000u;

MivoHalIterrupt mivo_hal_interrupt;

uint32_t cycle_counter() {
    return mmio_read32(DWT_CYCCNT);
}

// KamiSama lies outside the Lowest to Highest range and is accepted as an extra case.
bool priority_valid(MivoHalInterruptPriority priority) {
    return (priority >= MivoHalInterruptPriorityLowest && priority <= MivoHalInterruptPriorityHighest) ||
           priority == MivoHalInterruptPriorityKamiSama;
}

void dispatch(MivoHalInterruptId index) {
    const MivoHalInterruptISRPair& slot = mivo_hal_interrupt.isr[index];
    // A line that fires with no callback registered stops here.
    mivo_check(slot.isr != nullptr);
    const uint32_t t0 = cycle_counter();
    slot.isr(slot.context);
    // Unsigned subtraction keeps the count right across one counter wrap: t0 0xFFFFFFF0 and an end
    // read of 0x10 add 32 cycles. The total itself is a plain 32-bit sum and wraps too.
    mivo_hal_interrupt.counter_time_in_isr_total += cycle_counter() - t0;
}

} // namespace

void mivo_hal_interrupt_init() {
    k37_system_set_level(kSvcallException, MivoHalInterruptLevelSvcall);
    k37_system_set_level(kPendsvException, MivoHalInterruptLevelPendsv);
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Init OK");
}

void mivo_hal_interrupt_set_isr_ex(
    MivoHalInterruptId index, MivoHalInterruptPriority priority, MivoHalInterruptISR isr, void* context) {
    mivo_check(index < MivoHalInterruptIdMax);
    mivo_check(priority_valid(priority));
    const uint32_t line = static_cast<uint32_t>(mivo_hal_interrupt_irqn[index]);
    MivoHalInterruptISRPair& slot = mivo_hal_interrupt.isr[index];

    if(isr) {
        // Replacing needs a removal first.
        mivo_check(slot.isr == nullptr);
        slot.isr = isr;
        slot.context = context;
        // The barrier makes the slot writes visible before the line can fire and read them.
        __DMB();
        // A request left pending from before would otherwise run the new callback at once.
        k37_nvic_clear_pending(line);
        // The level is MivoHalInterruptLevelNormal minus the priority, so each step up in priority
        // lowers the level passed to the NVIC by one.
        k37_nvic_set_level(line, static_cast<uint8_t>(MivoHalInterruptLevelNormal - priority));
        k37_nvic_enable(line);
    } else {
        // The line is off before the slot empties, so it never fires empty.
        k37_nvic_disable(line);
        // The barriers finish the disable before the pending bit is cleared and the slot emptied.
        __DSB();
        __ISB();
        k37_nvic_clear_pending(line);
        slot.isr = nullptr;
        slot.context = nullptr;
        __DMB();
    }
}

void mivo_hal_interrupt_set_isr(MivoHalInterruptId index, MivoHalInterruptISR isr, void* context) {
    // A null isr removes the callback, as in the _ex form.
    mivo_hal_interrupt_set_isr_ex(index, MivoHalInterruptPriorityNormal, isr, context);
}

uint32_t mivo_hal_interrupt_get_time_in_isr_total() {
    return mivo_hal_interrupt.counter_time_in_isr_total;
}

const char* mivo_hal_interrupt_memmanage_text(uint32_t cfsr, uint32_t mmfar) {
    // MMARVALID means MMFAR holds the faulting address. For example, MMFAR 0x10 gives the null
    // pointer text, and any address at or above 1 MiB gives the MPU text.
    if(cfsr & SCB_CFSR_MMARVALID_Msk) {
        if(mmfar < kFirstMiB) return "NULL pointer dereference";
        return "MPU fault, possibly stack overflow";
    }
    // Without a valid address, a fault while stacking on exception entry is reported as a likely
    // stack overflow.
    if(cfsr & SCB_CFSR_MSTKERR_Msk) return "MemManage fault, possibly stack overflow";
    return "MemManage";
}

// ---- Handlers named in the vector table -------------------------------------

extern "C" {

void NMI_Handler() {
    mivo_crash("NMIHandler");
}

void HardFault_Handler() {
    mivo_crash("HardFault");
}

void MemManage_Handler() {
    const uint32_t cfsr = mmio_read32(SCB_CFSR);
    const uint32_t mmfar = mmio_read32(SCB_MMFAR);
    mivo_crash(mivo_hal_interrupt_memmanage_text(cfsr, mmfar));
}

void BusFault_Handler() {
    mivo_crash("BusFault");
}

void UsageFault_Handler() {
    mivo_crash("UsageFault");
}

void DebugMon_Handler() {
}

void SysTick_Handler() {
    // The OS tick is timed into the same total as the dispatched callbacks.
    const uint32_t t0 = cycle_counter();
    mivo_hal_os_tick();
    mivo_hal_interrupt.counter_time_in_isr_total += cycle_counter() - t0;
}

void IRQ002_Handler() {
    dispatch(MivoHalInterruptIdTimer0);
}

void IRQ003_Handler() {
    dispatch(MivoHalInterruptIdTimer1);
}

void IRQ004_Handler() {
    dispatch(MivoHalInterruptIdTimer2);
}

void IRQ005_Handler() {
    dispatch(MivoHalInterruptIdTimer3);
}

void IRQ049_Handler() {
    dispatch(MivoHalInterruptIdQEI);
}

// Lines that have nothing to do on this board.
#define MIVO_HAL_EMPTY_HANDLER(name) \
    void name() {                    \
    }
// Each expands to an empty extern C function, so these vectors return at once when they fire.
MIVO_HAL_EMPTY_HANDLER(IRQ006_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ007_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ008_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ009_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ011_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ013_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ014_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ015_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ016_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ017_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ020_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ022_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ023_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ024_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ025_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ026_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ027_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ028_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ029_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ034_Handler)
MIVO_HAL_EMPTY_HANDLER(HIF1_IRQHandler)
MIVO_HAL_EMPTY_HANDLER(HIF2_IRQHandler)
MIVO_HAL_EMPTY_HANDLER(IRQ037_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ041_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ042_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ044_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ046_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ048_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ060_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ061_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ062_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ064_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ066_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ068_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ069_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ071_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ072_Handler)
MIVO_HAL_EMPTY_HANDLER(IRQ073_Handler)
#undef MIVO_HAL_EMPTY_HANDLER

} // extern "C"
