// Stream buffers: a byte ring over the caller's storage, one byte of which
// always stays free. A waiting reader is woken once the bytes held reach the
// trigger level; a waiting writer once a read made room.
#include <cstring>
#include <new>

#include "kernel.h"

using namespace simk;
using Stream = StreamBufferDef_t;

namespace {

// Every public entry passes its handle through this check. A handle whose magic
// vStreamBufferDelete has cleared to 0 fails the kassert.
Stream* stream_of(StreamBufferHandle_t h) {
    kassert(h != nullptr && h->magic == kStreamMagic);
    return h;
}

// Adding xLength before the modulo keeps the unsigned difference from wrapping when head is behind
// tail. For example, with xLength 8, head 2 and tail 6, the count is (2+8-6)%8 = 4 bytes. Equal
// head and tail means empty.
size_t bytes_in(const Stream* s) { return (s->head + s->xLength - s->tail) % s->xLength; }
// Because one slot is held back, a buffer with xLength 8 accepts at most 7 bytes, and the held
// bytes can never reach xLength.
size_t space_in(const Stream* s) { return s->xLength - 1 - bytes_in(s); }

// Copies in at most two pieces: first up to the end of the storage, then the rest from index 0.
// The caller must keep n within space_in. For example, with xLength 8, head 6 and n 4, two bytes
// go to 6..7, two go to 0..1, and head becomes 2.
size_t write_bytes(Stream* s, const uint8_t* data, size_t n) {
    const size_t first = n < s->xLength - s->head ? n : s->xLength - s->head;
    std::memcpy(s->buffer + s->head, data, first);
    if(n > first) std::memcpy(s->buffer, data + first, n - first);
    s->head = (s->head + n) % s->xLength;
    return n;
}

// Mirrors write_bytes on the tail side. The caller must keep n within bytes_in.
size_t read_bytes(Stream* s, uint8_t* out, size_t n) {
    const size_t first = n < s->xLength - s->tail ? n : s->xLength - s->tail;
    std::memcpy(out, s->buffer + s->tail, first);
    if(n > first) std::memcpy(out + first, s->buffer, n - first);
    s->tail = (s->tail + n) % s->xLength;
    return n;
}

// Writes what fits; true when a reader of higher priority was woken.
bool put(Stream* s, const void* data, size_t length, size_t* written) {
    // The length is clipped to the free space, so the count written can be short, or 0 when the
    // buffer is full.
    const size_t space = space_in(s);
    const size_t n = length < space ? length : space;
    *written = n ? write_bytes(s, static_cast<const uint8_t*>(data), n) : 0;
    // The level is measured after this write. With trigger 4 and 3 bytes held, a 1-byte write
    // wakes the reader; a zero-length write never does.
    if(n && bytes_in(s) >= s->xTriggerLevelBytes) return wake_first(&s->rx_waiters);
    return false;
}

// Takes up to length of the bytes held. Any read that takes bytes wakes the waiting writer,
// however little it freed, and returns whether that writer outranks the running task.
bool get(Stream* s, void* out, size_t length, size_t* got) {
    const size_t avail = bytes_in(s);
    const size_t n = length < avail ? length : avail;
    *got = n ? read_bytes(s, static_cast<uint8_t*>(out), n) : 0;
    if(n) return wake_first(&s->tx_waiters);
    return false;
}

} // namespace

