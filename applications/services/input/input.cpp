/*
 * Runs the input service, which turns button and switch GPIO changes and encoder movement into
 * InputCommonEvents sent over the intercom input channel. A GPIO interrupt only raises a custom
 * event on the loop. The loop then starts a periodic timer that samples every pin until none is
 * still counting, and it reports each settled change. Encoder deltas are queued directly from
 * their callback. A single queue carries everything in order to a handler that sends one event per
 * call and logs how many events a full queue dropped.
 */
#include "services/input/input.h"

#include "services/intercom/intercom.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/record.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_qei.h"

namespace {

constexpr const char* kTag = "InputSrv";
constexpr uint32_t kQueueLength = 32;
// Example: a steady press raises the counter by one every 2 ms. It reaches 10 after 10 ticks and
// is reported on the next tick, roughly 22 ms after the first edge.
constexpr uint32_t kDebounceMs = 2;
constexpr uint16_t kDebounceCount = 10;

enum InputCustomEvent : uint32_t {
    InputCustomEventKey = 1,
};

} // namespace

struct InputKeyState {
    const InputPin* pin;
    uint16_t debounce_count;
    // The last state reported for this pin, not the raw reading.
    bool level; // true = pressed
};

struct InputSrv {
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    MivoEventLoopTimer* debounce_timer;
    InputKeyState* key_states;
    Intercom* intercom;
    // Own view of the timer: its running state changes only when the loop
    // applies a request, so a stop issued this pass would hide a new edge.
    bool debounce_active;
    // Events that found the queue full; reported from the loop.
    uint32_t dropped;
};

namespace {

// Active low.
bool input_pin_pressed(const InputPin* pin) {
    return !mivo_hal_gpio_read(pin->gpio);
}

// Interrupts and the loop both queue; never waits.
void input_queue_put(InputSrv* instance, const InputCommonEvent& event) {
    // A zero wait makes this callable from an interrupt. The drop counter is raised in a critical
    // section because interrupts and the loop both increment it.
    if(mivo_message_queue_put(instance->input_queue, &event, 0) != MivoStatusOk) {
        MivoCriticalSection guard;
        instance->dropped++;
    }
}

void input_send(InputSrv* instance, const InputPin* pin, InputAction input_action) {
    InputCommonEvent event = {};
    event.packet_type = InputPacketTypeInput;
    event.input.device = pin->device;
    switch(pin->device) {
    case InputDeviceButton:
        event.input.button_event.button = pin->button;
        event.input.button_event.action = input_action;
        break;
    case InputDeviceSwitch:
        // The next position's press tells that the switch left this one.
        if(input_action != InputActionPress) return;
        event.input.switch_position = pin->pos;
        break;
    default:
        mivo_crash("Unknown input device");
    }
    input_queue_put(instance, event);
}

void input_debounce_timer_callback(void* context) {
    InputSrv* instance = static_cast<InputSrv*>(context);
    mivo_check(instance);
    // True once any key seen so far in this pass is still counting.
    bool changing = false;
    for(size_t i = 0; i < input_pins_count; i++) {
        InputKeyState& key = instance->key_states[i];
        const bool pressed = input_pin_pressed(key.pin);
        // The counter climbs toward 10 while the pin reads pressed and falls toward 0 while it
        // reads released. A bounce pushes it both ways, so only a steady level lets it settle.
        if(pressed && key.debounce_count < kDebounceCount) {
            key.debounce_count++;
            changing = true;
            continue;
        }
        if(!pressed && key.debounce_count > 0) {
            key.debounce_count--;
            changing = true;
            continue;
        }
        // Settled; held back while an earlier key still counts.
        if(changing || key.level == pressed) continue;
        key.level = pressed;
        input_send(instance, key.pin, pressed ? InputActionPress : InputActionRelease);
    }
    // A pass with no counting key has reported every change, so sampling stops until the next
    // interrupt.
    if(!changing) {
        mivo_event_loop_timer_stop(instance->debounce_timer);
        instance->debounce_active = false;
    }
}

void input_custom_event_callback(uint32_t events, void* context) {
    InputSrv* instance = static_cast<InputSrv*>(context);
    mivo_check(instance);
    // Edges that arrive while sampling is already running do not restart the timer.
    if((events & InputCustomEventKey) && !instance->debounce_active) {
        instance->debounce_active = true;
        mivo_event_loop_timer_start(instance->debounce_timer, mivo_ms_to_ticks(kDebounceMs));
    }
}

void input_queue_callback(MivoEventLoopObject* object, void* context) {
    InputSrv* instance = static_cast<InputSrv*>(context);
    mivo_check(instance);
    mivo_check(object == instance->input_queue);

    uint32_t dropped = 0;
    {
        // Read and reset together, so an increment from an interrupt cannot slip in between and be
        // lost.
        MivoCriticalSection guard;
        dropped = instance->dropped;
        instance->dropped = 0;
    }
    if(dropped) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Queue full, %lu events dropped",
            static_cast<unsigned long>(dropped));
    }

    InputCommonEvent event;
    // Takes exactly one event per call and sends it, waiting as long as the link needs; the check
    // fails unless the whole event was accepted.
    mivo_check(mivo_message_queue_get(instance->input_queue, &event, 0) == MivoStatusOk);
    mivo_check(intercom_tx(instance->intercom, IntercomChannelInput, &event, sizeof(event), MivoWaitForever) ==
               sizeof(event));
}

} // namespace

