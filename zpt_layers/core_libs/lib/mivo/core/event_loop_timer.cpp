// Event loop timers. Everything here runs on the loop's owner thread, so
// nothing is locked; requests only queue and notify the loop.

#include "mivo/core/event_loop_timer.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop_i.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"

// Timer bookkeeping for an event loop, run entirely on its owner thread. Start, stop and free
// calls only record the latest request in the loop's timer queue and raise the Timer flag. The
// loop then calls mivo_event_loop_timer_apply_requests, which moves timers into or out of the
// timer list (kept in ascending remaining time) or frees them. get_wait reads the list's front for
// the loop's sleep, and process fires at most one due timer per call. Every allocated timer also
// sits on the loop's owned list until freed, so leftovers can be reclaimed when the loop is freed.
static_assert(sizeof(MivoEventLoopTimerType) == 1 && sizeof(MivoEventLoopTimerRequest) == 1);

namespace {

// Unsigned differences keep the tick counter's wrap-around harmless.
uint32_t remaining_of(const MivoEventLoopTimer* timer, uint32_t now) {
    // Example: start_time 100, interval 50, now 130 gives elapsed 30 and remaining 20; at now 170
    // it gives 0. Across a wrap, start 0xFFFFFFF0 and now 0x10 still give elapsed 32.
    const uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

void check_timer(const MivoEventLoopTimer* timer) {
    mivo_check(timer);
    mivo_event_loop_check_owner(timer->owner);
}

// Behind every timer with a remaining time not greater than its own, so
// equal timers keep the order in which they were inserted.
void insert_by_remaining(MivoEventLoop* instance, MivoEventLoopTimer* timer, uint32_t now) {
    const uint32_t remaining = remaining_of(timer, now);
    MivoEventLoopTimerList& list = instance->timer_list;
    MivoEventLoopTimer* position = list.back();
    while(position != nullptr && remaining_of(position, now) > remaining) position = list.prev(position);
    if(position == nullptr) {
        list.push_front(timer);
    } else {
        list.insert_after(position, timer);
    }
}

void request(MivoEventLoopTimer* timer, MivoEventLoopTimerRequest request) {
    MivoEventLoop* instance = timer->owner;
    // Only the latest request counts.
    if(timer->request != MivoEventLoopTimerRequestNone) instance->timer_queue.remove(timer);
    timer->request = request;
    instance->timer_queue.push_back(timer);
    mivo_event_loop_notify(instance, MivoEventLoopFlagTimer);
}

void check_requestable(const MivoEventLoopTimer* timer) {
    check_timer(timer);
    // A timer with a pending Free takes no further request, since the loop releases its memory
    // when applying it.
    mivo_check(timer->request != MivoEventLoopTimerRequestFree);
}

} // namespace

MivoEventLoopTimer* mivo_event_loop_timer_alloc(MivoEventLoop* instance,
    MivoEventLoopTimerCallback callback, MivoEventLoopTimerType type, void* context) {
    mivo_event_loop_check_owner(instance);
    mivo_check(callback);
    mivo_check(type == MivoEventLoopTimerTypeOnce || type == MivoEventLoopTimerTypePeriodic);

    // Zero-filled: inactive, no request, in no list.
    auto* timer = static_cast<MivoEventLoopTimer*>(mivo_malloc(sizeof(MivoEventLoopTimer)));
    timer->owner = instance;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == MivoEventLoopTimerTypePeriodic;
    instance->timers.push_back(timer);
    return timer;
}

void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval) {
    check_requestable(timer);
    // Skipping missed periods divides by the interval.
    mivo_check(!timer->periodic || interval != 0);
    timer->next_interval = interval;
    request(timer, MivoEventLoopTimerRequestStart);
}

void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer) {
    check_requestable(timer);
    request(timer, MivoEventLoopTimerRequestStop);
}

void mivo_event_loop_timer_free(MivoEventLoopTimer* timer) {
    check_requestable(timer);
    request(timer, MivoEventLoopTimerRequestFree);
}

bool mivo_event_loop_timer_is_running(MivoEventLoopTimer* timer) {
    check_timer(timer);
    return timer->active;
}

void mivo_event_loop_timer_apply_requests(MivoEventLoop* instance) {
    while(MivoEventLoopTimer* timer = instance->timer_queue.pop_front()) {
        // Taking an active timer out first lets Start reinsert it at a fresh position. It also
        // lets Stop and Free leave nothing in the list.
        if(timer->active) instance->timer_list.remove(timer);
        switch(timer->request) {
        case MivoEventLoopTimerRequestStart: {
            const uint32_t now = mivo_get_tick();
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = now;
            timer->request = MivoEventLoopTimerRequestNone;
            insert_by_remaining(instance, timer, now);
            break;
        }
        case MivoEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = MivoEventLoopTimerRequestNone;
            break;
        case MivoEventLoopTimerRequestFree:
            instance->timers.remove(timer);
            mivo_free(timer);
            break;
        default:
            mivo_crash();
        }
    }
}

uint32_t mivo_event_loop_timer_get_wait(MivoEventLoop* instance) {
    const MivoEventLoopTimer* first = instance->timer_list.front();
    if(first == nullptr) return MivoWaitForever;
    return remaining_of(first, mivo_get_tick());
}

bool mivo_event_loop_timer_process(MivoEventLoop* instance) {
    // A timer stopped or freed by a callback earlier in this pass must not
    // fire any more.
    if(!instance->timer_queue.empty()) mivo_event_loop_timer_apply_requests(instance);

    MivoEventLoopTimer* timer = instance->timer_list.front();
    if(timer == nullptr) return false;
    const uint32_t now = mivo_get_tick();
    const uint32_t elapsed = now - timer->start_time;
    // A one-shot timer started with interval 0 is due at the first pass.
    if(elapsed < timer->interval) return false;

    instance->timer_list.remove(timer);
    if(timer->periodic) {
        // Whole missed periods are skipped; the phase stays.
        timer->start_time += timer->interval * (elapsed / timer->interval);
        insert_by_remaining(instance, timer, now);
    } else {
        timer->active = false;
    }
    // The callback runs only after rescheduling. A stop or restart it issues on this timer is
    // queued and overrides that placement on the next process call.
    timer->callback(timer->context);
    return true;
}

void mivo_event_loop_timer_release_all(MivoEventLoop* instance) {
    // Any timer still active at this point fails the check.
    mivo_check(instance->timer_list.empty());
    while(MivoEventLoopTimer* timer = instance->timers.pop_front()) mivo_free(timer);
}
