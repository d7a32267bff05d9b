#pragma once
// Kernel access, critical sections and the result values shared by every
// blocking primitive.

#include <cstddef>
#include <cstdint>

// Result of every blocking primitive.
enum MivoStatus : int32_t {
    MivoStatusOk = 0,
    MivoStatusError = -1,
    MivoStatusErrorTimeout = -2,
    MivoStatusErrorResource = -3,
    MivoStatusErrorParameter = -4,
    MivoStatusErrorNoMemory = -5,
    MivoStatusErrorISR = -6,
    MivoStatusReserved = 0x7FFFFFFF,
};

enum MivoWait : uint32_t {
    MivoWaitForever = 0xFFFFFFFFu,
};

// Options and results of the flag waits; a result with bit 31 set is an error.
enum MivoFlag : uint32_t {
    MivoFlagWaitAny = 0x00000000u,
    MivoFlagWaitAll = 0x00000001u,
    MivoFlagNoClear = 0x00000002u,
    MivoFlagError = 0x80000000u,
    MivoFlagErrorUnknown = 0xFFFFFFFFu,
    MivoFlagErrorTimeout = 0xFFFFFFFEu,
    MivoFlagErrorResource = 0xFFFFFFFDu,
    MivoFlagErrorParameter = 0xFFFFFFFCu,
    MivoFlagErrorISR = 0xFFFFFFFAu,
};

// Saved state of one critical section, passed by value to its exit.
struct MivoCriticalInfo {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
};

bool mivo_kernel_is_irq_or_masked();
bool mivo_kernel_is_running();
int32_t mivo_kernel_lock();
int32_t mivo_kernel_restore_lock(int32_t lock);
uint32_t mivo_kernel_get_tick_frequency();
uint32_t mivo_get_tick();
uint32_t mivo_ms_to_ticks(uint32_t ms);
void mivo_delay_tick(uint32_t ticks);
void mivo_delay_ms(uint32_t ms);
void mivo_delay_us(uint32_t us);

MivoCriticalInfo __mivo_critical_enter();
void __mivo_critical_exit(MivoCriticalInfo info);

#define MIVO_CRITICAL_ENTER() MivoCriticalInfo __mivo_critical_info = __mivo_critical_enter()
#define MIVO_CRITICAL_EXIT() __mivo_critical_exit(__mivo_critical_info)

// RAII form for module-internal use.
struct MivoCriticalSection {
    MivoCriticalInfo info;
    MivoCriticalSection() : info(__mivo_critical_enter()) {}
    ~MivoCriticalSection() { __mivo_critical_exit(info); }
    MivoCriticalSection(const MivoCriticalSection&) = delete;
    MivoCriticalSection& operator=(const MivoCriticalSection&) = delete;
};
