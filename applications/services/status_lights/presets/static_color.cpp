/*
 * The static colour preset: alloc stores the command's colour, and each run copies it unchanged to
 * the output.
 */
#include "services/status_lights/presets/status_lights_presets.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

namespace {

struct StaticColor {
    Color color;
};

void* static_color_alloc(Color color) {
    StaticColor* instance = static_cast<StaticColor*>(mivo_malloc(sizeof(StaticColor)));
    instance->color = color;
    return instance;
}

void static_color_run(void* instance, Color* output) {
    mivo_check(instance && output);
    *output = static_cast<StaticColor*>(instance)->color;
}

} // namespace

// The 1000 ms period only re-sends the same colour, since the service also runs the preset once as
// soon as it starts.
const StatusLightsPresetBase status_lights_preset_static_color = {
    1000, static_color_alloc, status_lights_preset_free_instance, static_color_run};
