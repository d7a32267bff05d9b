#pragma once
// The status lights service: runs the RGB LED preset that the main
// processor names on link channel 3.

#include <bit>
#include <cstddef>
#include <cstdint>

// The LED colour as the link carries it: blue, green, red.
struct Color {
    uint8_t b;
    uint8_t g;
    uint8_t r;
};
static_assert(sizeof(Color) == 3);

enum StatusLightsPreset : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetMax = 4,
};

// The channel 3 message.
struct StatusLightsCommand {
    StatusLightsPreset preset;
    Color color;
};
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(StatusLightsCommand) == 4);
static_assert(offsetof(StatusLightsCommand, preset) == 0);
static_assert(offsetof(StatusLightsCommand, color) == 1);
static_assert(offsetof(Color, b) == 0 && offsetof(Color, g) == 1 && offsetof(Color, r) == 2);

struct StatusLights;

// Service entry of "StatusLightsSrv"; never returns.
int32_t status_lights_srv(void* p);

// Loop, queue, timer, the channel 3 callback and the record "status_lights".
StatusLights* status_lights_alloc();
