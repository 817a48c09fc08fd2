// What the stand-in's pages draw in their windows, as screen reads see it:
// the webcam bubble shows the camera cut to its shape, the annotation
// overlay only its trail, other pages their body.

#include "platform/framework/page_view.hpp"

#include <gtest/gtest.h>

#include "platform/camera/pattern.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::platform::framework {
namespace {

using test::LoopThread;
using test::test_context;

struct Rgb {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

Rgb rgb_of(std::uint32_t argb) {
    return {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8), static_cast<std::uint8_t>(argb)};
}

// A desktop with no windows of other programs and one 160 x 120 camera.
std::shared_ptr<desktop::Desktop> bare_desktop() {
    auto scenario = desktop::Scenario::builtin();
    scenario.windows.clear();
    desktop::Camera camera;
    camera.name = "Desk Camera";
    camera.symbolic_link = "usb#desk-cam";
    camera.modes = {{160, 120, 30, 1, "NV12"}};
    scenario.cameras = {camera};
    return std::make_shared<desktop::Desktop>(scenario);
}

// The screen's pixels over `region`, read once.
struct Screen {
    desktop::Rect region;
    desktop::Bitmap bitmap;
    Rgb at(std::int32_t x, std::int32_t y) const {
        const std::size_t i = (static_cast<std::size_t>(y - region.y) * region.width + (x - region.x)) * 4;
        return {bitmap.bgra[i + 2], bitmap.bgra[i + 1], bitmap.bgra[i]};
    }
    // The desktop's own background: red 0x20, green 0x40 under a moving blue.
    bool background(std::int32_t x, std::int32_t y) const {
        const Rgb c = at(x, y);
        return c.red == 0x20 && c.green == 0x40;
    }
};

class PageViews : public testing::Test {
protected:
    PageViews() : loop_(CHECKED_VALUE(Builder().desktop(desktop_).build(test_context()))) {}

    Window open(const std::string& label, const std::string& url, double x, double y, double width, double height,
                bool transparent = true) {
        return CHECKED_VALUE(WindowBuilder(app(), label, url)
                                 .position(x, y)
                                 .inner_size(width, height)
                                 .transparent(transparent)
                                 .focused(false)
                                 .visible(true)
                                 .build());
    }
    AppHandle& app() { return loop_.handle(); }

    Screen read(const desktop::Rect& region) { return {region, CHECKED_VALUE(desktop_->read_screen(region))}; }

