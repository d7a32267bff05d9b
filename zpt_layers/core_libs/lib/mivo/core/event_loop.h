#pragma once
// The per-thread event loop: the single-threaded dispatcher every service
// and shell runs on. A loop belongs to the thread that allocated it; only
// that thread runs it, subscribes, unsubscribes, sets the custom-event
// callback and manages its timers. Other threads and interrupts reach it by
// making a subscribed object ready, by raising custom event bits, or by
// asking it to stop.

#include "mivo/core/event_loop_link.h"

#include <cstdint>

struct MivoEventLoop;
struct MivoMessageQueue;
struct MivoStreamBuffer;
struct MivoSemaphore;

enum MivoEventLoopState : uint8_t {
    MivoEventLoopStateStopped = 0,
    MivoEventLoopStateRunning = 1,
};

// Notification bits of the owner's task at the loop's notification index.
enum MivoEventLoopFlag : uint8_t {
    MivoEventLoopFlagEvent = 1,   // an item is waiting
    MivoEventLoopFlagStop = 2,
    MivoEventLoopFlagTimer = 4,   // timer requests queued
    MivoEventLoopFlagPending = 8,
    MivoEventLoopFlagCustom = 16,
};

enum MivoEventLoopProcessStatus : uint8_t {
    MivoEventLoopProcessStatusComplete = 0,
    MivoEventLoopProcessStatusIncomplete = 1, // still ready: queue again
    MivoEventLoopProcessStatusFreeLater = 2,  // released during its callback: free now
};

using MivoEventLoopEventCallback = void (*)(MivoEventLoopObject* object, void* context);
using MivoEventLoopPendingCallback = void (*)(void* context);
using MivoEventLoopCustomCallback = void (*)(uint32_t events, void* context);
using MivoEventLoopTickCallback = void (*)(void* context);

// Owner thread only: any other caller, or a NULL loop, stops the system.

// A loop owned by the calling thread; clears whatever that thread had left
// at the loop's notification index.
MivoEventLoop* mivo_event_loop_alloc();
// The loop must be stopped, hold no subscription, no running timer and no
// waiting item. Timers still allocated on it are freed with it.
void mivo_event_loop_free(MivoEventLoop* instance);
// Runs until stopped. Installs the loop's own signal callback on the thread
// while it runs, unless the thread has one already.
void mivo_event_loop_run(MivoEventLoop* instance);

// `event` is one direction (In or Out) plus any of Edge and Once. Without
// Edge the callback runs for as long as the object stays ready, one call per
// pass, other waiting objects taking turns in between.
void mivo_event_loop_subscribe_message_queue(MivoEventLoop* instance,
    MivoMessageQueue* message_queue, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* instance,
    MivoStreamBuffer* stream_buffer, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_semaphore(MivoEventLoop* instance, MivoSemaphore* semaphore,
    MivoEventLoopEvent event, MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_object_subscribe(MivoEventLoop* instance, MivoEventLoopObject* object,
    const MivoEventLoopContract* contract, MivoEventLoopEvent event,
    MivoEventLoopEventCallback callback, void* context);

// The object must be subscribed. From inside the object's own callback the
// subscription is released once the callback returns.
void mivo_event_loop_unsubscribe(MivoEventLoop* instance, MivoEventLoopObject* object);
// Unsubscribes only when subscribed.
void mivo_event_loop_maybe_unsubscribe(MivoEventLoop* instance, MivoEventLoopObject* object);
bool mivo_event_loop_is_subscribed(MivoEventLoop* instance, MivoEventLoopObject* object);

// Bits raised before the callback is installed are delivered once it is.
void mivo_event_loop_set_custom_event_callback(
    MivoEventLoop* instance, MivoEventLoopCustomCallback callback, void* context);

// Any thread or interrupt.

void mivo_event_loop_stop(MivoEventLoop* instance);
// Accumulates `events` until the loop's custom-event callback takes them.
void mivo_event_loop_set_custom_event(MivoEventLoop* instance, uint32_t events);

// The signal callback a running loop installs on its thread: stops the loop
// on MivoSignalExit and answers true; false for any other signal.
bool mivo_event_loop_signal_callback(uint32_t signal, void* arg, void* context);
