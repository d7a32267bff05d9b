#pragma once
// A queue of fixed-size messages, copied in and out by value. Usable from
// threads and interrupts; an event loop can wait on either direction.

#include "mivo/core/event_loop_link.h"
#include "mivo/core/kernel.h"

#include <cstdint>

struct MivoMessageQueue;

// One zero-filled heap block holding the queue and its storage. Threads only.
MivoMessageQueue* mivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
// The queue must not be subscribed by an event loop nor waited on.
void mivo_message_queue_free(MivoMessageQueue* instance);

// Copies one message to the back, waiting up to timeout ticks for room.
MivoStatus mivo_message_queue_put(
    MivoMessageQueue* instance, const void* msg_ptr, uint32_t timeout);
// Copies the front message out and removes it, waiting up to timeout ticks.
MivoStatus mivo_message_queue_get(MivoMessageQueue* instance, void* msg_ptr, uint32_t timeout);

uint32_t mivo_message_queue_get_count(MivoMessageQueue* instance);
uint32_t mivo_message_queue_get_space(MivoMessageQueue* instance);
// Empties the queue. Not from interrupts.
MivoStatus mivo_message_queue_reset(MivoMessageQueue* instance);

MivoEventLoopLink* mivo_message_queue_event_loop_get_link(MivoEventLoopObject* object);
// In: a message is waiting; Out: a slot is free.
bool mivo_message_queue_event_loop_get_level(
    MivoEventLoopObject* object, MivoEventLoopEvent event);

extern const MivoEventLoopContract mivo_message_queue_event_loop_contract;
