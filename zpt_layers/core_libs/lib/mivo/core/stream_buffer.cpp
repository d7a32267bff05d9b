/*
 * Puts a kernel stream buffer, its event-loop link and its byte storage into one heap block. The
 * static control block comes first, so the block's address is also the kernel handle. Send and
 * receive choose the interrupt or thread kernel call by reading IPSR. After a write, they notify
 * the event loop of In only once the bytes available reach the trigger level. After any read that
 * took bytes, they notify Out. The level query reports In whenever any byte is present, and Out
 * whenever there is room.
 */
#include "mivo/core/stream_buffer.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

#include <FreeRTOS.h>
#include <stream_buffer.h>
#include <cmsis_sim.h>

#include <cstddef>

struct MivoStreamBuffer {
    StaticStreamBuffer_t container;
    MivoEventLoopLink event_loop_link;
    // The storage follows in the same block: one byte over the usable size,
    // since the kernel keeps one byte free.
};

static_assert(offsetof(MivoStreamBuffer, container) == 0, "the kernel block opens the object");
static_assert(offsetof(MivoStreamBuffer, event_loop_link) == sizeof(StaticStreamBuffer_t), "the link follows it");

namespace {

StreamBufferHandle_t handle(MivoStreamBuffer* stream_buffer) {
    return reinterpret_cast<StreamBufferHandle_t>(&stream_buffer->container);
}

// The storage starts at the first byte past the struct, inside the same allocation.
uint8_t* storage(MivoStreamBuffer* stream_buffer) {
    return reinterpret_cast<uint8_t*>(stream_buffer + 1);
}

// Streams only look at whether an interrupt handler runs.
bool in_interrupt_handler() {
    return __get_IPSR() != 0;
}

} // namespace

MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    // The block is sizeof(MivoStreamBuffer) + size + 1 bytes, and each addition is checked so that
    // a huge size stops the system instead of wrapping into a small allocation. For example, size
    // 64 gives the kernel a 65-byte buffer with 64 usable bytes.
    mivo_check(size > 0);
    size_t block_size = 0;
    mivo_check(!__builtin_add_overflow(sizeof(MivoStreamBuffer), size, &block_size));
    mivo_check(!__builtin_add_overflow(block_size, size_t{1}, &block_size));

    auto* stream_buffer = static_cast<MivoStreamBuffer*>(mivo_malloc(block_size));
    StreamBufferHandle_t created = xStreamBufferCreateStatic(
        size + 1, trigger_level, storage(stream_buffer), &stream_buffer->container);
    mivo_check(created == handle(stream_buffer));
    return stream_buffer;
}

void mivo_stream_buffer_free(MivoStreamBuffer* stream_buffer) {
    mivo_check(stream_buffer);
    mivo_check(stream_buffer->event_loop_link.item_in == nullptr);
    mivo_check(stream_buffer->event_loop_link.item_out == nullptr);
    vStreamBufferDelete(handle(stream_buffer));
    mivo_free(stream_buffer);
}

size_t mivo_stream_buffer_send(
    MivoStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout) {
    mivo_check(stream_buffer);
    size_t written;
    if(in_interrupt_handler()) {
        BaseType_t woken = pdFALSE;
        written = xStreamBufferSendFromISR(handle(stream_buffer), data, length, &woken);
        // Switches on exit from the interrupt if the send woke a higher-priority reader; the
        // timeout plays no part in this branch.
        portYIELD_FROM_ISR(woken);
    } else {
        // Waits up to timeout ticks for room and may write fewer than length bytes.
        written = xStreamBufferSend(handle(stream_buffer), data, length, timeout);
    }
    // Below the trigger level a reader would not wake either.
    if(written > 0 &&
       xStreamBufferBytesAvailable(handle(stream_buffer)) >=
           stream_buffer->container.xTriggerLevelBytes) {
        // With trigger level 4, writing 3 bytes into an empty stream sends no notice. A further 2
        // bytes bring the total to 5, which is at least 4, so In is notified.
        mivo_event_loop_link_notify(&stream_buffer->event_loop_link, MivoEventLoopEventIn);
    }
    return written;
}

size_t mivo_stream_buffer_receive(
    MivoStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout) {
    mivo_check(stream_buffer);
    size_t read;
    if(in_interrupt_handler()) {
        BaseType_t woken = pdFALSE;
        read = xStreamBufferReceiveFromISR(handle(stream_buffer), data, length, &woken);
        // The interrupt branch never waits, whatever the timeout.
        portYIELD_FROM_ISR(woken);
    } else {
        // Waits up to timeout ticks while the stream is empty, and returns whatever is available
        // up to length bytes.
        read = xStreamBufferReceive(handle(stream_buffer), data, length, timeout);
    }
    // Only a read that removed bytes frees room, so Out is notified only then.
    if(read > 0) {
        mivo_event_loop_link_notify(&stream_buffer->event_loop_link, MivoEventLoopEventOut);
    }
    return read;
}

size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* stream_buffer) {
    mivo_check(stream_buffer);
    // Also backs the In level, which ignores the trigger level.
    return xStreamBufferBytesAvailable(handle(stream_buffer));
}

size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* stream_buffer) {
    mivo_check(stream_buffer);
    // Also backs the Out level: nonzero means at least one byte can be written.
    return xStreamBufferSpacesAvailable(handle(stream_buffer));
}

MivoEventLoopLink* mivo_stream_buffer_event_loop_get_link(MivoEventLoopObject* object) {
    mivo_assert(object);
    return &static_cast<MivoStreamBuffer*>(object)->event_loop_link;
}

bool mivo_stream_buffer_event_loop_get_level(
    MivoEventLoopObject* object, MivoEventLoopEvent event) {
    mivo_assert(object);
    auto* stream_buffer = static_cast<MivoStreamBuffer*>(object);
    switch(event) {
    case MivoEventLoopEventIn:
        return mivo_stream_buffer_bytes_available(stream_buffer) > 0;
    case MivoEventLoopEventOut:
        return mivo_stream_buffer_spaces_available(stream_buffer) > 0;
    default:
        mivo_crash();
    }
}

// The event loop reaches a stream only through these two functions, each of which casts the
// generic object back to MivoStreamBuffer.
const MivoEventLoopContract mivo_stream_buffer_event_loop_contract = {
    .get_link = mivo_stream_buffer_event_loop_get_link,
    .get_level = mivo_stream_buffer_event_loop_get_level,
};
