/*
 * Manages who owns each serial port through one worker thread. Each public call puts its arguments
 * into a message, queues it, and then blocks on its own event flag until the worker has run the
 * matching handler from the dispatch table. Handle ownership and the log state change only on the
 * worker, so requests take effect one at a time in queue order. One port can be named the log
 * port: while no user holds it, the log sink writes to it. Acquiring it takes the sink off, and
 * releasing it puts the sink back. Acquire, release and is_busy require
 * mivo_hal_serial_control_init to have run.
 */
#include "mivo_hal_serial_control.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

namespace {

constexpr uint32_t kQueueLength = 8;
constexpr size_t kWorkerStackSize = 512;
constexpr uint32_t kLogMinBaudRate = 9600;
constexpr uint32_t kLogMaxBaudRate = 4000000;
// Bit that the worker sets on a request's own flag once its handler has returned.
constexpr uint32_t kApiLockDone = 1u << 0;

MivoHalSerialControl* serial_control = nullptr;

// Writes each log line to the port synchronously, waiting as long as the transmit takes; empty
// lines are dropped.
void mivo_hal_serial_control_log_callback(const uint8_t* data, size_t size, void* context) {
    if(size == 0) return;
    mivo_hal_serial_tx(static_cast<MivoHalSerialHandle*>(context), data, size, kMivoHalSerialWaitForever);
}

// Detaches the current log port, then attaches `handle` (null: none). The
// sink leaves the log before its port goes down.
void mivo_hal_serial_control_log_set_handle(MivoHalSerialHandle* handle) {
    MivoHalSerialControl* control = serial_control;
    // An attached port is taken out of the log before it is deinitialised, so the sink never
    // writes to a port that is down. Reattaching the same handle therefore restarts it at the
    // stored baud rate.
    if(control->log_serial) {
        mivo_log_remove_handler(control->log_handler);
        mivo_hal_serial_deinit(control->log_serial);
        control->log_serial = nullptr;
    }
    if(handle) {
        control->log_serial = handle;
        mivo_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_handler = {mivo_hal_serial_control_log_callback, handle};
        mivo_log_add_handler(control->log_handler);
    }
}

MivoHalSerialHandle* handle_of(MivoHalSerialId id) {
    // An out-of-range id stops the system here instead of indexing past the handle array.
    mivo_check(id < MivoHalSerialIdMax);
    return &serial_control->handles[id];
}

// Returning false tells the worker to drain the queue and then end.
bool handler_stop(void*, void*) {
    return false;
}

bool handler_acquire(void* input, void* output) {
    const MivoHalSerialId id = *static_cast<const MivoHalSerialId*>(input);
    MivoHalSerialHandle** result = static_cast<MivoHalSerialHandle**>(output);
    MivoHalSerialHandle* handle = handle_of(id);
    // A held port gives the caller a null handle. The worker still keeps serving.
    if(handle->in_use) {
        *result = nullptr;
        return true;
    }
    // The log sink gives the port up before the caller gets it for its own use.
    if(id == serial_control->log_config_serial_id) mivo_hal_serial_control_log_set_handle(nullptr);
    handle->in_use = true;
    *result = handle;
    return true;
}

bool handler_release(void* input, void*) {
    MivoHalSerialHandle* handle = *static_cast<MivoHalSerialHandle**>(input);
    mivo_assert(handle && handle->in_use);
    mivo_hal_serial_deinit(handle);
    handle->in_use = false;
    // Once free, the log port goes back to the sink at the configured rate.
    if(handle->id == serial_control->log_config_serial_id) mivo_hal_serial_control_log_set_handle(handle);
    return true;
}

bool handler_is_busy(void* input, void* output) {
    const MivoHalSerialId id = *static_cast<const MivoHalSerialId*>(input);
    *static_cast<bool*>(output) = handle_of(id)->in_use;
    return true;
}

bool handler_logging(void* input, void*) {
    const auto* config = static_cast<const MivoHalSerialControlMessageInputLogging*>(input);
    serial_control->log_config_serial_id = config->id;
    serial_control->log_config_serial_baud_rate = config->baud_rate;
    // Max, or a port a user holds, leaves the log detached. The id and rate are still stored, so a
    // later release of that port reattaches it.
    if(config->id < MivoHalSerialIdMax && !serial_control->handles[config->id].in_use) {
        mivo_hal_serial_control_log_set_handle(&serial_control->handles[config->id]);
    } else {
        mivo_hal_serial_control_log_set_handle(nullptr);
    }
    return true;
}

constexpr MivoHalSerialControlCommandHandler mivo_hal_serial_control_handlers[] = {
    handler_stop,
    handler_acquire,
    handler_release,
    handler_is_busy,
    handler_logging,
};
// Handlers are indexed by message type, so this table's order must match the enum's values.
static_assert(sizeof(mivo_hal_serial_control_handlers) / sizeof(mivo_hal_serial_control_handlers[0]) ==
              MivoHalSerialControlMessageTypeLogging + 1);

int32_t mivo_hal_serial_control_thread(void*) {
    bool serving = true;
    while(true) {
        MivoHalSerialControlMessage message;
        // After a stop, what is still queued is served; then the worker ends.
        const MivoStatus status =
            mivo_message_queue_get(serial_control->queue, &message, serving ? static_cast<uint32_t>(MivoWaitForever) : 0u);
        // After a stop, a zero-timeout get that fails means the queue is empty, so the thread
        // returns.
        if(!serving && status != MivoStatusOk) return 0;
        mivo_check(status == MivoStatusOk);
        mivo_check(message.type <= MivoHalSerialControlMessageTypeLogging);
        if(!mivo_hal_serial_control_handlers[message.type](message.input, message.output)) serving = false;
        // The flag is set even for the stop request, so its caller is released too.
        if(message.api_lock) mivo_event_flag_set(message.api_lock, kApiLockDone);
    }
}

void send_request(MivoHalSerialControlMessageType type, void* input, void* output) {
    MivoHalSerialControlMessage message = {
        .type = type,
        .api_lock = mivo_event_flag_alloc(),
        .input = input,
        .output = output,
    };
    mivo_check(mivo_message_queue_put(serial_control->queue, &message, MivoWaitForever) == MivoStatusOk);
    // Input and output point into the caller's stack, so the caller must not return before the
    // handler is done.
    mivo_event_flag_wait(message.api_lock, kApiLockDone, MivoFlagWaitAny, MivoWaitForever);
    mivo_event_flag_free(message.api_lock);
}

} // namespace

