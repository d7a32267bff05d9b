// The event loop's tick: one optional callback at a fixed interval, run in
// the passes in which no timer fired. Owner thread only.

#include "mivo/core/check.h"
#include "mivo/core/event_loop_i.h"
#include "mivo/core/kernel.h"

void mivo_event_loop_tick_set(MivoEventLoop* instance, uint32_t interval,
    MivoEventLoopTickCallback callback, void* context) {
    mivo_event_loop_check_owner(instance);
    // An interval of 0 would keep the loop from ever sleeping.
    mivo_check(callback == nullptr || interval != 0);
    instance->tick.interval = interval;
    instance->tick.callback = callback;
    instance->tick.callback_context = context;
    instance->tick.prev_time = mivo_get_tick();
}

void mivo_event_loop_tick_start(MivoEventLoop* instance) {
    if(instance->tick.callback) instance->tick.prev_time = mivo_get_tick();
}

uint32_t mivo_event_loop_tick_get_wait(MivoEventLoop* instance) {
    const MivoEventLoopTick& tick = instance->tick;
    if(tick.callback == nullptr) return MivoWaitForever;
    const uint32_t elapsed = mivo_get_tick() - tick.prev_time;
    return elapsed < tick.interval ? tick.interval - elapsed : 0;
}

void mivo_event_loop_tick_process(MivoEventLoop* instance) {
    MivoEventLoopTick& tick = instance->tick;
    if(tick.callback == nullptr) return;
    if(mivo_get_tick() - tick.prev_time < tick.interval) return;
    // One interval per pass: a late tick catches up instead of skipping.
    tick.prev_time += tick.interval;
    tick.callback(tick.callback_context);
}
