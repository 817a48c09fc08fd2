/*
 * Checks when the control bar over the webcam bubble shows, where it sits and when it goes. A test
 * starts a simulated desktop, places the bubble, moves the cursor or presses the button, then
 * calls tick() by hand. HoverState carries what one tick learned to the next, so each result has
 * to be passed on. The time is an argument, which lets the 0.9 s delay be checked without
 * sleeping.
 */
#include "shell/webcam_controls.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "shell/overlay_app.hpp"
#include "support/checked.hpp"

namespace zolmi::shell {
namespace {

namespace desktop = platform::desktop;
namespace fw = platform::framework;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The app is built by start() and not by a constructor, because scale, monitor and window list
// differ between tests. Until app_ is filled, the accessors would dereference an empty optional.
class WebcamControlsTest : public testing::Test {
protected:
    void start(double scale, desktop::Rect bounds) {
        app_.emplace(test::overlay_options({"webcam", "webcam-controls"}, scale, bounds));
    }
    fw::AppHandle& app() { return app_->app(); }
    fw::Window bubble() { return app_->window("webcam"); }
    fw::Window controls() { return app_->window("webcam-controls"); }
    void place_bubble(std::int32_t x, std::int32_t y, std::uint32_t size) {
        ASSERT_TRUE(bubble().set_size(fw::PhysicalSize{size, size}));
        ASSERT_TRUE(bubble().set_position(fw::PhysicalPosition{x, y}));
    }
    HoverState tick(const HoverState& previous, Clock::time_point now) {
        return webcam_controls_hover_tick(app(), previous, now);
    }
    bool controls_visible() { return CHECKED_VALUE(controls().is_visible()); }