    std::shared_ptr<desktop::Desktop> desktop_ = bare_desktop();
    LoopThread loop_;
};

Rgb pattern_rgb(std::uint32_t width, std::uint32_t height, std::uint64_t frame, std::uint32_t x, std::uint32_t y) {
    const auto c = camera::pattern_pixel(width, height, frame, x, y);
    return {c[2], c[1], c[0]};
}

// Whether some frame of the 160 x 120 camera, sampled at `source(x, y)`,
// gives every pixel of the window at `window` (skipping those `skip` says).
template <class Source, class Skip>
bool shows_a_camera_frame(const Screen& screen, const desktop::Rect& window, Source source, Skip skip) {
    for (std::uint64_t frame = 0; frame < 100000; ++frame) {
        bool all = true;
        for (std::int32_t y = 0; y < window.height && all; ++y) {
            for (std::int32_t x = 0; x < window.width && all; ++x) {
                if (skip(x, y)) continue;
                const auto [cx, cy] = source(x, y);
                all = screen.at(window.x + x, window.y + y) == pattern_rgb(160, 120, frame, cx, cy);
            }
        }
        if (all) return true;
    }
    return false;
}

TEST_F(PageViews, TheWebcamBubbleShowsTheCameraScaledMirroredAndCutToItsShape) {
    auto bubble = open("webcam", "index.html#webcam", 100, 100, 80, 60);
    const desktop::Rect at{100, 100, 80, 60};
    EXPECT_TRUE(read(at).background(140, 130));  // no camera before the page is told to start

    // What is told to another window does not reach this page.
    auto other = open("other", "index.html#webcam", 300, 100, 80, 60);
    ASSERT_TRUE(app().emit_to("other", "webcam-start", "usb#desk-cam"));
    EXPECT_TRUE(read(at).background(140, 130));
    EXPECT_FALSE(read({300, 100, 80, 60}).background(340, 130));
    ASSERT_TRUE(app().emit_to("webcam", "webcam-start", "usb#desk-cam"));
    EXPECT_FALSE(read(at).background(140, 130));

    // Mirrored by default (the user sees themselves as in a mirror); the
    // 160 x 120 camera halves to cover 80 x 60.
    auto none = [](std::int32_t, std::int32_t) { return false; };
    EXPECT_TRUE(shows_a_camera_frame(read(at), at,
                                     [](std::int32_t x, std::int32_t y) {
                                         return std::pair<std::uint32_t, std::uint32_t>((79 - x) * 2 + 1, y * 2 + 1);
                                     },
                                     none));
    nlohmann::json layout = {{"layout", "bubble"}, {"shape", "circle"}, {"size", "small"}, {"mirrored", false}};
    ASSERT_TRUE(app().emit("webcam-layout-changed", layout));
    auto circle = read(at);
    EXPECT_TRUE(circle.background(101, 101));   // outside the circle (an ellipse in this window)
    EXPECT_TRUE(circle.background(178, 158));
    EXPECT_FALSE(circle.background(140, 130));  // inside
    const auto outside_ellipse = [](std::int32_t x, std::int32_t y) {
        const double dx = (x + 0.5 - 40) / 40, dy = (y + 0.5 - 30) / 30;
        return dx * dx + dy * dy > 0.95;
    };
    EXPECT_TRUE(shows_a_camera_frame(circle, at,
                                     [](std::int32_t x, std::int32_t y) {
                                         return std::pair<std::uint32_t, std::uint32_t>(x * 2 + 1, y * 2 + 1);
                                     },
                                     outside_ellipse));

    // A pill: ends rounded by half the height, the middle of each edge covered.
    layout["shape"] = "pill";
    ASSERT_TRUE(app().emit("webcam-layout-changed", layout));
    auto pill = read(at);
    EXPECT_TRUE(pill.background(101, 101));
    EXPECT_FALSE(pill.background(140, 100));
    EXPECT_FALSE(pill.background(101, 130));
    layout["shape"] = "square";
    ASSERT_TRUE(app().emit("webcam-layout-changed", layout));
    EXPECT_FALSE(read(at).background(100, 100));

    // A wider window keeps the camera's middle: 160 x 120 covers 80 x 40 at
    // scale 0.5 with 10 rows cut off above and below.
    ASSERT_TRUE(bubble.set_size(LogicalSize{80, 40}));
    const desktop::Rect wide{100, 100, 80, 40};
    EXPECT_TRUE(shows_a_camera_frame(read(wide), wide,
                                     [](std::int32_t x, std::int32_t y) {
                                         return std::pair<std::uint32_t, std::uint32_t>(x * 2 + 1, y * 2 + 1 + 20);
                                     },
                                     none));

    ASSERT_TRUE(app().emit_to("webcam", "webcam-stop", nullptr));
    EXPECT_TRUE(read(at).background(140, 120));
    // Started again without a device id: the default camera.
    ASSERT_TRUE(app().emit_to("webcam", "webcam-start", nullptr));
    EXPECT_FALSE(read(at).background(140, 120));
    ASSERT_TRUE(bubble.hide());
    EXPECT_TRUE(read(at).background(140, 120));
    (void)other;
}

TEST_F(PageViews, TheAnnotationOverlayDrawsOnlyItsTrail) {
    auto overlay = open("cursor-trail", "index.html#cursor-trail", 0, 0, 400, 300);
    const desktop::Rect screen{0, 0, 400, 300};
    EXPECT_TRUE(read(screen).background(50, 40));

    ASSERT_TRUE(app().emit_to("cursor-trail", "cursor-trail-point", nlohmann::json{{"x", 50.0}, {"y", 40.0}, {"visible", true}}));
    ASSERT_TRUE(app().emit_to("cursor-trail", "cursor-trail-point", nlohmann::json{{"x", 60.0}, {"y", 40.0}, {"visible", true}}));
    auto drawn = read(screen);
    const Rgb trail = rgb_of(kTrailColour);
    EXPECT_EQ(drawn.at(50, 40), trail);
    EXPECT_EQ(drawn.at(60, 40), trail);
    EXPECT_TRUE(drawn.background(50, 60));
    EXPECT_TRUE(drawn.background(300, 200));
    // A malformed point draws nothing and breaks nothing.
    ASSERT_TRUE(app().emit_to("cursor-trail", "cursor-trail-point", nlohmann::json{{"x", "far"}, {"visible", true}}));
    EXPECT_EQ(read(screen).at(60, 40), trail);

    ASSERT_TRUE(app().emit_to("cursor-trail", "cursor-trail-point", nlohmann::json{{"x", 0}, {"y", 0}, {"visible", false}}));
    EXPECT_TRUE(read(screen).background(50, 40));
    ASSERT_TRUE(app().emit_to("cursor-trail", "cursor-trail-point", nlohmann::json{{"x", 50.0}, {"y", 40.0}, {"visible", true}}));
    ASSERT_TRUE(app().emit_to("cursor-trail", "annotation-clear", nullptr));
    EXPECT_TRUE(read(screen).background(50, 40));
    (void)overlay;
}

TEST_F(PageViews, OtherPagesFillTheirWindowTransparentOrNot) {
    auto panel = open("main", "index.html", 10, 10, 40, 40);
    auto plain = open("notes", "index.html#notes", 60, 10, 40, 40, /*transparent=*/false);
    auto screen = read({0, 0, 120, 60});
    const Rgb fill = rgb_of(kAppWindowColour);
    EXPECT_EQ(screen.at(30, 30), fill);
    EXPECT_EQ(screen.at(80, 30), fill);
    EXPECT_TRUE(screen.background(55, 30));
    EXPECT_TRUE(app().desktop().window(panel.hwnd()).value().transparent);
    EXPECT_FALSE(app().desktop().window(plain.hwnd()).value().transparent);
}

}  // namespace
}  // namespace zolmi::platform::framework
