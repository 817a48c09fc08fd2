// The recording controls bar and the hint beside it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_context/app_context.hpp"
#include "capture/capture_exclusion.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "shell/recording_controls.hpp"
#include "shell/declared_app.hpp"
#include "support/checked.hpp"

namespace zolmi::shell {
namespace {

namespace framework = platform::framework;
using platform::desktop::Desktop;
using framework::test::LoopThread;

// Starts from the built-in scenario and swaps in another Windows build number, because how the
// hint window is handled depends on it; the tests here use 22631 and 19045. The first monitor is
// fixed at 2560 x 1440 since the expected positions are worked out from that size.
std::shared_ptr<Desktop> desktop_with_build(std::string build) {
    auto scenario = platform::desktop::Scenario::builtin();
    for (auto& entry : scenario.registry) {
        if (entry.name == "CurrentBuildNumber") entry.value = std::move(build);
    }
    scenario.monitors[0].bounds = {0, 0, 2560, 1440};
    // The work area is 48 shorter than the bounds, so centring on one or the other gives different
    // results: (1440 - 396) / 2 = 522 against (1392 - 396) / 2 = 498. The parked bar is expected
    // at 522, so it is centred on the full bounds.
    scenario.monitors[0].work_area = {0, 0, 2560, 1392};
    return std::make_shared<Desktop>(scenario);
}

// Other tests of this program may leave the exclusion switch set.
framework::App controls_app(std::shared_ptr<Desktop> desktop) {
    ::unsetenv(capture::kCaptureExclusionVariable);
    // Tests that query the desktop afterwards pass in a copy of their shared_ptr, so the app and
    // the test look at the same simulated desktop.
    return test::declared_app(std::move(desktop));
}

// A window's outer position and size in physical pixels, so a bar 64 wide reads as 96 at scale
// 1.5. The defaulted comparison lets one EXPECT_EQ check all four numbers.
struct Placed {
    std::int32_t x, y;
    std::uint32_t width, height;
    bool operator==(const Placed&) const = default;
};

Placed placed(const framework::Window& w) {
    auto p = CHECKED_VALUE(w.outer_position());
    auto s = CHECKED_VALUE(w.outer_size());
    return {p.x, p.y, s.width, s.height};
}

// The bar sits 22 inside the area's left edge and is centred vertically: 300 + (800 - 396) / 2 =
// 502. Its width is what the margin leaves, held between 56 and 64, so 80 gives 58 while 1000 is
// cut to 64.
TEST(RecordingControls, LayoutOverTheRecordedArea) {
    auto desktop = desktop_with_build("22631");
    LoopThread loop(controls_app(desktop));
    auto app = loop.handle();
    ASSERT_TRUE(init_recording_hint_window(app));
    auto bar = CHECKED_VALUE(app.get_window("stop-controls"));
    struct Case {
        recording::SourceHighlightRectDto area;
        Placed expected;
    };
    const std::vector<Case> cases = {
        {{500, 300, 60, 800}, {522, 502, 56, 396}},    // 60 - 22 = 38, raised to 56
        {{500, 300, 80, 800}, {522, 502, 58, 396}},
        {{500, 300, 1000, 800}, {522, 502, 64, 396}},
        {{500, 300, 1000, 300}, {522, 322, 64, 396}},  // lower than the bar: top + 22
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(set_recording_controls_layout(app, c.area, std::nullopt));
        EXPECT_EQ(placed(bar), c.expected) << c.area.width << "x" << c.area.height;
    }
    // The bar has to take clicks and stay above the recorded windows, yet must not appear in the
    // recording itself.
    EXPECT_FALSE(CHECKED_VALUE(bar.ignores_cursor_events()));
    EXPECT_TRUE(CHECKED_VALUE(bar.is_always_on_top()));
    EXPECT_EQ(CHECKED_VALUE(desktop->display_affinity(bar.hwnd())), platform::desktop::DisplayAffinity::exclude_from_capture);
    // No area: parked at the left of the primary monitor, centred vertically.
    ASSERT_TRUE(set_recording_controls_layout(app, std::nullopt, std::nullopt));
    EXPECT_EQ(placed(bar), (Placed{22, 522, 64, 396}));
    // A webcam strip on the left: the bar sits 10 to its right.
    recording::WebcamCaptureDto webcam;
    // The size is left at its default, medium, which the expected strip width below depends on.
    webcam.enabled = true;
    webcam.layout = recording::WebcamLayoutDto::Left;
    ASSERT_TRUE(set_recording_controls_layout(app, recording::SourceHighlightRectDto{0, 0, 2560, 1392}, webcam));
    // The medium strip: 320 wide (22 % of 2560, at most 320) at 28 from the edge.
    EXPECT_EQ(placed(bar).x, 28 + 320 + 10);
    // Other layouts leave the bar at the area's left margin.
    webcam.layout = recording::WebcamLayoutDto::Right;
    // The same call with another layout has to undo the earlier shift: x goes from 358 back to 22,
    // so nothing of the previous strip is kept.
    ASSERT_TRUE(set_recording_controls_layout(app, recording::SourceHighlightRectDto{0, 0, 2560, 1392}, webcam));
    EXPECT_EQ(placed(bar).x, 22);
}

// A second display at scale 1.5 to the right of the primary one: the bar and
// its hint go onto the recorded display, not back onto the primary one.
TEST(RecordingControls, OnADisplayOfAnotherScaleTheBarAndHintStayOnThatDisplay) {
    auto scenario = platform::desktop::Scenario::builtin();
    scenario.monitors.resize(1);
    scenario.monitors[0].bounds = {0, 0, 1920, 1080};
    scenario.monitors[0].work_area = {0, 0, 1920, 1080};
    scenario.monitors[0].scale = 1.0;
    // The second monitor starts as a copy of the first, so each field that must differ has to be
    // set afterwards, the primary flag and device name included.
    auto second = scenario.monitors[0];
    second.device_name = "\\\\.\\DISPLAY2";
    second.primary = false;
    // Bounds are physical: 2880 x 1620 at 1.5 is 1920 x 1080 logical. The left edge 1920 is
    // therefore 1280 in this display's logical units, and a conversion with the primary's scale
    // would miss the expected position.
    second.bounds = {1920, 0, 2880, 1620};
    second.work_area = {1920, 0, 2880, 1620};
    second.scale = 1.5;
    scenario.monitors.push_back(second);
    LoopThread loop(controls_app(std::make_shared<Desktop>(scenario)));
    auto app = loop.handle();
    ASSERT_TRUE(init_recording_hint_window(app));
    auto bar = CHECKED_VALUE(app.get_window("stop-controls"));
    auto hint = CHECKED_VALUE(app.get_window("recording-hint"));
    auto& state = app.state<RecordingControlsHintState>();

    // The whole second display, in physical pixels.
    ASSERT_TRUE(set_recording_controls_layout(app, recording::SourceHighlightRectDto{1920, 0, 2880, 1620}, std::nullopt));
    const auto at = placed(bar);
    // Logical 1280 + 22 on that display is physical (1280 + 22) * 1.5.
    EXPECT_EQ(at.x, 1953);
    EXPECT_GE(at.y, 0);
    EXPECT_EQ(at.width, 96u);  // 64 logical at 1.5
    EXPECT_EQ(CHECKED_VALUE(bar.scale_factor()), 1.5);

    ASSERT_TRUE(bar.show());
    ASSERT_TRUE(set_recording_controls_hint(bar, state, Hint{"Pause", 100}));
    const auto beside = placed(hint);
    // The hint starts where the bar ends, 1953 + 96 = 2049. Adding the logical width 64 instead
    // would make the two overlap.
    EXPECT_EQ(beside.x, at.x + 96);  // right of the bar, on the same display
    EXPECT_EQ(CHECKED_VALUE(hint.scale_factor()), 1.5);
}

// Both size calls get the same dock state. The expanding call is given no position, so the 1248 it
// returns to must have been remembered when the bar was collapsed.
TEST(RecordingControls, CollapsingDocksToTheNearerEdgeAndExpandingComesBack) {
    auto desktop = desktop_with_build("22631");
    LoopThread loop(controls_app(desktop));
    auto app = loop.handle();
    ASSERT_TRUE(init_recording_hint_window(app));
    auto bar = CHECKED_VALUE(app.get_window("stop-controls"));
    auto& dock = app.state<ControlsDockState>();
    ASSERT_TRUE(bar.set_size(framework::LogicalSize{64, 396}));
    // 1248 + 64 / 2 = 1280 is half of 2560, so both edges are equally near and the tie goes to the
    // left.
    ASSERT_TRUE(bar.set_position(framework::LogicalPosition{1248, 400}));  // centre exactly in the middle
    auto side = set_recording_controls_size(bar, dock, 100, 64, true);
    ASSERT_TRUE(side);
    EXPECT_EQ(*side, "left");
    // Collapsing keeps the vertical centre: 400 + 396 / 2 = 598, and 598 - 100 / 2 = 548.
    EXPECT_EQ(placed(bar), (Placed{0, 548, 64, 100}));
    auto back = set_recording_controls_size(bar, dock, 396, std::nullopt, false);
    ASSERT_TRUE(back);
    // The call succeeded but holds no side, since an expanded bar is docked to neither edge.
    EXPECT_EQ(*back, std::nullopt);
    EXPECT_EQ(placed(bar).x, 1248);
    EXPECT_EQ(set_recording_controls_size(bar, dock, 721, 64, false).error().to_string(),
              "Invalid recording controls size");
    // 100 x 64 was accepted for the bar above, so this refusal comes from the window and not from
    // the numbers.
    auto hint = CHECKED_VALUE(app.get_window("recording-hint"));
    EXPECT_EQ(set_recording_controls_size(hint, dock, 100, 64, false).error().to_string(),
              "Invalid recording controls size");
}

TEST(RecordingControls, TheHintSitsBesideTheBarAndOldBuildsClipItWithARegion) {
    auto desktop = desktop_with_build("19045");
    LoopThread loop(controls_app(desktop));
    auto app = loop.handle();
    ASSERT_TRUE(init_recording_hint_window(app));
    EXPECT_TRUE(hint_region_clipping());
    auto bar = CHECKED_VALUE(app.get_window("stop-controls"));
    auto hint = CHECKED_VALUE(app.get_window("recording-hint"));
    EXPECT_FALSE(CHECKED_VALUE(hint.ignores_cursor_events()));  // clipped instead of click-through
    auto& state = app.state<RecordingControlsHintState>();

    // Hint bounds are accepted from the hint window only; the bar is turned away even with a plain
    // rectangle.
    EXPECT_EQ(set_recording_hint_bounds_command(bar, {0, 0, 10, 10}).error().to_string(),
              "Invalid recording hint bounds");
    ASSERT_TRUE(set_recording_hint_bounds_command(hint, {10, 10, 100, 50}));
    auto region = CHECKED_VALUE(desktop->window_region(hint.hwnd()));
    ASSERT_TRUE(region.has_value());
    ASSERT_EQ(region->size(), 1u);
    // The region is the given rectangle grown by 18 on the left and right, 12 above and 24 below:
    // 10 - 18 = -8, 10 - 12 = -2, 100 + 36 = 136 and 50 + 36 = 86. Negative offsets are kept, not
    // cut to zero.
    EXPECT_EQ((*region)[0], (platform::desktop::Rect{-8, -2, 136, 86}));

    ASSERT_TRUE(set_recording_controls_layout(app, std::nullopt, std::nullopt));
    ASSERT_TRUE(bar.show());
    ASSERT_TRUE(set_recording_controls_hint(bar, state, Hint{"Pause", 100}));
    EXPECT_TRUE(CHECKED_VALUE(hint.is_visible()));
    EXPECT_EQ(placed(hint).x, 22 + 64);            // right of the bar
    // The hint's number is a height along the bar, and the window's top lies 72 above that point:
    // 550 here.
    EXPECT_EQ(placed(hint).y, 522 + 100 - 72);
    EXPECT_EQ(CHECKED_VALUE(desktop->display_affinity(hint.hwnd())), platform::desktop::DisplayAffinity::exclude_from_capture);
    EXPECT_EQ(get_recording_controls_hint(state), (Hint{"Pause", 100}));
    // Near the right edge the hint goes to the left of the bar.
    ASSERT_TRUE(bar.set_position(framework::LogicalPosition{2560 - 64 - 12, 400}));
    ASSERT_TRUE(set_recording_controls_hint(bar, state, Hint{"Stop", 50}));
    // On the right the hint would reach 2484 + 64 + 216 = 2764, past the screen's 2560, so it goes
    // to 2484 - 216 = 2268.
    EXPECT_EQ(placed(hint).x, 2560 - 64 - 12 - 216);
    EXPECT_EQ(set_recording_controls_hint(hint, state, Hint{"x", 1}).error().to_string(),
              "Invalid recording controls hint");
    EXPECT_EQ(set_recording_controls_hint(bar, state, Hint{std::string(1025, 'a'), 1}).error().to_string(),
              "Invalid recording controls hint");
    // Passing no hint both hides the window and clears the stored hint, so a later read finds
    // none.
    ASSERT_TRUE(set_recording_controls_hint(bar, state, std::nullopt));
    EXPECT_FALSE(CHECKED_VALUE(hint.is_visible()));
    EXPECT_EQ(get_recording_controls_hint(state), std::nullopt);
}

}  // namespace
}  // namespace zolmi::shell
