// Camera compositing: the filter graph's text and sizes, the lighting rules,
// composited pixels inside and outside the person's mask, and the failure
// path (reported once per combination of settings).

#include <gtest/gtest.h>

#include "capture/camera_compositor.hpp"
#include "support/checked.hpp"

namespace zolmi::capture {
namespace {

TEST(EffectGraph, BlurSizes) {
    struct Case {
        std::uint32_t w, h, sw, sh, lr, cr;
    };
    // The blur works on a quarter-size copy. The radii fit scaled width / 24 for luma and half of
    // that for chroma, rounded down: 1280 gives 320, then 13, then 6. They stop at 1, as the 16 x
    // 16 case shows, where 4 / 24 would be 0.
    const Case cases[] = {{1280, 720, 320, 180, 13, 6}, {1920, 1080, 480, 270, 20, 10}, {640, 480, 160, 120, 6, 3},
                          {320, 240, 80, 60, 3, 1},     {16, 16, 4, 4, 1, 1}};
    for (const auto& c : cases) {
        const BlurSizes b = blur_sizes(c.w, c.h);
        EXPECT_EQ(b.scaled_width, c.sw) << c.w;
        EXPECT_EQ(b.scaled_height, c.sh) << c.w;
        EXPECT_EQ(b.luma_radius, c.lr) << c.w;
        EXPECT_EQ(b.chroma_radius, c.cr) << c.w;
    }
}

TEST(EffectGraph, TouchUpSizes) {
    struct Case {
        std::uint32_t w, h;
        float strength;
        std::uint32_t sw, sh;
        double opacity;
    };
    // The opacity fits 0.8 - 0.5 * strength: 0.5 gives 0.55 and 0.01 gives 0.795. It is the share
    // of the sharp picture in the blend, so a stronger touch-up lowers it and also shrinks the
    // copy that is scaled back up. All expected sizes are even.
    const Case cases[] = {{1280, 720, 0.5f, 232, 130, 0.55},
                          {1280, 720, 1.0f, 160, 90, 0.3},
                          {1280, 720, 0.01f, 420, 236, 0.795},
                          {640, 480, 0.5f, 116, 86, 0.55}};
    for (const auto& c : cases) {
        const TouchUpSizes t = touch_up_sizes(c.w, c.h, touch_up_percent(c.strength));
        EXPECT_EQ(t.scaled_width, c.sw) << c.strength;
        EXPECT_EQ(t.scaled_height, c.sh) << c.strength;
        EXPECT_NEAR(t.opacity, c.opacity, 1e-9) << c.strength;
    }
    // Strength becomes a whole percentage by rounding: 0.4 goes to 0, 50.4 to 50 and 0.5 up to 1.
    EXPECT_EQ(touch_up_percent(0.004f), 0);
    EXPECT_EQ(touch_up_percent(0.504f), 50);
    EXPECT_EQ(touch_up_percent(0.005f), 1);
}

TEST(EffectGraph, TheTextOfTheBlurExample) {
    EffectGraphKey key;
    key.width = 1280;
    key.height = 720;
    key.mask_width = 256;
    key.mask_height = 256;
    key.touch_up = touch_up_percent(0.5f);
    key.background = Background::blur;
    key.auto_lighting = true;
    // The sizes come from the helpers tested above: 320:180 with radii 13 and 6 from the blur,
    // 232:130 and 0.550 from the touch-up. The lut stretches mask values 76.5..178.5 to 0..1 and
    // smooths them with t * t * (3 - 2t): value 102 gives t = 0.25, then 0.156, about 40 of 255.
    // The colorlevels filter is named but has no levels in the text, even with lighting on.
    EXPECT_EQ(effect_graph_text(key),
              "buffer@camera=video_size=1280x720:pix_fmt=bgra:time_base=1/30:pixel_aspect=1/1,format=yuva420p[cam];"
              "buffer@mask=video_size=256x256:pix_fmt=gray:time_base=1/30:pixel_aspect=1/1[m];[m]scale=1280:720:"
              "flags=bicubic,format=gray,lut=c0='st(0,clip((val-76.50)/102.00,0,1));255*ld(0)*ld(0)*(3-2*ld(0))'"
              "[mask];[cam]split[person][scene];[scene]scale=320:180:flags=fast_bilinear,format=yuv420p,boxblur="
              "luma_radius=13:luma_power=2:chroma_radius=6:chroma_power=2,scale=1280:720:flags=bilinear[back];"
              "[person][mask]alphamerge[fg];[back][fg]overlay=format=yuv420:eof_action=pass[mix];[mix]split[sharp]"
              "[soft];[soft]scale=232:130:flags=bilinear,scale=1280:720:flags=bilinear[softened];[sharp][softened]"
              "blend=all_mode=normal:all_opacity=0.550,format=bgra,colorlevels@light,buffersink@out");
    EffectGraphKey plain;
    plain.width = 64;
    plain.height = 48;
    // With nothing requested the camera source feeds the sink directly, without any conversion of
    // the pixel format.
    EXPECT_EQ(effect_graph_text(plain),
              "buffer@camera=video_size=64x48:pix_fmt=bgra:time_base=1/30:pixel_aspect=1/1,buffersink@out");
}

TEST(Lighting, LevelsAndGain) {
    struct Case {
        float gain, lo, hi, out;
    };
    // A gain above 1 brightens by lowering the input white point, with the output left at 1. A
    // gain below 1 darkens by lowering the output maximum instead. 1.005 is close enough to 1 to
    // give neutral levels.
    const Case cases[] = {{1.2f, 0.01984f, 0.81349f, 1.0f}, {0.9f, 0.02646f, 1.0f, 0.92f}, {1.005f, 0.0f, 1.0f, 1.0f}};
    for (const auto& c : cases) {
        const LightingLevels l = lighting_levels(c.gain);
        EXPECT_NEAR(l.input_min, c.lo, 1e-5) << c.gain;
        EXPECT_NEAR(l.input_max, c.hi, 1e-5) << c.gain;
        EXPECT_NEAR(l.output_max, c.out, 1e-5) << c.gain;
    }
    const auto flat = [](std::uint8_t v) { return std::vector<std::uint8_t>(64 * 64 * 4, v); };
    LightingController dark;
    dark.measure(flat(64), 64, 64, 1.0f);  // L = 0.251: target 1.6
    // One measurement moves the gain 15 percent of the way from 1 to its target: 1 + 0.15 * 0.6 =
    // 1.09, and for the bright picture 1 - 0.15 * 0.15 = 0.9775.
    EXPECT_NEAR(dark.gain, 1.09f, 0.001f);
    LightingController bright;
    bright.measure(flat(153), 64, 64, 1.0f);  // L = 0.6: target 0.85
    EXPECT_NEAR(bright.gain, 0.9775f, 0.0001f);
    // Only every sixth output is measured.
    for (int i = 0; i < 5; ++i) bright.measure(flat(10), 64, 64, 1.0f);
    EXPECT_NEAR(bright.gain, 0.9775f, 0.0001f);
    // The first call was measured and the next five were skipped, so this seventh call is the next
    // one that counts.
    bright.measure(flat(10), 64, 64, 1.0f);
    EXPECT_GT(bright.gain, 1.0f);
}

// A 64 x 48 picture: left half red, right half green; the mask marks the
// left half as the person.
CameraEffectsMessage message(EffectSettings settings, core::Instant at, bool with_mask = true) {
    CameraEffectsMessage m;
    m.frame.width = 64;
    m.frame.height = 48;
    m.frame.captured_at = at;
    m.frame.pixels.resize(64 * 48 * 4);
    for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t* p = m.frame.pixels.data() + (y * 64 + x) * 4;
            // Bytes are in BGRA order: blue, then green for the right half, then red for the left
            // half, then opaque alpha.
            p[0] = 0;
            p[1] = x < 32 ? 0 : 200;
            p[2] = x < 32 ? 220 : 0;
            p[3] = 255;
        }
    }
    if (with_mask) {
        // The mask is smaller than the picture and is scaled up to it: 8 of 16 columns cover 32 of
        // 64 pixels, exactly the red half.
        SegmentationMask mask{16, 16, std::vector<std::uint8_t>(256, 0)};
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 8; ++x) mask.bytes[y * 16 + x] = 255;
        }
        m.mask = std::move(mask);
    }
    m.settings = settings;
    return m;
}

