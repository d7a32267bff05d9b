#pragma once
// Agreeing with the main processor where frames begin: leader bytes echoed
// on the polled serial port while DMA reception is stopped, and the pulse
// on the shared open-drain request line.

#include "mivo_hal_gpio.h"
#include "mivo_hal_serial.h"

#include <cstdint>

struct IntercomSyncSequence {
    uint8_t leader;
    uint32_t interval; // ms between passes
    bool repeat_leader;
};

extern const IntercomSyncSequence intercom_sync_sequences[2];

// Both phases in order; stops at the first that fails.
bool intercom_sync_serial(MivoHalSerialHandle* serial);
// One phase: at most about 1000 ms.
bool intercom_sync_sequence(MivoHalSerialHandle* serial, const IntercomSyncSequence* sequence);
// Holds the request line low for 10 us, then leaves it an input.
void intercom_sync_request(const GpioPin* gpio);
