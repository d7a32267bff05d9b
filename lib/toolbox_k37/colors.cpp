/*
 * Converts an HSV colour to RGB in integer steps: zero saturation gives grey at once, otherwise
 * the hue region decides which channel carries the value and which two carry the rising and
 * falling ramps.
 */
#include "toolbox/colors.h"

toolbox::Color color_hsv_to_rgb(ColorHsv hsv) {
    const unsigned v = hsv.v;
    const unsigned s = hsv.s;
    if(s == 0) return {hsv.v, hsv.v, hsv.v};

    // Six regions of 43 hue steps; 215 to 255 all fall into the last one.
    const unsigned region = hsv.h / 43u;
    // Position within the region scaled to 0..252: hue 50 gives region 1 and rem (50 - 43) * 6 =
    // 42.
    const unsigned rem = (hsv.h - region * 43u) * 6u;

    const auto p = static_cast<uint8_t>((v * (255u - s)) >> 8);
    const auto q = static_cast<uint8_t>((v * (255u - ((s * rem) >> 8))) >> 8);
    const auto t = static_cast<uint8_t>((v * (255u - ((s * (255u - rem)) >> 8))) >> 8);
    const auto val = hsv.v;

    switch(region) {
    case 0:
        return {val, t, p};
    case 1:
        return {q, val, p};
    case 2:
        return {p, val, t};
    case 3:
        return {p, q, val};
    case 4:
        return {t, p, val};
    default:
        return {val, p, q};
    }
}
