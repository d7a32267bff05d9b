#pragma once
// A byte stream with a trigger level. Usable from threads and interrupts; an
// event loop can wait on either direction.

#include "mivo/core/event_loop_link.h"

#include <cstddef>
#include <cstdint>

struct MivoStreamBuffer;

// One zero-filled heap block holding the stream and exactly `size` usable bytes.
// A waiting reader wakes once trigger_level bytes are there.
MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level);
// The stream must not be subscribed by an event loop nor waited on.
void mivo_stream_buffer_free(MivoStreamBuffer* stream_buffer);

// Writes what fits, waiting up to timeout ticks for room (not in an interrupt
// handler); returns the bytes written.
size_t mivo_stream_buffer_send(
    MivoStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout);
// Reads up to length bytes, waiting up to timeout ticks while the stream is
// empty (not in an interrupt handler); returns the bytes read.
size_t mivo_stream_buffer_receive(
    MivoStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout);

size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* stream_buffer);
size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* stream_buffer);

MivoEventLoopLink* mivo_stream_buffer_event_loop_get_link(MivoEventLoopObject* object);
// In: bytes are waiting (whatever the trigger level); Out: there is room.
bool mivo_stream_buffer_event_loop_get_level(
    MivoEventLoopObject* object, MivoEventLoopEvent event);

extern const MivoEventLoopContract mivo_stream_buffer_event_loop_contract;
