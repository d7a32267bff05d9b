#pragma once
// Colour conversion for the status light.

#include <cstdint>

// Hue 0 to 255 is one full turn; saturation and value 0 to 255.
struct ColorHsv {
    uint8_t h;
    uint8_t s;
    uint8_t v;
};

namespace toolbox {
// Red, green, blue in this byte order. Kept in a namespace of its own: the
// status light's wire colour is a different `Color` ({b, g, r}).
struct Color {
    uint8_t r;
    uint8_t g;
    uint8_t b;
};
static_assert(sizeof(Color) == 3);
} // namespace toolbox

// Integer arithmetic only; the shifts divide by 256, not 255, so a full
// channel can come out as 254.
toolbox::Color color_hsv_to_rgb(ColorHsv hsv);
