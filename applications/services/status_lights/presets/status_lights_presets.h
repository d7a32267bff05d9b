#pragma once
// LED presets: each recomputes the colour on its own period.

#include "services/status_lights/status_lights.h"

struct StatusLightsPresetBase {
    int period_ms;
    void* (*alloc)(Color color);
    void (*free)(void* instance);
    // `output` comes in black.
    void (*run)(void* instance, Color* output);
};

// Every preset keeps one heap block as its instance.
void status_lights_preset_free_instance(void* instance);

extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;

// Indexed by StatusLightsPreset; Off has no entry.
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetMax];
