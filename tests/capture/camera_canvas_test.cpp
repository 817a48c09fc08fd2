// Canvases and frame borders against computed pixels.

#include <gtest/gtest.h>

#include "capture/camera_canvas.hpp"
#include "support/checked.hpp"

namespace zolmi::capture {
namespace {

using Rgb = std::array<int, 3>;

// Reads one pixel of a tightly packed BGRA picture and turns it into red, green, blue order, so
// the expectations can be written as RGB.
Rgb pixel(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {bgra[i + 2], bgra[i + 1], bgra[i]};
}

// All four bytes of each pixel are 100, alpha included, so a pixel that still reads {100, 100,
// 100} was not painted.
std::vector<std::uint8_t> grey(std::uint32_t w, std::uint32_t h) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 100);
}

TEST(FrameBorder, Thickness) {
    struct Case {
        Frame frame;
        std::uint32_t w, h, c;
    };
    // The numbers fit height / 80 for coral, white and amber and height / 18 for the patterned
    // frames, rounded down: 1080 / 80 = 13.5 gives 13, 1080 / 18 gives 60. The 4 x 4 case shows a
    // minimum of 3, as 4 / 18 would be 0.
    const Case cases[] = {{Frame::coral, 1280, 720, 9},   {Frame::geometric, 1280, 720, 40},
                          {Frame::coral, 1920, 1080, 13}, {Frame::white, 1920, 1080, 13},
                          {Frame::amber, 1920, 1080, 13}, {Frame::confetti, 1920, 1080, 60},
                          {Frame::coral, 320, 240, 3},    {Frame::botanical, 320, 240, 13},
                          {Frame::geometric, 4, 4, 3},    {Frame::none, 1280, 720, 0}};
    for (const auto& c : cases) EXPECT_EQ(frame_border_thickness(c.frame, c.w, c.h), c.c) << c.w << "x" << c.h;
}

TEST(FrameBorder, PaintsOnlyTheBorderInItsColours) {
    auto picture = grey(1280, 720);
    paint_camera_frame_border(picture, 1280, 720, Frame::coral);
    // The border is 9 pixels thick here, so 8 is its last column or row on the near sides, and 711
    // = 720 - 9 and 1271 = 1280 - 9 are the first on the far sides.
    for (auto [x, y] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 0}, {8, 300}, {600, 8}, {600, 711}, {1271, 400}, {1279, 719}}) {
        EXPECT_EQ(pixel(picture, 1280, x, y), (Rgb{255, 77, 41})) << x << "," << y;
    }
    // This point and the next are the outermost corners of the inside, where an error of one pixel
    // would show.
    EXPECT_EQ(pixel(picture, 1280, 9, 9), (Rgb{100, 100, 100}));
    EXPECT_EQ(pixel(picture, 1280, 1270, 710), (Rgb{100, 100, 100}));

    picture = grey(1280, 720);
    paint_camera_frame_border(picture, 1280, 720, Frame::geometric);
    EXPECT_EQ(pixel(picture, 1280, 0, 0), (Rgb{255, 77, 41}));
    // The geometric border is 40 thick at this size, and its colour changes at x = 40.
    EXPECT_EQ(pixel(picture, 1280, 40, 0), (Rgb{87, 131, 225}));

    // On a picture this small the borders of opposite sides meet, so no grey may remain.
    auto tiny = grey(4, 4);
    paint_camera_frame_border(tiny, 4, 4, Frame::amber);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel(tiny, 4, x, y), (Rgb{255, 176, 32}));
    }
}

TEST(FrameBorder, PatternPixels) {
    struct Case {
        Frame frame;
        std::uint32_t x, y;
        Rgb colour;
    };
    const Case cases[] = {
        {Frame::confetti, 0, 0, {248, 243, 232}},  {Frame::confetti, 10, 0, {247, 214, 81}},
        {Frame::confetti, 20, 7, {85, 183, 156}},  {Frame::botanical, 20, 20, {68, 120, 82}},
        {Frame::botanical, 0, 0, {214, 231, 207}},
    };
    for (const auto& c : cases) {
        auto picture = grey(100, 100);
        // The arguments 40 and 100 are the border thickness and the picture width. No height is
        // passed.
        frame_border_pixel(c.frame, 40, 100, c.x, c.y, picture);
        EXPECT_EQ(pixel(picture, 100, c.x, c.y), c.colour) << c.x << "," << c.y;
    }
    // A pixel beyond the picture is skipped.
    auto small = grey(2, 2);
    // Pixel (5, 5) at width 2 would start at byte (5 * 2 + 5) * 4 = 60, past the 16 bytes of the
    // picture.
    frame_border_pixel(Frame::coral, 3, 2, 5, 5, small);
    EXPECT_EQ(small, grey(2, 2));
}

