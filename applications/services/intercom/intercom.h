#pragma once
// The link service: owns USART0 to the main processor and the request line,
// sends other services' messages as frames and hands received payloads to
// the callback of their channel. Found through the record "intercom".

#include "services/intercom/intercom_frame.h"

#include <cstddef>
#include <cstdint>

struct Intercom;

// `data` points into the receive frame and is valid only during the call.
using IntercomRxCallback = void (*)(const void* data, size_t data_size, void* context);

enum IntercomError : uint8_t {
    IntercomErrorSync = 0,
    IntercomErrorFraming = 1,
    IntercomErrorTransmit = 2,
};

enum IntercomEventType : uint8_t {
    IntercomEventTypeError = 0,
};

struct IntercomEvent {
    IntercomEventType type;
    union {
        const char* message;
    };
};

// Service entry of "IntercomSrv".
int32_t intercom_srv(void* arg);

// Sends `data_size` bytes on `channel` as frames of at most 1019 bytes,
// waiting at most `timeout` ms in all for the transmit slot. Returns the
// bytes handed to the link. Not from the IntercomSrv thread.
size_t intercom_tx(
    Intercom* instance, uint8_t channel, const void* data, size_t data_size, uint32_t timeout);

// Installs (null removes) the receive callback of a channel, 0 to 15.
void intercom_set_rx_callback(
    Intercom* instance, uint8_t channel, IntercomRxCallback callback, void* context);

void intercom_error_handling_enable(Intercom* instance);