// Collects what the compositor hands to its two callbacks. Tests declare it before the compositor,
// whose callbacks refer to it, so it is destroyed later.
struct Collected {
    std::vector<CapturedFrame> frames;
    std::vector<std::string> reports;
};

TEST(Compositor, RemovedBackgroundKeepsThePersonAndShowsTheCanvas) {
    Collected got;
    CameraEffectsStore store;
    // The sink's return value tells the compositor whether to go on delivering; true keeps the
    // frames coming.
    CameraCompositor compositor([&](CapturedFrame f) { got.frames.push_back(std::move(f)); return true; },
                                [&](const std::string& t) { got.reports.push_back(t); }, store);
    EffectSettings settings;
    settings.background = Background::remove;
    settings.canvas = Canvas::solid;
    settings.canvas_rgb = {0, 0, 255};
    const auto start = core::Instant{};
    // Capture times rise by 33 ms, about 30 frames per second. The checks below look at the last
    // frame that came out.
    for (int i = 0; i < 4; ++i) compositor.handle(message(settings, start + std::chrono::milliseconds(33 * i)));
    ASSERT_TRUE(got.reports.empty()) << got.reports.front();
    ASSERT_FALSE(got.frames.empty());
    const auto& frame = got.frames.back();
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = frame.pixels.data() + (y * 64 + x) * 4;
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    // Both points lie 24 pixels from the mask's edge at x = 32, outside the zone where the scaled
    // mask mixes person and canvas.
    const auto person = at(8, 24), background = at(56, 24);
    // Limits are used instead of exact values because the overlay works in YUV with reduced colour
    // resolution, which shifts the colours slightly.
    EXPECT_GT(person[0], 180);  // red person kept
    EXPECT_LT(person[2], 40);
    EXPECT_LT(background[1], 40);  // the green scene is gone
    EXPECT_GT(background[2], 200);  // the blue canvas shows
    ASSERT_TRUE(compositor.graph_key());
    // The mask's size belongs to the key because the mask source in the graph is declared with it.
    EXPECT_EQ(compositor.graph_key()->mask_width, 16u);
}

