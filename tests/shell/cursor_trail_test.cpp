/*
 * Drives the cursor trail overlay on a simulated desktop: the tests start and stop it, press keys
 * and move the pointer, then look at the window's flags, the annotation mode and the events sent
 * to the pages. Key presses are noticed by a background thread, so their effects are awaited with
 * eventually, while the results of direct calls are mostly checked at once. Whether a trail is
 * available is asked without an application handle, so that state outlives a single fixture and
 * each test has to end with the trail stopped. Events are compared as text made of the target, a
 * space and the JSON payload, with * as the target of a broadcast.
 */
#include "shell/cursor_trail.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/desktop/input_timeline.hpp"
#include "shell/overlay_app.hpp"
#include "shell/settings.hpp"
#include "support/checked.hpp"

namespace zolmi::shell {
namespace {

namespace desktop = platform::desktop;
namespace fw = platform::framework;

// Holds the application in an optional because each test chooses its own windows and monitor
// before it is built.
class CursorTrailTest : public testing::Test {
protected:
    // With false the application has no cursor-trail window, which is how the missing-window
    // errors are reached.
    void start(bool with_overlay) {
        std::vector<std::string> windows;
        if (with_overlay) windows.push_back("cursor-trail");
        app_.emplace(test::overlay_options(windows));
    }
    // Also runs after a fatal assertion, so the trail is stopped while the application it uses
    // still exists. The check covers a test that ended before building one.
    void TearDown() override {
        if (app_) stop_cursor_trail(app());
    }
    fw::AppHandle& app() { return app_->app(); }
    // Searches the whole history of the event, not just the latest entry. The match is on exact
    // text, including how the JSON writes its numbers.
    bool sent(std::string_view event, const std::string& entry) {
        auto all = app_->events(event);
        return std::find(all.begin(), all.end(), entry) != all.end();
    }

    std::optional<test::OverlayApp> app_;
};

TEST_F(CursorTrailTest, TheOverlayCoversTheAreaIsRecordedFollowsAControlGestureAndStopsWithTheRecording) {
    start(true);
    auto window = app_->window("cursor-trail");
    // A width of 1 is answered with success but starts no session, so the window stays hidden and
    // no trail is available.
    ASSERT_TRUE(start_cursor_trail(app(), RectF{0, 0, 1, 600}));  // too narrow: no overlay
    EXPECT_FALSE(CHECKED_VALUE(window.is_visible()));
    EXPECT_FALSE(cursor_trail_available());

    auto started = start_cursor_trail(app(), RectF{100, 50, 800, 600});
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_TRUE(cursor_trail_available());
    EXPECT_TRUE(CHECKED_VALUE(window.is_visible()));
    EXPECT_TRUE(CHECKED_VALUE(window.ignores_cursor_events()));  // clicks reach what is recorded
    EXPECT_TRUE(CHECKED_VALUE(window.is_always_on_top()));
    // The area and the window agree one to one here because the monitor is unscaled.
    EXPECT_EQ(window.outer_position()->x, 100);
    EXPECT_EQ(window.outer_size()->width, 800u);
    // The drawings belong in the recording: the overlay is captured with the screen.
    auto& desk = app().desktop();
    EXPECT_EQ(CHECKED_VALUE(desk.display_affinity(window.hwnd())), desktop::DisplayAffinity::none);
    auto pixels = CHECKED_VALUE(desk.read_screen({400, 300, 1, 1}));
    EXPECT_EQ(pixels.bgra[2], 0x6A);  // the overlay's fill, not the screen under it

    // Control together with a Windows key is no flare.
    desk.set_cursor_position({400, 250});
    // The Windows key goes down first, so that there is no moment with Control held alone, which
    // would count as the gesture.
    desk.set_key_down(desktop::kVkLeftWin, true);
    desk.set_key_down(desktop::kVkControl, true);
    // A check that nothing happens has to let time pass: the trail thread gets 200 ms in which it
    // could have sent a point.
    EXPECT_FALSE(fw::test::eventually([&] { return !app_->events("cursor-trail-point").empty(); },
                                      std::chrono::milliseconds(200)));
    desk.set_key_down(desktop::kVkLeftWin, false);
    desk.set_key_down(desktop::kVkControl, false);

    // The generic Control key reads as held through its sided code too: the
    // gesture draws at the pointer, relative to the overlay, and owns
    // annotation mode until it is released.
    desk.set_key_down(desktop::kVkControl, true);
    // The pointer at (400, 250) less the overlay's corner (100, 50) gives (300, 200).
    EXPECT_TRUE(fw::test::eventually(
        [&] { return sent("cursor-trail-point", R"(cursor-trail {"x":300.0,"y":200.0,"visible":true})"); }));
    EXPECT_TRUE(annotation_mode_active(app()));
    desk.set_key_down(desktop::kVkControl, false);
    // Releasing the key sends one last point with visible false and its coordinates reset to 0,
    // which tells the page to stop drawing.
    EXPECT_TRUE(fw::test::eventually(
        [&] { return sent("cursor-trail-point", R"(cursor-trail {"x":0,"y":0,"visible":false})"); }));
    EXPECT_FALSE(annotation_mode_active(app()));
    EXPECT_TRUE(sent("annotation-mode", "* true"));

    stop_cursor_trail(app());
    EXPECT_FALSE(cursor_trail_available());
    // The window may be hidden a little after the stop returns, so this waits. A failed query
    // counts as still visible and keeps the wait going.
    EXPECT_TRUE(fw::test::eventually([&] { return !window.is_visible().value_or(true); }));
}

TEST_F(CursorTrailTest, PointsAreLogicalUnitsFromTheOverlaysCornerOnAScaledMonitor) {
    // Builds the application directly, since start() offers no way to set the scale of 1.5 or a
    // monitor that begins at x 1920.
    app_.emplace(test::overlay_options({"cursor-trail"}, 1.5, {1920, 0, 2880, 1620}));
    ASSERT_TRUE(start_cursor_trail(app(), RectF{1920, 0, 2880, 1620}));
    EXPECT_EQ(app_->window("cursor-trail").outer_position()->x, 1920);
    app().desktop().set_cursor_position({1930, 100});
    app().desktop().set_key_down(desktop::kVkLeftControl, true);
    // (1930 - 1920) / 1.5 = 6.67 and 100 / 1.5 = 66.67. The corner is subtracted in physical
    // pixels before the division; dividing 1930 alone would give 1286.67.
    EXPECT_TRUE(fw::test::eventually([&] {
        return sent("cursor-trail-point", R"(cursor-trail {"x":6.666666666666667,"y":66.66666666666667,"visible":true})");
    }));
    app().desktop().set_key_down(desktop::kVkLeftControl, false);
}

TEST_F(CursorTrailTest, WithoutTheOverlayWindowTheStartFailsAndNoThreadRuns) {
    start(false);
    auto started = start_cursor_trail(app(), RectF{0, 0, 800, 600});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), "cursor trail window missing");
    EXPECT_FALSE(cursor_trail_available());
    // Even switching drawing off needs the window, and this path reports its absence with a
    // different text from the start.
    EXPECT_EQ(set_cursor_trail_enabled(app(), false).error().to_string(), "Annotation window missing");
    // A stop without a session still tells the pages.
    stop_cursor_trail(app());
    EXPECT_EQ(app_->events("annotation-mode").back(), "* false");
}