void input_isr_key(void* context) {
    InputSrv* instance = static_cast<InputSrv*>(context);
    mivo_check(instance);
    // Only flags the loop; pins are read later, by the timer.
    mivo_event_loop_set_custom_event(instance->event_loop, InputCustomEventKey);
}

void input_qei_callback(int16_t delta_pos, void* context) {
    InputSrv* instance = static_cast<InputSrv*>(context);
    mivo_check(instance);
    InputCommonEvent event = {};
    event.packet_type = InputPacketTypeInput;
    event.input.device = InputDeviceEncoder;
    // Encoder deltas are queued as they come, with no debouncing.
    event.input.encoder_delta = delta_pos;
    input_queue_put(instance, event);
}

int32_t input_srv(void* p) {
    (void)p;
    InputSrv* instance = static_cast<InputSrv*>(mivo_malloc(sizeof(InputSrv)));
    instance->input_queue = mivo_message_queue_alloc(kQueueLength, sizeof(InputCommonEvent));
    instance->event_loop = mivo_event_loop_alloc();
    instance->debounce_timer = mivo_event_loop_timer_alloc(
        instance->event_loop, input_debounce_timer_callback, MivoEventLoopTimerTypePeriodic, instance);
    instance->key_states = static_cast<InputKeyState*>(mivo_malloc(sizeof(InputKeyState) * input_pins_count));
    instance->intercom = static_cast<Intercom*>(mivo_record_open("intercom"));

    // What is held now is reported first, in table order.
    for(size_t i = 0; i < input_pins_count; i++) {
        InputKeyState& key = instance->key_states[i];
        key.pin = &input_pins[i];
        // Keys already held at start are reported as presses now, before their interrupts are
        // enabled.
        key.level = input_pin_pressed(key.pin);
        if(key.level) input_send(instance, key.pin, InputActionPress);
        mivo_hal_gpio_add_int_callback(key.pin->gpio, key.pin->cond, input_isr_key, instance);
    }

    // Queued after the start-up presses, so it follows them in the queue.
    InputCommonEvent done = {};
    done.packet_type = InputPacketTypeAbsSendDone;
    input_queue_put(instance, done);

    mivo_event_loop_set_custom_event_callback(instance->event_loop, input_custom_event_callback, instance);
    // Events queued before the loop runs wait in the queue and are sent once it starts.
    mivo_event_loop_subscribe_message_queue(
        instance->event_loop, instance->input_queue, MivoEventLoopEventIn, input_queue_callback, instance);

    mivo_hal_qei_init();
    mivo_hal_qei_set_delta_pos_callback(input_qei_callback, instance);

    mivo_event_loop_run(instance->event_loop);
    mivo_crash("InputSrv loop ended");
}