TEST(Canvas, FlatColoursAndTheSunsetGradient) {
    CameraEffectsStore store;
    auto ink = paint_canvas_bgra(Canvas::ink, {0, 0, 0}, 8, 4, store);
    ASSERT_HAS_VALUE(ink);
    EXPECT_EQ(pixel(*ink, 8, 3, 3), (Rgb{10, 13, 22}));
    auto cream = paint_canvas_bgra(Canvas::cream, {0, 0, 0}, 8, 4, store);
    ASSERT_HAS_VALUE(cream);
    EXPECT_EQ(pixel(*cream, 8, 0, 0), (Rgb{250, 246, 240}));
    // The solid canvas takes its colour from the argument; the zeros given to ink and cream do not
    // show in their results.
    auto solid = paint_canvas_bgra(Canvas::solid, {1, 2, 3}, 8, 4, store);
    ASSERT_HAS_VALUE(solid);
    EXPECT_EQ(pixel(*solid, 8, 7, 3), (Rgb{1, 2, 3}));
    auto sunset = paint_canvas_bgra(Canvas::sunset, {0, 0, 0}, 1280, 720, store);
    ASSERT_TRUE(sunset);
    // The gradient runs from the bottom left to the top right corner. The middle is their mean:
    // green (77 + 176) / 2 = 126.5 appears as 127, blue (41 + 33) / 2 = 37.
    EXPECT_EQ(pixel(*sunset, 1280, 0, 719), (Rgb{255, 77, 41}));
    EXPECT_EQ(pixel(*sunset, 1280, 1279, 0), (Rgb{255, 176, 33}));
    EXPECT_EQ(pixel(*sunset, 1280, 640, 360), (Rgb{255, 127, 37}));
}

TEST(Canvas, ImagesCoverThePictureCentredAndCustomNeedsAnImage) {
    CameraEffectsStore store;
    // The store is new and holds no custom image. Both the painting and the building function must
    // report this with the same text.
    auto missing = paint_canvas_bgra(Canvas::custom, {0, 0, 0}, 64, 48, store);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), kCustomUnavailableText);
    auto built = build_canvas_background(Canvas::custom, {0, 0, 0}, 64, 48, store);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), kCustomUnavailableText);

    // The built-in studio image on a portrait picture: scaled to 3414 x 1920,
    // the window starts at column 1167, so the middle column shows the
    // image's middle.
    auto portrait = paint_canvas_bgra(Canvas::studio, {0, 0, 0}, 1080, 1920, store);
    ASSERT_TRUE(portrait) << portrait.error().to_string();
    const auto& studio = (CHECKED_VALUE(builtin_backgrounds()))[2];
    // Byte offset of the centre pixel of the 1920 pixel wide source image.
    const std::size_t mid = (static_cast<std::size_t>(540) * 1920 + 960) * 4;
    // The built-in images are stored as RGBA, so red comes first here, unlike in the painted
    // canvas.
    const Rgb image_middle{studio->rgba[mid], studio->rgba[mid + 1], studio->rgba[mid + 2]};
    const Rgb got = pixel(*portrait, 1080, 540, 960);
    // Scaling mixes neighbouring pixels, so the colours need to match closely but not exactly.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], image_middle[c], 3);

    // The same kind of canvas, delivered as a planar YUV frame instead of BGRA bytes.
    auto yuv = build_canvas_background(Canvas::aurora, {0, 0, 0}, 640, 480, store);
    ASSERT_TRUE(yuv) << yuv.error().to_string();
    EXPECT_EQ((*yuv)->width, 640);
    EXPECT_EQ((*yuv)->format, AV_PIX_FMT_YUV420P);
}

}  // namespace
}  // namespace zolmi::capture
