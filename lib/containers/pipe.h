#pragma once
// A bidirectional byte channel between two parties over two stream buffers.
// Each end, a side, sends into one buffer and receives from the other. A
// side reads as broken as soon as the other side is freed; blocking sends
// and receives notice a break within one check period. A side can serve as
// a thread's standard input and output, and can be attached to an event
// loop with callbacks for arriving data and for the loss of the other side.
//
// Each side is used by one thread at a time; a NULL side stops the system.

#include "mivo/core/event_loop.h"

#include <cstddef>
#include <cstdint>

struct MivoEventLoop;
struct MivoMutex;
struct MivoSemaphore;
struct MivoStreamBuffer;
struct PipeSide;

enum PipeRole : uint8_t {
    PipeRoleAlice = 0, // the first side of a bundle
    PipeRoleBob = 1,
};

enum PipeState : uint8_t {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
};

struct PipeSideReceiveSettings {
    size_t capacity;      // bytes of the buffer this side receives from
    size_t trigger_level; // receive trigger of that buffer
};

struct PipeSideBundle {
    PipeSide* alices_side;
    PipeSide* bobs_side;
};

using PipeSideDataArrivedCallback = void (*)(PipeSide* side, void* context);
using PipeSideBrokenCallback = void (*)(PipeSide* side, void* context);

// Shared by both sides of one pipe.
struct PipeShared {
    MivoSemaphore* instance_count;      // Alice's liveness token
    MivoSemaphore* bobs_instance_count; // Bob's
    MivoMutex* state_transition;        // serialises the two frees
};

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    MivoStreamBuffer* sending;
    MivoStreamBuffer* receiving;
    MivoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period; // ticks each blocking step waits
};

// The buffer from Alice to Bob gets Bob's settings, the other one Alice's.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
// The same for both sides: Open until the first side is freed.
PipeState pipe_state(PipeSide* side);
// Each side exactly once, in either order, detached from any loop. The
// second free destroys the pipe.
void pipe_free(PipeSide* side);

// Blocks until every byte is in, or the pipe is found broken; returns the
// bytes sent. From an interrupt, with interrupts masked or without a running
// scheduler it makes one attempt without waiting.
size_t pipe_send(PipeSide* side, const void* data, size_t length);
// Blocks until `length` bytes came, or the pipe is found broken with nothing
// left to read; returns the bytes received. Same single attempt as pipe_send
// where nothing may block.
size_t pipe_receive(PipeSide* side, void* data, size_t length);
// One wait of at most `timeout` ticks for something to read; returns what
// came (up to `length`), 0 on time-out. A break is not waited for: callers
// look at pipe_state.
size_t pipe_receive_timeout(PipeSide* side, void* data, size_t length, uint32_t timeout);
size_t pipe_bytes_available(PipeSide* side);
size_t pipe_spaces_available(PipeSide* side);

// The side becomes the calling thread's standard output and input.
void pipe_install_as_stdio(PipeSide* side);

void pipe_attach_to_event_loop(PipeSide* side, MivoEventLoop* event_loop);
// Drops every subscription of the side on its loop, then forgets the loop.
void pipe_detach_from_event_loop(PipeSide* side);
void pipe_set_callback_context(PipeSide* side, void* context);
// `flags`: only MivoEventLoopEventFlagEdge and MivoEventLoopEventFlagOnce.
// The side must be attached. NULL removes the callback.
void pipe_set_data_arrived_callback(
    PipeSide* side, PipeSideDataArrivedCallback callback, MivoEventLoopEvent flags);
// Without Edge the callback runs on every pass for as long as the pipe stays
// broken; with Edge once.
void pipe_set_broken_callback(
    PipeSide* side, PipeSideBrokenCallback callback, MivoEventLoopEvent flags);

// The side's own liveness token.
MivoSemaphore* pipe_get_instance_semaphore(PipeSide* side);

// Standard output and input callbacks of a thread that installed the side.
void pipe_stdout_cb(const char* data, size_t size, void* context);
size_t pipe_stdin_cb(char* buffer, size_t size, uint32_t timeout, void* context);
