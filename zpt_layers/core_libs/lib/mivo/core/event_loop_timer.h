#pragma once
// Timers of an event loop: one-shot or periodic, fired from the loop on its
// owner thread. Start, stop and free are requests that the loop applies at
// its next pass, so a timer never changes while the loop looks at it; a
// timer callback may issue them for any timer of its loop, its own included.
// Intervals are kernel ticks.
//
// Owner thread of the loop only: another caller, or a NULL loop, timer or
// callback, stops the system.

#include "mivo/core/event_loop.h"

#include <cstdint>

struct MivoEventLoopTimer;

enum MivoEventLoopTimerType : uint8_t {
    MivoEventLoopTimerTypeOnce = 0,
    MivoEventLoopTimerTypePeriodic = 1,
};

using MivoEventLoopTimerCallback = void (*)(void* context);

// Inactive, no request. Freed with the loop unless freed before.
MivoEventLoopTimer* mivo_event_loop_timer_alloc(MivoEventLoop* instance,
    MivoEventLoopTimerCallback callback, MivoEventLoopTimerType type, void* context);
// (Re)starts from the moment the loop applies it. A periodic timer needs an
// interval of at least 1; periods it misses are skipped, its phase kept.
void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval);
void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer);
// The loop frees the memory; nothing may touch the timer afterwards.
void mivo_event_loop_timer_free(MivoEventLoopTimer* timer);
// Changes only when the loop applies a request.
bool mivo_event_loop_timer_is_running(MivoEventLoopTimer* timer);
