#pragma once
// The rotary encoder on the quadrature decoder: signed position deltas, one
// per measuring window while the knob turns, delivered to one callback.

#include <cstdint>

enum MivoHalQeiState : uint8_t {
    HalQeiStateIDLE = 0,
    HalQeiStateStart = 1,
    HalQeiStateRotation = 2,
    HalQeiStateStop = 3, // never entered
};

// Runs in interrupt context (level 10).
typedef void (*MivoHalQeiDeltaPosCallback)(int16_t delta, void* context);

struct MivoHalQei {
    MivoHalQeiState state;
    int pos; // last position reported, as read from the 16-bit counter
    MivoHalQeiDeltaPosCallback delta_pos_callback;
    void* context;
};

// Pins, decoder and its interrupt; called once by the input service.
void mivo_hal_qei_init();
// The one receiver of deltas; a null callback stops the system.
void mivo_hal_qei_set_delta_pos_callback(MivoHalQeiDeltaPosCallback callback, void* context);
// One report of the decoder's position (interrupt context).
void mivo_hal_qei_process(uint16_t pos);
