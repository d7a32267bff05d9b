#include "services/status_lights/presets/status_lights_presets.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "toolbox/colors.h"

namespace {

constexpr uint8_t kSaturation = 255;
constexpr uint8_t kValue = 16;

struct RainbowGradient {
    ColorHsv color;
};

// The command's colour is not used.
void* rainbow_gradient_alloc(Color) {
    RainbowGradient* instance = static_cast<RainbowGradient*>(mivo_malloc(sizeof(RainbowGradient)));
    instance->color = {0, kSaturation, kValue};
    return instance;
}

// Red and blue trade places, so the wheel runs from blue through green to red.
void rainbow_gradient_run(void* instance, Color* output) {
    mivo_check(instance && output);
    RainbowGradient* rainbow = static_cast<RainbowGradient*>(instance);
    rainbow->color.h = static_cast<uint8_t>(rainbow->color.h + 1);
    const toolbox::Color rgb = color_hsv_to_rgb({rainbow->color.h, kSaturation, kValue});
    output->r = rgb.b;
    output->g = rgb.g;
    output->b = rgb.r;
}

} // namespace

const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {
    16, rainbow_gradient_alloc, status_lights_preset_free_instance, rainbow_gradient_run};
