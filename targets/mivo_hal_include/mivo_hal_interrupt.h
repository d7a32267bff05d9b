#pragma once
// Interrupt priorities, dispatch slots and exception names of the board.
//
// Levels (six priority bits, all pre-emption): SVCall 0, KamiSama 4, GPIO 5,
// Highest..Lowest 7..13 (Normal 10), PendSV and SysTick 15. The kernel's
// critical sections mask 5..63, so routines at KamiSama must not call it.

#include <cstdint>

enum MivoHalInterruptId : uint8_t {
    MivoHalInterruptIdTimer0 = 0,
    MivoHalInterruptIdTimer1 = 1,
    MivoHalInterruptIdTimer2 = 2,
    MivoHalInterruptIdTimer3 = 3,
    MivoHalInterruptIdQEI = 4,
    MivoHalInterruptIdMax = 5,
};

enum MivoHalInterruptPriority : int8_t {
    MivoHalInterruptPriorityLowest = -3,
    MivoHalInterruptPriorityLower = -2,
    MivoHalInterruptPriorityLow = -1,
    MivoHalInterruptPriorityNormal = 0,
    MivoHalInterruptPriorityHigh = 1,
    MivoHalInterruptPriorityHigher = 2,
    MivoHalInterruptPriorityHighest = 3,
    MivoHalInterruptPriorityKamiSama = 6,
};

// Fixed levels of the board's own lines and exceptions.
constexpr uint8_t MivoHalInterruptLevelSvcall = 0;
constexpr uint8_t MivoHalInterruptLevelGpio = 5;
constexpr uint8_t MivoHalInterruptLevelNormal = 10; // also the uDMA line
constexpr uint8_t MivoHalInterruptLevelPendsv = 15;
constexpr uint8_t MivoHalInterruptLevelSystick = 15;

using MivoHalInterruptISR = void (*)(void* context);

struct MivoHalInterruptISRPair {
    MivoHalInterruptISR isr;
    void* context;
};

struct MivoHalIterrupt {
    MivoHalInterruptISRPair isr[MivoHalInterruptIdMax];
    uint32_t counter_time_in_isr_total;
};

// Line of each dispatch slot.
extern const int8_t mivo_hal_interrupt_irqn[MivoHalInterruptIdMax];

void mivo_hal_interrupt_init();
void mivo_hal_interrupt_set_isr_ex(
    MivoHalInterruptId index, MivoHalInterruptPriority priority, MivoHalInterruptISR isr, void* context);
void mivo_hal_interrupt_set_isr(MivoHalInterruptId index, MivoHalInterruptISR isr, void* context);

// Constant name of an exception number (interrupt line + 16), or null.
const char* mivo_hal_interrupt_get_name(uint8_t exception_number);

// Core cycles spent in dispatched interrupt routines and the system tick since
// start; wraps at 2^32. Read by the thread list's CPU accounting.
uint32_t mivo_hal_interrupt_get_time_in_isr_total();

// Crash text of a memory-management fault from the fault status and address
// registers.
const char* mivo_hal_interrupt_memmanage_text(uint32_t cfsr, uint32_t mmfar);