TEST(Compositor, GraphKeyDecidesRebuilds) {
    Collected got;
    CameraEffectsStore store;
    CameraCompositor compositor([&](CapturedFrame f) { got.frames.push_back(std::move(f)); return true; }, nullptr,
                                store);
    EffectSettings settings;
    settings.background = Background::blur;
    settings.strength = 0.50f;
    compositor.handle(message(settings, core::Instant{}));
    const auto text = compositor.graph_text();
    ASSERT_TRUE(text);
    // 0.504 rounds to 50 percent like 0.50, and the frame border is not part of the graph, so
    // neither change may alter the text.
    settings.strength = 0.504f;  // same percent
    settings.frame = Frame::coral;
    compositor.handle(message(settings, core::Instant{} + std::chrono::milliseconds(33)));
    EXPECT_EQ(compositor.graph_text(), text);
    settings.canvas = Canvas::cream;  // part of the key even while blurring
    compositor.handle(message(settings, core::Instant{} + std::chrono::milliseconds(66)));
    EXPECT_EQ(compositor.graph_key()->canvas, Canvas::cream);

    // Original without touch-up or lighting: no graph, only the border.
    EffectSettings plain;
    plain.frame = Frame::coral;
    got.frames.clear();
    compositor.handle(message(plain, core::Instant{}, false));
    // The key left by the blur is gone, so a message that needs no effects also drops the old
    // graph.
    EXPECT_FALSE(compositor.graph_key());
    ASSERT_EQ(got.frames.size(), 1u);
    // Index 2 is the red byte of the first pixel.
    EXPECT_EQ(got.frames[0].pixels[2], 255);  // coral border at (0, 0)
    EXPECT_EQ(got.frames[0].pixels[(24 * 64 + 8) * 4 + 2], 220);  // the inside untouched
    // No settings at all: unchanged, no border.
    auto bare = message(plain, core::Instant{}, false);
    // Missing settings differ from default ones: even the border is left out.
    bare.settings.reset();
    const auto original = bare.frame.pixels;
    got.frames.clear();
    compositor.handle(std::move(bare));
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].pixels, original);
}

TEST(Compositor, OriginalWithATinyStrengthRunsTheGraphAndKeepsThePicture) {
    Collected got;
    CameraEffectsStore store;
    CameraCompositor compositor([&](CapturedFrame f) { got.frames.push_back(std::move(f)); return true; }, nullptr,
                                store);
    EffectSettings settings;
    // Not zero, yet it rounds to 0 percent. The strength still counts as a request, so a graph is
    // built, one that merely passes the picture through.
    settings.strength = 0.004f;
    auto m = message(settings, core::Instant{}, false);
    const auto original = m.frame.pixels;
    compositor.handle(std::move(m));
    ASSERT_TRUE(compositor.graph_text());
    EXPECT_EQ(CHECKED_VALUE(compositor.graph_text()),
              "buffer@camera=video_size=64x48:pix_fmt=bgra:time_base=1/30:pixel_aspect=1/1,buffersink@out");
    ASSERT_EQ(got.frames.size(), 1u);
    // Exact equality is possible because the frame stays BGRA from source to sink.
    EXPECT_EQ(got.frames[0].pixels, original);
}