TEST_F(CursorTrailTest, DrawingIsSwitchedOnOnlyDuringARecordingAndEscapeEndsIt) {
    start(true);
    auto window = app_->window("cursor-trail");
    // A refusal outside a recording is a successful result holding false, not an error. That is
    // why the result and its value are checked separately, and why neither an event nor a visible
    // window may follow.
    auto refused = set_cursor_trail_enabled(app(), true);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(app_->events("annotation-mode").empty());
    EXPECT_FALSE(CHECKED_VALUE(window.is_visible()));

    ASSERT_TRUE(start_cursor_trail(app(), RectF{0, 0, 800, 600}));
    auto on = set_cursor_trail_enabled(app(), true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    EXPECT_TRUE(annotation_mode_active(app()));
    // While drawing is on, the overlay must receive the mouse, the opposite of the click-through
    // state it has during a plain recording.
    EXPECT_FALSE(CHECKED_VALUE(window.ignores_cursor_events()));  // the pen takes the mouse

    // A Control press while the user draws neither takes the mode nor ends it on release.
    auto& desk = app().desktop();
    desk.set_key_down(desktop::kVkRightControl, true);
    EXPECT_TRUE(fw::test::eventually([&] { return !app_->events("cursor-trail-point").empty(); }));
    desk.set_key_down(desktop::kVkRightControl, false);
    EXPECT_TRUE(fw::test::eventually(
        [&] { return sent("cursor-trail-point", R"(cursor-trail {"x":0,"y":0,"visible":false})"); }));
    // The mode belongs to whoever switched it on. The user did so here, so releasing Control hides
    // the point but leaves the mode active, unlike in the gesture test where the release ends it.
    EXPECT_TRUE(annotation_mode_active(app()));

    // Escape is picked up by the trail thread, so the end of the mode, the click-through flag and
    // the event each need their own wait.
    desk.set_key_down(desktop::kVkEscape, true);
    EXPECT_TRUE(fw::test::eventually([&] { return !annotation_mode_active(app()); }));
    desk.set_key_down(desktop::kVkEscape, false);
    EXPECT_TRUE(fw::test::eventually([&] { return window.ignores_cursor_events().value_or(false); }));
    // The pages hear of it just after the window lets the mouse through.
    EXPECT_TRUE(fw::test::eventually([&] {
        // Taken once, so that the emptiness check and the last entry are judged on the same list
        // while events may still be arriving.
        const auto modes = app_->events("annotation-mode");
        return !modes.empty() && modes.back() == "* false";
    }));
}

TEST_F(CursorTrailTest, AStopOnTheMainThreadNeverWaitsForTheTrailThreadThere) {
    start(true);
    ASSERT_TRUE(start_cursor_trail(app(), RectF{0, 0, 800, 600}));
    // Held Control makes the trail thread call into the main thread (raising
    // the overlays); a join on the main thread would wait for itself.
    app().desktop().set_key_down(desktop::kVkLeftControl, true);
    // Waiting for a point proves that the trail thread is running and has seen the held key before
    // the stop is tried.
    ASSERT_TRUE(fw::test::eventually([&] { return !app_->events("cursor-trail-point").empty(); }));
    // Runs the stop on the main thread and blocks the test until it returns, so a stop that joined
    // the trail thread there would hang the test at this line.
    auto ran = app().run_on_main_thread_and_wait<bool>([this]() -> core::Result<bool> {
        stop_cursor_trail(app());
        return true;
    });
    ASSERT_TRUE(ran);
    // The stop on the main thread may return before the trail thread has finished, so both the
    // session's end and the hiding are awaited.
    EXPECT_TRUE(fw::test::eventually([] { return !cursor_trail_available(); }));
    EXPECT_TRUE(fw::test::eventually([&] { return !app_->window("cursor-trail").is_visible().value_or(true); }));
    app().desktop().set_key_down(desktop::kVkLeftControl, false);
}

TEST_F(CursorTrailTest, PenColourAndWidthAreReadStrictlyAndStoredWithTheirEvents) {
    start(true);
    auto store = CHECKED_VALUE(open_settings_store(app()));
    struct WidthCase {
        core::json::OrderedValue stored;
        double read;
    };
    // Both limits, 2 and 14, are accepted. Anything else reads as the default 6: 14.5 and 20 are
    // not clamped to 14, and the string "8" is not converted to a number.
    for (const auto& c : std::vector<WidthCase>{{14, 14}, {2, 2}, {14.5, 6}, {20, 6}, {"8", 6}, {1.5, 6}}) {
        store->set(std::string(settings_key::annotation_width), c.stored);
        EXPECT_EQ(get_annotation_width(app()), c.read) << c.stored.dump();
    }
    // An unknown colour such as red reads as the default #ff4d29. The values are put straight into
    // the store, because the setter would refuse them.
    for (const auto& [stored, read] : std::vector<std::pair<std::string, std::string>>{
             {"#34d399", "#34d399"}, {"#FF4D29", "#ff4d29"}, {"red", "#ff4d29"}}) {
        store->set(std::string(settings_key::annotation_color), stored);
        EXPECT_EQ(get_annotation_color(app()), read) << stored;
    }

    // The setter matches the spelling exactly: the upper-case form of a known colour is refused.
    EXPECT_EQ(set_annotation_color(app(), "#FF4D29").error().to_string(), "Unknown annotation color");
    ASSERT_TRUE(set_annotation_color(app(), "#c084fc"));
    EXPECT_EQ(get_annotation_color(app()), "#c084fc");
    // One entry in the list also proves that the refused colour before it sent no event.
    EXPECT_EQ(app_->events("annotation-color"), std::vector<std::string>{R"(* "#c084fc")"});
    // 1.99 is not rounded up to 2. NaN needs care: it fails every ordered comparison, so a check
    // for below 2 or above 14 alone would let it through.
    for (double refused : {14.5, 1.99, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(set_annotation_width(app(), refused).error().to_string(), "Pen width must be between 2 and 14");
    }
    ASSERT_TRUE(set_annotation_width(app(), 14));
    EXPECT_EQ(get_annotation_width(app()), 14);
    // The width travels as a double, so 14 appears in the event as 14.0.
    EXPECT_EQ(app_->events("annotation-width"), std::vector<std::string>{"* 14.0"});

    // A failed save answers its error and leaves memory as it was, with no event.
    app_->fail_saves(true);
    auto color = set_annotation_color(app(), "#ffffff");
    ASSERT_FALSE(color);
    EXPECT_NE(color.error().to_string().find("No space left"), std::string::npos) << color.error().to_string();
    EXPECT_EQ(get_annotation_color(app()), "#c084fc");
    EXPECT_FALSE(set_annotation_width(app(), 3));
    EXPECT_EQ(get_annotation_width(app()), 14);
    // The counts are still one each, from the successful calls above, so the failed saves
    // announced nothing.
    EXPECT_EQ(app_->events("annotation-color").size(), 1u);
    EXPECT_EQ(app_->events("annotation-width").size(), 1u);

    ASSERT_TRUE(clear_annotations(app()));
    // The clear goes to the overlay alone, not to every page as the mode, colour and width events
    // do.
    EXPECT_EQ(app_->events("annotation-clear").back(), "cursor-trail null");
}

}  // namespace
}  // namespace zolmi::shell
