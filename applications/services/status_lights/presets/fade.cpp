/*
 * A triangle fade preset: each run steps a wrapping 8-bit tick and multiplies each channel's top
 * bit by a level that climbs and then falls.
 */
#include "services/status_lights/presets/status_lights_presets.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"

namespace {

struct Fade {
    uint8_t tick;
    Color color;
};

void* fade_alloc(Color color) {
    Fade* instance = static_cast<Fade*>(mivo_malloc(sizeof(Fade)));
    instance->tick = 0;
    instance->color = color;
    return instance;
}

// Up 1..128, down 127..0 over 256 runs; a channel is on only from 128.
void fade_run(void* instance, Color* output) {
    mivo_check(instance && output);
    Fade* fade = static_cast<Fade*>(instance);
    const uint8_t old = fade->tick;
    fade->tick = static_cast<uint8_t>(old + 1);
    // Tick 0 gives level 1, tick 127 gives 128, tick 128 gives 127 and tick 255 gives 0. A red of
    // 200 at tick 127 becomes 1 * 128 = 128.
    const uint8_t level = old < 128 ? static_cast<uint8_t>(old + 1) : static_cast<uint8_t>(255 - old);
    output->r = static_cast<uint8_t>((fade->color.r >> 7) * level);
    output->g = static_cast<uint8_t>((fade->color.g >> 7) * level);
    output->b = static_cast<uint8_t>((fade->color.b >> 7) * level);
}

} // namespace

// A period of 10 ms makes one rise and fall of 256 runs last 2560 ms.
const StatusLightsPresetBase status_lights_preset_fade = {10, fade_alloc, status_lights_preset_free_instance, fade_run};
