#pragma once
// Binary or counting semaphore. Usable from threads and interrupts; an event
// loop can wait on either direction.

#include "mivo/core/event_loop_link.h"
#include "mivo/core/kernel.h"

#include <cstdint>

struct MivoSemaphore;

// max_count 1 makes a binary semaphore. Threads only.
MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void mivo_semaphore_free(MivoSemaphore* instance);

// Takes one unit, waiting up to timeout ticks (only 0 from an interrupt).
MivoStatus mivo_semaphore_acquire(MivoSemaphore* instance, uint32_t timeout);
// Gives one unit back; never waits.
MivoStatus mivo_semaphore_release(MivoSemaphore* instance);

// Units that can be taken.
uint32_t mivo_semaphore_get_count(MivoSemaphore* instance);
// Units that can be given back.
uint32_t mivo_semaphore_get_space(MivoSemaphore* instance);

MivoEventLoopLink* mivo_semaphore_event_loop_get_link(MivoEventLoopObject* object);
// In: a unit can be taken; Out: a unit can be given back.
bool mivo_semaphore_event_loop_get_level(
    MivoEventLoopObject* object, MivoEventLoopEvent event);

extern const MivoEventLoopContract mivo_semaphore_event_loop_contract;