extern "C" {

// Builds the control block inside the caller's pxStaticStreamBuffer over the caller's storage;
// nothing is allocated. Only plain stream buffers without completion callbacks are accepted.
StreamBufferHandle_t xStreamBufferGenericCreateStatic(size_t xBufferSizeBytes, size_t xTriggerLevelBytes,
                                                      BaseType_t xStreamBufferType,
                                                      uint8_t* const pucStreamBufferStorageArea,
                                                      StaticStreamBuffer_t* const pxStaticStreamBuffer,
                                                      StreamBufferCallbackFunction_t pxSendCompletedCallback,
                                                      StreamBufferCallbackFunction_t pxReceiveCompletedCallback) {
    point();
    kassert(pucStreamBufferStorageArea != nullptr && pxStaticStreamBuffer != nullptr);
    kassert(xStreamBufferType == sbTYPE_STREAM_BUFFER);
    kassert(pxSendCompletedCallback == nullptr && pxReceiveCompletedCallback == nullptr);
    kassert(xBufferSizeBytes >= 1);
    // A trigger of 0 is taken as 1, so a waiting reader is never woken by a write that leaves the
    // buffer empty.
    if(xTriggerLevelBytes == 0) xTriggerLevelBytes = 1;
    kassert(xTriggerLevelBytes <= xBufferSizeBytes);
    // Repeats the null and zero-size checks so that, when kassert lets execution continue, the
    // call returns nullptr rather than using bad storage.
    if(!pucStreamBufferStorageArea || !pxStaticStreamBuffer || xBufferSizeBytes == 0) return nullptr;
    // Zeroed and then value-constructed in place, so the indices and both waiter lists start from
    // a cleared state.
    std::memset(static_cast<void*>(pxStaticStreamBuffer), 0, sizeof(*pxStaticStreamBuffer));
    Stream* s = new(pxStaticStreamBuffer) Stream{};
    s->xLength = xBufferSizeBytes;
    s->xTriggerLevelBytes = xTriggerLevelBytes;
    // From here stream_of accepts the handle.
    s->magic = kStreamMagic;
    s->buffer = pucStreamBufferStorageArea;
    return s;
}

// Waits until the whole message fits or the wait ends. A message longer than xLength minus 1 can
// never fit whole, so it always waits out its time and then writes what fits.
size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes,
                         TickType_t xTicksToWait) {
    point();
    Stream* s = stream_of(xStreamBuffer);
    kassert(pvTxData != nullptr || xDataLengthBytes == 0);
    assert_not_suspended_with_ticks(xTicksToWait);
    Wait wait(xTicksToWait);
    for(;;) {
        // block_current only pends the switch. The switch takes place when crit ends at the bottom
        // of the loop, and the next pass re-checks the space once the task runs again.
        KCrit crit;
        // Wait until all of it fits; on time-out write what does.
        if(space_in(s) >= xDataLengthBytes || wait.timed_out()) {
            size_t written = 0;
            // put may have woken a reader that outranks this task, so a switch is requested.
            if(put(s, pvTxData, xDataLengthBytes, &written)) request_switch();
            return written;
        }
        // One waiting task per side: a second one is misuse.
        kassert(list_empty(&s->tx_waiters));
        block_current(crit, &s->tx_waiters, wait.remaining());
    }
}

// Never blocks and writes what fits now. The flag is only ever set to pdTRUE and never cleared.
size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
    point();
    assert_isr_priority();
    Stream* s = stream_of(xStreamBuffer);
    kassert(pvTxData != nullptr || xDataLengthBytes == 0);
    KCrit crit;
    size_t written = 0;
    if(put(s, pvTxData, xDataLengthBytes, &written) && pxHigherPriorityTaskWoken) {
        *pxHigherPriorityTaskWoken = pdTRUE;
    }
    return written;
}

// Waits only while the buffer is empty. Any bytes held end the wait even below the trigger level,
// which only governs when a sleeping reader is woken.
size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes,
                            TickType_t xTicksToWait) {
    point();
    Stream* s = stream_of(xStreamBuffer);
    kassert(pvRxData != nullptr || xBufferLengthBytes == 0);
    assert_not_suspended_with_ticks(xTicksToWait);
    Wait wait(xTicksToWait);
    for(;;) {
        KCrit crit;
        if(bytes_in(s) > 0 || wait.timed_out()) {
            size_t got = 0;
            if(get(s, pvRxData, xBufferLengthBytes, &got)) request_switch();
            return got;
        }
        // One waiting task per side: a second one is misuse.
        kassert(list_empty(&s->rx_waiters));
        block_current(crit, &s->rx_waiters, wait.remaining());
    }
}

// Never blocks; it returns 0 when the buffer is empty.
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes,
                                   BaseType_t* const pxHigherPriorityTaskWoken) {
    point();
    assert_isr_priority();
    Stream* s = stream_of(xStreamBuffer);
    kassert(pvRxData != nullptr || xBufferLengthBytes == 0);
    KCrit crit;
    size_t got = 0;
    if(get(s, pvRxData, xBufferLengthBytes, &got) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return got;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
    point();
    Stream* s = stream_of(xStreamBuffer);
    KCrit crit;
    return bytes_in(s);
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
    point();
    Stream* s = stream_of(xStreamBuffer);
    KCrit crit;
    return space_in(s);
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferBytesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

// Full means space_in is 0, that is xLength minus 1 bytes held.
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferSpacesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

// Fails while a task waits on either side. Otherwise it drops every held byte by making head and
// tail equal.
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
    point();
    Stream* s = stream_of(xStreamBuffer);
    KCrit crit;
    if(!list_empty(&s->rx_waiters) || !list_empty(&s->tx_waiters)) return pdFAIL;
    s->head = s->tail = 0;
    return pdPASS;
}

// A lower level does not wake a reader that is already waiting. The next put compares against the
// new level.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) {
    point();
    Stream* s = stream_of(xStreamBuffer);
    if(xTriggerLevel == 0) xTriggerLevel = 1;
    if(xTriggerLevel > s->xLength) return pdFAIL;
    s->xTriggerLevelBytes = xTriggerLevel;
    return pdPASS;
}

// Nothing is freed. After magic is cleared, stream_of rejects any later call with this handle.
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
    point();
    Stream* s = stream_of(xStreamBuffer);
    KCrit crit;
    kassert(list_empty(&s->rx_waiters) && list_empty(&s->tx_waiters));
    s->magic = 0;
}

} // extern "C"
