#pragma once
// Ownership of the three UARTs and routing of the log to one of them. Every
// change runs on the worker thread "SerialControlDriver"; callers block until
// their request is done, so they must be threads.

#include "mivo_hal_serial.h"
#include "mivo/core/event_flag.h"
#include "mivo/core/log.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/thread.h"

#include <cstdint>

// Set (bit 0) by the worker when the request is done.
using MivoApiLock = MivoEventFlag*;

enum MivoHalSerialControlMessageType : uint8_t {
    MivoHalSerialControlMessageTypeStop = 0,
    MivoHalSerialControlMessageTypeAcquire = 1,
    MivoHalSerialControlMessageTypeRelease = 2,
    MivoHalSerialControlMessageTypeIsBusy = 3,
    MivoHalSerialControlMessageTypeLogging = 4,
};

struct MivoHalSerialControlMessage {
    MivoHalSerialControlMessageType type;
    MivoApiLock api_lock;
    void* input;
    void* output;
};

struct MivoHalSerialControlMessageInputLogging {
    MivoHalSerialId id;
    uint32_t baud_rate;
};

// True while the worker keeps serving.
using MivoHalSerialControlCommandHandler = bool (*)(void* input, void* output);

struct MivoHalSerialControl {
    MivoHalSerialHandle handles[MivoHalSerialIdMax];
    MivoMessageQueue* queue;
    MivoThread* thread;
    MivoHalSerialId log_config_serial_id; // Max: no log port
    uint32_t log_config_serial_baud_rate;
    MivoLogHandler log_handler;
    MivoHalSerialHandle* log_serial;
};

void mivo_hal_serial_control_init();

// Exclusive use of a port, or null while someone holds it. The caller brings
// the port up with mivo_hal_serial_init.
MivoHalSerialHandle* mivo_hal_serial_control_acquire(MivoHalSerialId serial_id);
// Brings the port down and hands it back; a configured log port carries the
// log again.
void mivo_hal_serial_control_release(MivoHalSerialHandle* handle);
bool mivo_hal_serial_control_is_busy(MivoHalSerialId serial_id);

// The log port (MivoHalSerialIdMax: none) and its speed, 9600 to 4,000,000.
// Ignored before mivo_hal_serial_control_init.
void mivo_hal_serial_control_set_logging_config(MivoHalSerialId serial_id, uint32_t baud_rate);
