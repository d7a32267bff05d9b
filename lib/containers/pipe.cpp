/*
 * Builds each pipe from two stream buffers wired crosswise, so one side's sending buffer is the
 * other side's receiving buffer, plus a shared block holding two liveness semaphores and a mutex.
 * Each semaphore starts at one. The first pipe_free takes both, which turns pipe_state to Broken
 * for both sides; the second free finds both taken and destroys the buffers and the shared block.
 * Blocking sends and receives run in steps of one check period and look at the state only after a
 * step that moved nothing. Event-loop callbacks subscribe the receiving buffer for data and the
 * side's own semaphore for the break.
 */
#include "containers/pipe.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/stream_buffer.h"
#include "mivo/core/thread.h"

static_assert(sizeof(PipeRole) == 1 && sizeof(PipeState) == 1);

namespace {

// Each blocking step waits at most 100 ms, so a blocked send or receive notices a break at most
// about one period late.
constexpr uint32_t kStateCheckPeriodMs = 100;

// Both sides point at the same buffers and shared block, and pipe_free decides which call releases
// them; only the fields named here are set.
PipeSide* side_alloc(PipeRole role, PipeShared* shared, MivoStreamBuffer* sending,
    MivoStreamBuffer* receiving) {
    auto* side = static_cast<PipeSide*>(mivo_malloc(sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = mivo_ms_to_ticks(kStateCheckPeriodMs);
    return side;
}

// Nothing may wait here: an interrupt handler, interrupts masked (the crash
// report among others) or a scheduler that does not run.
bool cannot_block() {
    return mivo_kernel_is_irq_or_masked() || !mivo_kernel_is_running();
}

// Callers pass flag bits only, because each setter ORs in the event bit (In or Out) itself; any
// bit inside MivoEventLoopEventMask is refused.
void check_flags(MivoEventLoopEvent flags) {
    mivo_check((flags & MivoEventLoopEventMask) == 0);
}

void check_attached(const PipeSide* side) {
    mivo_check(side);
    mivo_check(side->event_loop);
}

// The loop passes the side as context, and the stored callback is looked up at dispatch time, so a
// callback cleared in the meantime is skipped.
void pipe_receiving_buffer_callback(MivoEventLoopObject* object, void* context) {
    (void)object;
    mivo_assert(context);
    auto* side = static_cast<PipeSide*>(context);
    if(side->on_data_arrived) side->on_data_arrived(side, side->callback_context);
}

void pipe_semaphore_callback(MivoEventLoopObject* object, void* context) {
    (void)object;
    mivo_assert(context);
    auto* side = static_cast<PipeSide*>(context);
    if(side->on_pipe_broken) side->on_pipe_broken(side, side->callback_context);
}

// Steps of one check period each until everything moved or a step that
// moved nothing finds the pipe broken. `step(offset, count, timeout)` moves
// up to `count` bytes at `offset` and returns how many it moved.
template<class Step>
size_t transfer(PipeSide* side, size_t length, Step step) {
    // Where nothing may wait, a single zero-timeout step is the whole transfer, and it may return
    // fewer than `length` bytes.
    if(cannot_block()) return step(0, length, 0);
    size_t done = 0;
    while(done < length) {
        const size_t moved = step(done, length - done, side->state_check_period);
        // The state is read only after an empty step, so a receive drains bytes still in the
        // buffer before it reports the break. Example: length 10, 4 bytes buffered, other side
        // freed: the first step returns 4, the second returns 0, the state is Broken, and 4 is
        // returned. While the pipe stays open, an empty step simply repeats.
        if(moved > 0) {
            done += moved;
        } else if(pipe_state(side) == PipeStateBroken) {
            break;
        }
    }
    return done;
}

} // namespace

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    MivoStreamBuffer* alice_to_bob = mivo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    MivoStreamBuffer* bob_to_alice = mivo_stream_buffer_alloc(alice.capacity, alice.trigger_level);

    auto* shared = static_cast<PipeShared*>(mivo_malloc(sizeof(PipeShared)));
    // Both tokens start available; each is taken once, by the first pipe_free, and is never given
    // back.
    shared->instance_count = mivo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = mivo_semaphore_alloc(1, 1);
    shared->state_transition = mivo_mutex_alloc(MivoMutexTypeNormal);

    // Each buffer appears twice, once as a sending buffer and once as a receiving buffer, so only
    // the last side to be freed releases them.
    return PipeSideBundle{
        .alices_side = side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
        .bobs_side = side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
    };
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings{.capacity = capacity, .trigger_level = trigger_level};
    return pipe_alloc_ex(settings, settings);
}

// Only the broken-callback subscription and detach use this. pipe_state reads Alice's token for
// both sides, which works because the first free takes both tokens together.
MivoSemaphore* pipe_get_instance_semaphore(PipeSide* side) {
    mivo_check(side);
    return side->role == PipeRoleAlice ? side->shared->instance_count
                                       : side->shared->bobs_instance_count;
}

PipeState pipe_state(PipeSide* side) {
    mivo_check(side);
    // The count only ever goes from 1 to 0: no lock needed.
    return mivo_semaphore_get_count(side->shared->instance_count) > 0 ? PipeStateOpen
                                                                       : PipeStateBroken;
}

void pipe_free(PipeSide* side) {
    mivo_check(side);
    mivo_check(side->event_loop == nullptr);
    PipeShared* shared = side->shared;

    // The mutex makes the two token grabs a single step with respect to the other side's free;
    // without it, two concurrent frees could each take one token.
    mivo_check(mivo_mutex_acquire(shared->state_transition, MivoWaitForever) == MivoStatusOk);
    // Taking the other side's token raises its Out event: its broken callback.
    const bool alice_taken = mivo_semaphore_acquire(shared->instance_count, 0) == MivoStatusOk;
    const bool bob_taken = mivo_semaphore_acquire(shared->bobs_instance_count, 0) == MivoStatusOk;
    // The tokens are taken together or not at all; a mismatch stops the system.
    mivo_check(alice_taken == bob_taken);
    // Released before anything goes: a mutex deleted while held would leave
    // this thread counting a held mutex, and with it an inherited priority.
    mivo_check(mivo_mutex_release(shared->state_transition) == MivoStatusOk);

    if(!alice_taken) {
        // The other side is gone already: the pipe goes with this side.
        mivo_stream_buffer_free(side->sending);
        mivo_stream_buffer_free(side->receiving);
        mivo_semaphore_free(shared->instance_count);
        mivo_semaphore_free(shared->bobs_instance_count);
        mivo_mutex_free(shared->state_transition);
        mivo_free(shared);
    }
    mivo_free(side);
}

size_t pipe_send(PipeSide* side, const void* data, size_t length) {
    mivo_check(side);
    const auto* bytes = static_cast<const uint8_t*>(data);
    return transfer(side, length, [side, bytes](size_t offset, size_t count, uint32_t timeout) {
        return mivo_stream_buffer_send(side->sending, bytes + offset, count, timeout);
    });
}

size_t pipe_receive(PipeSide* side, void* data, size_t length) {
    mivo_check(side);
    auto* bytes = static_cast<uint8_t*>(data);
    return transfer(side, length, [side, bytes](size_t offset, size_t count, uint32_t timeout) {
        return mivo_stream_buffer_receive(side->receiving, bytes + offset, count, timeout);
    });
}

size_t pipe_receive_timeout(PipeSide* side, void* data, size_t length, uint32_t timeout) {
    mivo_check(side);
    return mivo_stream_buffer_receive(side->receiving, data, length, cannot_block() ? 0 : timeout);
}

size_t pipe_bytes_available(PipeSide* side) {
    mivo_check(side);
    return mivo_stream_buffer_bytes_available(side->receiving);
}

size_t pipe_spaces_available(PipeSide* side) {
    mivo_check(side);
    return mivo_stream_buffer_spaces_available(side->sending);
}

// The count returned by pipe_send is dropped, so output written after the other side is freed is
// not reported as lost.
void pipe_stdout_cb(const char* data, size_t size, void* context) {
    mivo_assert(context);
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t pipe_stdin_cb(char* buffer, size_t size, uint32_t timeout, void* context) {
    // A read ends on the full count or a break, whatever the time-out.
    (void)timeout;
    mivo_assert(context);
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

void pipe_install_as_stdio(PipeSide* side) {
    mivo_check(side);
    mivo_thread_set_stdout_callback(pipe_stdout_cb, side);
    mivo_thread_set_stdin_callback(pipe_stdin_cb, side);
}

void pipe_attach_to_event_loop(PipeSide* side, MivoEventLoop* event_loop) {
    mivo_check(side);
    mivo_check(event_loop);
    mivo_check(side->event_loop == nullptr);
    side->event_loop = event_loop;
}

void pipe_detach_from_event_loop(PipeSide* side) {
    check_attached(side);
    // All three objects this side can be subscribed with are dropped before the loop is forgotten,
    // which lets pipe_free's check on event_loop pass.
    mivo_event_loop_maybe_unsubscribe(side->event_loop, side->receiving);
    mivo_event_loop_maybe_unsubscribe(side->event_loop, side->sending);
    mivo_event_loop_maybe_unsubscribe(side->event_loop, pipe_get_instance_semaphore(side));
    side->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* side, void* context) {
    mivo_check(side);
    side->callback_context = context;
}

void pipe_set_data_arrived_callback(
    PipeSide* side, PipeSideDataArrivedCallback callback, MivoEventLoopEvent flags) {
    check_attached(side);
    check_flags(flags);
    // Any earlier subscription is dropped first, so calling again replaces it rather than adding a
    // second one. The callback is stored before the null test, so NULL also clears it.
    mivo_event_loop_maybe_unsubscribe(side->event_loop, side->receiving);
    side->on_data_arrived = callback;
    if(callback == nullptr) return;
    mivo_event_loop_subscribe_stream_buffer(side->event_loop, side->receiving,
        static_cast<MivoEventLoopEvent>(flags | MivoEventLoopEventIn),
        pipe_receiving_buffer_callback, side);
}

void pipe_set_broken_callback(
    PipeSide* side, PipeSideBrokenCallback callback, MivoEventLoopEvent flags) {
    check_attached(side);
    check_flags(flags);
    MivoSemaphore* token = pipe_get_instance_semaphore(side);
    mivo_event_loop_maybe_unsubscribe(side->event_loop, token);
    side->on_pipe_broken = callback;
    if(callback == nullptr) return;
    // Subscribes this side's own token, which the other side's pipe_free takes. This side's own
    // free happens only after detaching, so its own grab is never reported to it.
    mivo_event_loop_subscribe_semaphore(side->event_loop, token,
        static_cast<MivoEventLoopEvent>(flags | MivoEventLoopEventOut), pipe_semaphore_callback,
        side);
}