TEST(Compositor, FailuresDropFramesAndAreReportedOncePerSettings) {
    Collected got;
    CameraEffectsStore store;
    CameraCompositor compositor([&](CapturedFrame f) { got.frames.push_back(std::move(f)); return true; },
                                [&](const std::string& t) { got.reports.push_back(t); }, store);
    EffectSettings settings;
    settings.background = Background::blur;
    auto failing = [&](EffectSettings s) {
        auto m = message(s, core::Instant{});
        // The mask slot can hold an error text instead of a mask, which is how a failed
        // segmentation reaches the compositor.
        m.mask = std::string("segmentation model missing at /nowhere");
        return m;
    };
    compositor.handle(failing(settings));
    // Same settings and same failure: the frame is dropped again, but no second report follows.
    compositor.handle(failing(settings));
    EXPECT_TRUE(got.frames.empty());
    ASSERT_EQ(got.reports.size(), 1u);
    EXPECT_EQ(got.reports[0],
              "Camera background effect is unavailable. Choose Original to continue. (segmentation model missing at "
              "/nowhere)");
    settings.strength = 0.3f;  // other settings: reported again
    compositor.handle(failing(settings));
    EXPECT_EQ(got.reports.size(), 2u);
    // This message carries a real mask, so it succeeds, and the same failure after it is reported
    // anew.
    compositor.handle(message(settings, core::Instant{}));  // a success clears the memory
    compositor.handle(failing(settings));
    EXPECT_EQ(got.reports.size(), 3u);
    // New settings are needed here, as the failure just reported for 0.3 would otherwise keep this
    // one silent.
    settings.strength = 0.6f;
    auto no_mask = message(settings, core::Instant{}, false);
    compositor.handle(std::move(no_mask));
    ASSERT_EQ(got.reports.size(), 4u);
    // A missing mask is a failure of its own with its own reason, distinct from a mask that
    // carries an error text.
    EXPECT_NE(got.reports[3].find("(no mask for this frame)"), std::string::npos);

    // A removed background on a missing custom image.
    settings.background = Background::remove;
    settings.canvas = Canvas::custom;
    // The mask is fine this time; the failure comes from the canvas, as the store has no custom
    // image.
    compositor.handle(message(settings, core::Instant{}));
    EXPECT_NE(got.reports.back().find(std::string(kCustomUnavailableText)), std::string::npos);
}

TEST(Compositor, AfterTheSinkSaysNoMoreNothingReachesIt) {
    int calls = 0;
    CameraEffectsStore store;
    // The sink declines on its very first frame, so the two later messages must not reach it.
    CameraCompositor compositor([&](CapturedFrame) { ++calls; return false; }, nullptr, store);
    EffectSettings settings;
    for (int i = 0; i < 3; ++i) compositor.handle(message(settings, core::Instant{}, false));
    EXPECT_EQ(calls, 1);
}

TEST(Compositor, AutomaticLightingBrightensADarkPicture) {
    Collected got;
    CameraEffectsStore store;
    CameraCompositor compositor([&](CapturedFrame f) { got.frames.push_back(std::move(f)); return true; }, nullptr,
                                store);
    EffectSettings settings;
    settings.auto_lighting = true;
    // One measurement took a dark picture to 1.09 above, short of the 1.1 asked for below, so
    // several are needed. With every sixth output measured, 14 outputs give three measurements:
    // the 1st, 7th and 13th.
    for (int i = 0; i < 14; ++i) {
        auto m = message(settings, core::Instant{} + std::chrono::milliseconds(33 * i), false);
        // Keeps the opaque alpha and sets every colour byte to 40, which makes the whole picture a
        // uniform dark grey.
        for (auto& byte : m.frame.pixels) byte = byte == 255 ? 255 : 40;
        compositor.handle(std::move(m));
    }
    EXPECT_GT(compositor.lighting().gain, 1.1f);
    // Holds after the last frame, which follows the measurement on the 13th output and so runs
    // with the newest gain.
    EXPECT_EQ(compositor.applied_gain(), compositor.lighting().gain);
    ASSERT_FALSE(got.frames.empty());
    EXPECT_GT(got.frames.back().pixels[(24 * 64 + 8) * 4], 40);  // brighter than it came
}

}  // namespace
}  // namespace zolmi::capture
