/*
 * Runs the LED preset named over the link. The link's receive thread checks each command and
 * copies it into an 8-slot message queue. The event loop's queue callback then replaces the
 * running preset, and a periodic loop timer calls that preset's run and writes the result to PWM.
 * The preset instance is touched only by the queue callback and the timer, both on the loop's
 * thread.
 */
#include "services/status_lights/status_lights.h"

#include "services/intercom/intercom.h"
#include "services/status_lights/presets/status_lights_presets.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/event_loop_timer.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/record.h"
#include "mivo_hal_pwm.h"

#include <cstring>

namespace {

constexpr const char* kTag = "StatusLights";
constexpr uint32_t kQueueLength = 8;

} // namespace

struct StatusLights {
    MivoEventLoop* event_loop;
    MivoMessageQueue* command_queue;
    MivoEventLoopTimer* timer;
    Intercom* intercom;
    // Null while Off, and before the first command.
    void* preset_instance;
    // Null for Off, otherwise the table entry whose instance is preset_instance.
    const StatusLightsPresetBase* preset_api;
};

namespace {

// Runs on each timer tick and once directly when a preset starts. The output starts black, so any
// channel the preset leaves alone goes out as zero.
void status_lights_run_pattern(void* context) {
    StatusLights* instance = static_cast<StatusLights*>(context);
    mivo_check(instance && instance->preset_api && instance->preset_instance);
    Color output = {0, 0, 0};
    instance->preset_api->run(instance->preset_instance, &output);
    mivo_hal_pwm_set_rgb(output.r, output.g, output.b);
}

void status_lights_execute_command(StatusLights* instance, const StatusLightsCommand& command) {
    // Checked on arrival; anything else here is a broken invariant.
    mivo_check(command.preset < StatusLightsPresetMax);
    // The old instance is freed and its timer stopped before anything new is chosen, so the timer
    // never runs a freed instance. With no instance there is no timer to stop.
    if(instance->preset_instance) {
        instance->preset_api->free(instance->preset_instance);
        instance->preset_instance = nullptr;
        mivo_event_loop_timer_stop(instance->timer);
    }
    // The index is below Max, as checked above. A null entry means Off: the PWM stops and neither
    // a timer nor an instance is left.
    instance->preset_api = status_lights_preset_list[command.preset];
    if(!instance->preset_api) {
        mivo_hal_pwm_stop();
        return;
    }
    mivo_check(instance->preset_api->period_ms > 0);
    mivo_hal_pwm_start();
    instance->preset_instance = instance->preset_api->alloc(command.color);
    mivo_check(instance->preset_instance);
    // The timer starts before the first run, and the direct call shows the new colour at once
    // instead of one period later.
    mivo_event_loop_timer_start(
        instance->timer, mivo_ms_to_ticks(static_cast<uint32_t>(instance->preset_api->period_ms)));
    status_lights_run_pattern(instance);
}

void status_lights_queue_callback(MivoEventLoopObject* object, void* context) {
    StatusLights* instance = static_cast<StatusLights*>(context);
    mivo_check(instance);
    mivo_check(object == instance->command_queue);
    StatusLightsCommand command;
    // A zero wait is enough, because the In event means a message is waiting.
    mivo_check(mivo_message_queue_get(instance->command_queue, &command, 0) == MivoStatusOk);
    status_lights_execute_command(instance, command);
}

// On the link's receive thread: check and copy only. A full queue holds the
// link up until the loop takes a command.
void status_lights_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    StatusLights* instance = static_cast<StatusLights*>(context);
    mivo_check(instance && data);
    // Only a message of exactly 4 bytes is taken. A shorter or longer one is logged and dropped.
    if(data_size != sizeof(StatusLightsCommand)) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Dropped command of %lu bytes",
            static_cast<unsigned long>(data_size));
        return;
    }
    StatusLightsCommand command;
    std::memcpy(&command, data, sizeof(command));
    // Compared as a byte: the wire may hold any value.
    const uint8_t preset = static_cast<const uint8_t*>(data)[0];
    if(preset >= StatusLightsPresetMax) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Dropped command with unknown preset %u",
            static_cast<unsigned>(preset));
        return;
    }
    mivo_check(mivo_message_queue_put(instance->command_queue, &command, MivoWaitForever) == MivoStatusOk);
}

} // namespace

// The loop and the queue exist before the channel callback is set, because a command can arrive as
// soon as it is. The record is created last.
StatusLights* status_lights_alloc() {
    StatusLights* instance = static_cast<StatusLights*>(mivo_malloc(sizeof(StatusLights)));
    instance->event_loop = mivo_event_loop_alloc();
    instance->command_queue = mivo_message_queue_alloc(kQueueLength, sizeof(StatusLightsCommand));
    mivo_event_loop_subscribe_message_queue(instance->event_loop, instance->command_queue, MivoEventLoopEventIn,
        status_lights_queue_callback, instance);
    instance->timer = mivo_event_loop_timer_alloc(
        instance->event_loop, status_lights_run_pattern, MivoEventLoopTimerTypePeriodic, instance);
    instance->intercom = static_cast<Intercom*>(mivo_record_open("intercom"));
    intercom_set_rx_callback(
        instance->intercom, IntercomChannelStatusLights, status_lights_intercom_rx_callback, instance);
    mivo_record_create("status_lights", instance);
    return instance;
}

int32_t status_lights_srv(void* p) {
    (void)p;
    StatusLights* instance = status_lights_alloc();
    // The loop runs on the service's own thread. If it ever returns, the device crashes.
    mivo_event_loop_run(instance->event_loop);
    mivo_crash("StatusLightsSrv loop ended");
}
