#pragma once
// A group of 24 event bits (0..23). Set and clear work from interrupts too;
// there they are carried out later on the kernel's timer task.

#include "mivo/core/kernel.h"

#include <cstdint>

struct MivoEventFlag;

MivoEventFlag* mivo_event_flag_alloc();
void mivo_event_flag_free(MivoEventFlag* instance);

// Results are flag bits, or a MivoFlag error (bit 31 set).
uint32_t mivo_event_flag_set(MivoEventFlag* instance, uint32_t flags);
uint32_t mivo_event_flag_clear(MivoEventFlag* instance, uint32_t flags);
// options: MivoFlagWaitAny or MivoFlagWaitAll, optionally | MivoFlagNoClear.
uint32_t mivo_event_flag_wait(
    MivoEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout);
