#pragma once
// The input service: buttons, the five-position switch and the encoder,
// reported to the main processor as 6-byte messages on link channel 0.

#include "mivo_hal_resources.h"

#include <bit>
#include <cstddef>
#include <cstdint>

enum InputPacketType : uint8_t {
    InputPacketTypeInput = 0,
    InputPacketTypeAbsSendDone = 1,
};

enum InputAction : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
};

struct InputButtonEvent {
    InputButton button;
    InputAction action;
};

// From offset 2 of the message. Padding carries no value.
struct InputEvent {
    InputDevice device;
    union {
        InputButtonEvent button_event;
        InputSwitchPosition switch_position;
        int16_t encoder_delta;
    };
};

struct InputAbsSendDoneEvent {};

// The channel 0 message, natural alignment, little-endian.
struct InputCommonEvent {
    InputPacketType packet_type;
    union {
        InputEvent input;
        InputAbsSendDoneEvent abs_send_done;
    };
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(InputCommonEvent) == 6);
static_assert(offsetof(InputCommonEvent, packet_type) == 0);
static_assert(offsetof(InputCommonEvent, input) == 2);
static_assert(offsetof(InputEvent, device) == 0);
static_assert(offsetof(InputEvent, button_event) == 2);
static_assert(offsetof(InputEvent, switch_position) == 2);
static_assert(offsetof(InputEvent, encoder_delta) == 2);
static_assert(offsetof(InputButtonEvent, action) == 1);

// Service entry of "InputSrv"; never returns.
int32_t input_srv(void* p);

// Encoder delta callback of the quadrature decoder (interrupt context).
void input_qei_callback(int16_t delta_pos, void* context);
// GPIO edge callback of every input pin (interrupt context).
void input_isr_key(void* context);