    std::optional<test::OverlayApp> app_;
};

TEST_F(WebcamControlsTest, ThePointerNearTheBubbleRevealsTheControlsWhichGoNineTenthsOfASecondAfterItLeft) {
    start(1.5, {0, 0, 2880, 1620});
    place_bubble(300, 300, 360);  // logical 200, 200, 240 x 240
    const auto t0 = Clock::now();
    auto& desk = app().desktop();

    // Hidden bubble: nothing shows, slow polling.
    desk.set_cursor_position({310, 310});
    HoverState state = tick({}, t0);
    EXPECT_FALSE(state.fast);
    EXPECT_FALSE(controls_visible());

    ASSERT_TRUE(bubble().show());
    // 10 logical (15 physical) pixels left of the bubble: within the 27 px margin.
    desk.set_cursor_position({285, 400});
    state = tick(state, t0);
    EXPECT_TRUE(state.fast);
    EXPECT_EQ(state.last_near, t0);
    ASSERT_TRUE(controls_visible());
    // The bar is 198 physical or 132 logical pixels wide, so its left edge is 200 + 240 / 2 - 132
    // / 2 = 254 logical, times 1.5 = 381.
    EXPECT_EQ(controls().outer_position()->x, 381);  // logical 254, 294: over the bubble's middle
    EXPECT_EQ(controls().outer_position()->y, 441);
    EXPECT_EQ(controls().outer_size()->width, 198u);
    EXPECT_TRUE(CHECKED_VALUE(controls().ignores_cursor_events()) == false);
    EXPECT_EQ(CHECKED_VALUE(desk.display_affinity(controls().hwnd())), desktop::DisplayAffinity::exclude_from_capture);

    // 20 logical pixels away: kept until 0.9 s after the pointer was last near.
    desk.set_cursor_position({270, 400});
    // x = 270 is 30 px left of the bubble, past the 27 px margin, so last_near stays at t0 and the
    // delay counts from there.
    state = tick(state, t0 + 850ms);
    EXPECT_TRUE(controls_visible());
    EXPECT_EQ(state.last_near, t0);
    // The limit is inclusive: exactly 900 ms hides the bar and clears last_near.
    state = tick(state, t0 + 900ms);
    EXPECT_FALSE(controls_visible());
    EXPECT_FALSE(state.last_near);

    // Back near, then the bubble goes: the controls go at the next tick.
    desk.set_cursor_position({400, 310});
    state = tick(state, t0 + 1s);
    ASSERT_TRUE(controls_visible());
    ASSERT_TRUE(bubble().hide());
    // Only 50 ms have passed since the pointer was near: a hidden bubble takes the bar with it
    // without the delay.
    state = tick(state, t0 + 1050ms);
    EXPECT_FALSE(controls_visible());
    EXPECT_FALSE(state.fast);
}

TEST_F(WebcamControlsTest, ADragOfTheBubbleHidesTheControlsUntilTheButtonIsReleased) {
    start(1.0, {0, 0, 1920, 1080});
    place_bubble(100, 100, 240);
    ASSERT_TRUE(bubble().show());
    const auto t0 = Clock::now();
    auto& desk = app().desktop();
    desk.set_cursor_position({110, 110});  // on the bubble, clear of the controls
    HoverState state = tick({}, t0);
    ASSERT_TRUE(controls_visible());

    desk.set_key_down(desktop::kVkLeftButton, true);
    state = tick(state, t0 + 50ms);
    EXPECT_TRUE(state.held);
    EXPECT_FALSE(controls_visible());
    desk.set_cursor_position({900, 900});  // dragged off the bubble, button still down
    // The pointer is now far from the bubble, yet held stays set because the button is still down.
    state = tick(state, t0 + 100ms);
    EXPECT_TRUE(state.held);
    EXPECT_FALSE(controls_visible());
    desk.set_key_down(desktop::kVkLeftButton, false);
    desk.set_cursor_position({120, 120});
    state = tick(state, t0 + 150ms);
    EXPECT_FALSE(state.held);
    EXPECT_TRUE(controls_visible());
}

TEST_F(WebcamControlsTest, TheControlsSitOverTheBubbleFollowItAndStayInsideTheWorkArea) {
    start(1.0, {0, 0, 1920, 1080});
    place_bubble(100, 100, 240);
    ASSERT_TRUE(bubble().show());
    ASSERT_TRUE(reveal_webcam_controls(app()));
    // The bubble's middle is 100 + 120 = 220 on both axes; taking off half of the 132 x 52 bar
    // gives 154 and 194.
    EXPECT_EQ(controls().outer_position()->x, 154);
    EXPECT_EQ(controls().outer_position()->y, 194);
    EXPECT_EQ(controls().outer_size()->height, 52u);

    ASSERT_TRUE(bubble().set_position(fw::PhysicalPosition{500, 950}));  // partly below the screen
    ASSERT_TRUE(follow_webcam_with_controls(app()));
    EXPECT_EQ(controls().outer_position()->x, 554);
    // Centred, the bar would span 1044 to 1096, so it is pushed up to end at 1080.
    EXPECT_EQ(controls().outer_position()->y, 1080 - 52);

    // The pointer on the controls: they stay under it while the bubble moves.
    app().desktop().set_cursor_position({560, 1040});
    (void)tick(HoverState{.last_near = std::nullopt, .held = false, .fast = true}, Clock::now());
    ASSERT_TRUE(bubble().set_position(fw::PhysicalPosition{300, 300}));
    ASSERT_TRUE(follow_webcam_with_controls(app()));
    // Following the bubble would have given 300 + 120 - 66 = 354.
    EXPECT_EQ(controls().outer_position()->x, 554);
    app().desktop().set_cursor_position({0, 0});
    (void)tick(HoverState{.last_near = std::nullopt, .held = false, .fast = true}, Clock::now());

    // Hidden controls are left alone.
    ASSERT_TRUE(controls().hide());
    // The pointer has left the bar, so only its being hidden keeps it at 554; the call still
    // reports success.
    ASSERT_TRUE(follow_webcam_with_controls(app()));
    EXPECT_EQ(controls().outer_position()->x, 554);
}

TEST_F(WebcamControlsTest, WithoutEitherWindowATickChangesNothing) {
    app_.emplace(test::overlay_options({"webcam"}));
    ASSERT_TRUE(app_->window("webcam").show());
    HoverState previous{.last_near = Clock::now(), .held = true, .fast = true};
    // The previous state has its fields set, so this shows that a missing window resets the state
    // instead of passing the old one through.
    EXPECT_EQ(webcam_controls_hover_tick(app(), previous), HoverState{});
    EXPECT_EQ(reveal_webcam_controls(app()).error().to_string(), "webcam controls window missing");
}

}  // namespace
}  // namespace zolmi::shell
