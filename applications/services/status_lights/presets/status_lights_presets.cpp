/*
 * Holds the free routine that all presets share and the table the service indexes by preset
 * number.
 */
#include "services/status_lights/presets/status_lights_presets.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

void status_lights_preset_free_instance(void* instance) {
    mivo_check(instance);
    mivo_free(instance);
}

// Slot 0 is Off, and its null entry tells the service to stop PWM instead of running a preset.
const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetMax] = {
    nullptr,
    &status_lights_preset_static_color,
    &status_lights_preset_fade,
    &status_lights_preset_rainbow_gradient,
};