void mivo_hal_serial_control_init() {
    // A second init is fatal.
    mivo_check(serial_control == nullptr);
    serial_control = static_cast<MivoHalSerialControl*>(mivo_malloc(sizeof(MivoHalSerialControl)));
    for(uint8_t i = 0; i < MivoHalSerialIdMax; i++) {
        serial_control->handles[i] = {static_cast<MivoHalSerialId>(i), false};
    }
    serial_control->queue = mivo_message_queue_alloc(kQueueLength, sizeof(MivoHalSerialControlMessage));
    serial_control->thread = mivo_thread_alloc_service(
        "SerialControlDriver", kWorkerStackSize, mivo_hal_serial_control_thread, nullptr);
    mivo_thread_set_priority(serial_control->thread, MivoThreadPriorityHighest);
    // Max means logging stays off until it is configured.
    serial_control->log_config_serial_id = MivoHalSerialIdMax;
    mivo_thread_start(serial_control->thread);
}

MivoHalSerialHandle* mivo_hal_serial_control_acquire(MivoHalSerialId serial_id) {
    mivo_check(serial_control);
    MivoHalSerialHandle* handle = nullptr;
    send_request(MivoHalSerialControlMessageTypeAcquire, &serial_id, &handle);
    return handle;
}

void mivo_hal_serial_control_release(MivoHalSerialHandle* handle) {
    mivo_check(serial_control);
    send_request(MivoHalSerialControlMessageTypeRelease, &handle, nullptr);
}

bool mivo_hal_serial_control_is_busy(MivoHalSerialId serial_id) {
    mivo_check(serial_control);
    bool busy = false;
    send_request(MivoHalSerialControlMessageTypeIsBusy, &serial_id, &busy);
    return busy;
}

void mivo_hal_serial_control_set_logging_config(MivoHalSerialId serial_id, uint32_t baud_rate) {
    mivo_check(serial_id <= MivoHalSerialIdMax);
    mivo_check(baud_rate >= kLogMinBaudRate && baud_rate <= kLogMaxBaudRate);
    // Before init the configuration is dropped without effect.
    if(serial_control == nullptr) return;
    // Max switches the log off: there is no handle to test the rate on.
    if(serial_id < MivoHalSerialIdMax) {
        mivo_check(mivo_hal_serial_is_baud_rate_supported(&serial_control->handles[serial_id], baud_rate));
    }
    MivoHalSerialControlMessageInputLogging input = {serial_id, baud_rate};
    send_request(MivoHalSerialControlMessageTypeLogging, &input, nullptr);
}
