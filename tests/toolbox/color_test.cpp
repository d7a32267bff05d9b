// HSV to RGB conversion, integer arithmetic with shifts by 8.

#include "toolbox/colors.h"

#include <gtest/gtest.h>

namespace {

TEST(Color, HsvToRgb) {
    struct Case {
        ColorHsv hsv;
        toolbox::Color rgb;
    };
    const Case cases[] = {
        {{0, 255, 255}, {255, 0, 0}},
        // Region starts: q = (255 * 255) >> 8 = 254, so full channels lose one.
        {{43, 255, 255}, {254, 255, 0}},
        {{86, 255, 255}, {0, 255, 0}},
        {{129, 255, 255}, {0, 254, 255}},
        {{172, 255, 255}, {0, 0, 255}},
        {{215, 255, 255}, {255, 0, 254}},
        {{128, 255, 255}, {0, 255, 252}},
        // 215 to 255 all fall into the last region.
        {{255, 255, 255}, {255, 0, 15}},
        {{0, 128, 200}, {200, 100, 99}},
        // The status light's dim rainbow starts here.
        {{1, 255, 16}, {16, 0, 0}},
        {{0, 0, 100}, {100, 100, 100}},
        {{77, 0, 100}, {100, 100, 100}},
        {{255, 0, 100}, {100, 100, 100}},
        {{200, 255, 0}, {0, 0, 0}},
    };
    for(const Case& c : cases) {
        const toolbox::Color rgb = color_hsv_to_rgb(c.hsv);
        EXPECT_EQ(rgb.r, c.rgb.r) << "h " << int{c.hsv.h} << " s " << int{c.hsv.s} << " v " << int{c.hsv.v};
        EXPECT_EQ(rgb.g, c.rgb.g) << "h " << int{c.hsv.h} << " s " << int{c.hsv.s} << " v " << int{c.hsv.v};
        EXPECT_EQ(rgb.b, c.rgb.b) << "h " << int{c.hsv.h} << " s " << int{c.hsv.s} << " v " << int{c.hsv.v};
    }
}

} // namespace
