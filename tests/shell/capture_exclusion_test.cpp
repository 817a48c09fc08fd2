// Keeping the program's own windows out of captures, and the preview frame
// around the source being chosen.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_context/app_context.hpp"
#include "capture/capture_exclusion.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "recording/source_highlight.hpp"
#include "shell/log_capture.hpp"
#include "shell/overlays.hpp"
#include "shell/recorder_host.hpp"
#include "shell/placement.hpp"
#include "shell/source_highlight_window.hpp"
#include "shell/window_helpers.hpp"
#include "shell/declared_app.hpp"
#include "support/checked.hpp"

namespace zolmi::shell {
namespace {

using test::declared_app;

namespace framework = platform::framework;
using platform::desktop::Desktop;
using platform::desktop::DisplayAffinity;
using framework::test::LoopThread;

// Sets the capture-exclusion variable for one scope. A null value removes it, so a value inherited
// from the shell cannot steer the test. The destructor unsets the variable and does not restore an
// earlier value.
struct OverrideVariable {
    explicit OverrideVariable(const char* value) {
        if (value) {
            ::setenv(capture::kCaptureExclusionVariable, value, 1);
        } else {
            ::unsetenv(capture::kCaptureExclusionVariable);
        }
    }
    ~OverrideVariable() { ::unsetenv(capture::kCaptureExclusionVariable); }
};

// Reads a 1x1 area and packs its blue, green, red bytes into 0xAARRGGBB with alpha forced to FF:
// bytes F2 F2 F2 give 0xFFF2F2F2. A failed read returns 0, which no successful read can produce
// because of that alpha.
std::uint32_t pixel(Desktop& desktop, std::int32_t x, std::int32_t y) {
    auto bitmap = desktop.read_screen({x, y, 1, 1});
    if (!bitmap) return 0;
    const auto& p = CHECKED_VALUE(bitmap).bgra;
    return 0xFF000000u | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// A fatal assertion in here ends this helper only, not the calling test. The label in the message
// tells which window failed.
void place(const framework::AppHandle& app, std::string_view label, std::int32_t x, std::int32_t y) {
    auto window = app.get_window(label);
    ASSERT_TRUE(window) << label;
    ASSERT_TRUE(set_window_bounds(*window, x, y, 40, 40));
    ASSERT_TRUE(window->show());
}

TEST(CaptureExclusion, ACapturedFrameLeavesOutTheOverlaysButKeepsTrailAndWebcam) {
    OverrideVariable env(nullptr);
    auto desktop = std::make_shared<Desktop>();
    LoopThread loop(declared_app(desktop));
    auto app = loop.handle();
    // Built hidden like the declared windows, so that place() sizes and shows it in the same way
    // as the others.
    auto notes = framework::WindowBuilder(app, "notes", "index.html#notes").visible(false).build();
    ASSERT_TRUE(notes);
    // Over Notepad (light grey) on the built-in desktop.
    const std::vector<std::pair<std::string, std::int32_t>> excluded = {
        {"stop-controls", 200}, {"recording-hint", 260}, {"source-highlight", 320}, {"area-select", 380},
        {"notes", 440}};
    const std::vector<std::pair<std::string, std::int32_t>> captured = {{"cursor-trail", 500}, {"webcam", 560}};
    // The windows are 40 wide and 60 apart, so they do not overlap, and x + 10 at height 310 falls
    // inside the one placed at (x, 300).
    for (const auto& [label, x] : excluded) place(app, label, x, 300);
    for (const auto& [label, x] : captured) place(app, label, x, 300);
    const std::uint32_t notepad = 0xFFF2F2F2;
    // Sampled from stop-controls, which stands at x 200. The value is kept because the last check
    // expects this same colour once the window is captured again.
    const std::uint32_t overlay = pixel(*desktop, 210, 310);
    ASSERT_NE(overlay, notepad);  // before: every overlay is in the picture

    for (const auto& [label, x] : excluded) exclude_window_from_capture(app, label);
    for (const auto& [label, x] : excluded) {
        // An excluded window is skipped by the screen read, which then returns the Notepad colour
        // below it. Visibility is checked separately because hiding the window would give the same
        // pixel.
        EXPECT_EQ(pixel(*desktop, x + 10, 310), notepad) << label;
        EXPECT_TRUE(CHECKED_VALUE(app.get_window(label)->is_visible())) << label;  // still shown to the user
    }
    // The trail overlay and the bubble are transparent: what their pages draw
    // (a trail point, the camera) is in the picture where they lie.
    ASSERT_TRUE(app.emit_to("cursor-trail", "cursor-trail-point",
                            core::json::OrderedValue{{"x", 10}, {"y", 10}, {"visible", true}}));
    ASSERT_TRUE(app.emit_to("webcam", "webcam-start", nullptr));
    // The trail point (10, 10) inside the window at (500, 300) is screen pixel (510, 310), the
    // very one read here.
    for (const auto& [label, x] : captured) EXPECT_NE(pixel(*desktop, x + 10, 310), notepad) << label;

    // The policy turns exclusion off: the next call takes the flag back off.
    OverrideVariable never("never");
    // The variable changed after the first call, so this passes only if the policy is read again
    // on each call and an affinity already set is actively removed.
    exclude_window_from_capture(app, "stop-controls");
    EXPECT_EQ(CHECKED_VALUE(desktop->display_affinity(app.get_window("stop-controls")->hwnd())), DisplayAffinity::none);
    EXPECT_EQ(pixel(*desktop, 210, 310), overlay);
}

TEST(CaptureExclusion, AFailingAffinityChangeIsLoggedAndLeavesTheWindowAsItWas) {
    OverrideVariable env(nullptr);
    auto desktop = std::make_shared<Desktop>();
    LoopThread loop(declared_app(desktop));
    auto app = loop.handle();
    const auto hwnd = app.get_window("recording-hint")->hwnd();
    // Created after the application is up, so that records written during its start do not count
    // towards the single warning expected below.
    test::LogCapture log;
    desktop->fail_display_affinity(hwnd, true);
    exclude_window_from_capture(app, "recording-hint");
    EXPECT_EQ(CHECKED_VALUE(desktop->display_affinity(hwnd)), DisplayAffinity::none);
    auto warnings = log.at_least(core::log::Level::warn);
    // Asserted rather than expected, since the lines below index into the list and into its
    // fields.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "SetWindowDisplayAffinity failed: Access is denied. (os error 5)");
    ASSERT_EQ(warnings[0].fields.size(), 2u);
    // Fields are compared by position and as text, so reordering them in the warning breaks this
    // test.
    EXPECT_EQ(warnings[0].fields[0].value, "recording-hint");
    EXPECT_EQ(warnings[0].fields[1].value, "17");
    exclude_window_from_capture(app, "no-such-window");  // nothing to do
}

// ---- the preview frame ----

struct Bounds {
    std::int32_t x, y;
    std::uint32_t width, height;
};

// Uses the outer position and size, so the result is the whole window rectangle in screen
// coordinates.
Bounds bounds_of(const framework::Window& w) {
    auto p = CHECKED_VALUE(w.outer_position());
    auto s = CHECKED_VALUE(w.outer_size());
    return {p.x, p.y, s.width, s.height};
}

// Rounding goes to the nearest integer with halves away from zero: -10.5 becomes -11, 20.5 becomes
// 21 and 640.5 becomes 641. The minimum size is judged before rounding: 1.9 would round to 2, yet
// that frame stays hidden, while 2.4 is shown with width 2.
TEST(SourceHighlight, PlacesTheFrameExactlyOverTheRectangle) {
    auto desktop = std::make_shared<Desktop>();
    LoopThread loop(declared_app(desktop));
    auto app = loop.handle();
    auto frame = CHECKED_VALUE(app.get_window(kSourceHighlightLabel));
    struct Case {
        recording::SourceHighlightRectDto rect;
        bool shown;
        Bounds expected;
    };
    const std::vector<Case> cases = {
        {{10, 20, 1.9, 100}, false, {}},
        {{-10.5, 20.5, 2.4, 300}, true, {-11, 21, 2, 300}},
        {{100, 200, 640.5, 480}, true, {100, 200, 641, 480}},
    };
    for (const auto& c : cases) {
        // Starts each case hidden, so a visible frame can only come from the call under test and
        // not from the case before.
        ASSERT_TRUE(frame.hide());
        // A rectangle that is too small still counts as success; it just shows no frame.
        ASSERT_TRUE(show_source_highlight(app, c.rect));
        EXPECT_EQ(CHECKED_VALUE(frame.is_visible()), c.shown);
        if (!c.shown) continue;
        auto b = bounds_of(frame);
        EXPECT_EQ(b.x, c.expected.x);
        EXPECT_EQ(b.y, c.expected.y);
        EXPECT_EQ(b.width, c.expected.width);
        EXPECT_EQ(b.height, c.expected.height);
        EXPECT_TRUE(CHECKED_VALUE(frame.ignores_cursor_events()));
        EXPECT_TRUE(CHECKED_VALUE(frame.is_always_on_top()));
        EXPECT_FALSE(CHECKED_VALUE(frame.is_focusable()));
    }
    // The preview is no capture: it is not excluded.
    EXPECT_EQ(CHECKED_VALUE(desktop->display_affinity(frame.hwnd())), DisplayAffinity::none);
    // Values beyond the target type stop at its limit (1e12 gives 2^31 - 1, 1e20 gives 2^32 - 1)
    // and NaN gives 0. A plain cast of such doubles would be undefined behaviour in C++.
    EXPECT_EQ(round_to_i32(1e12), 2147483647);
    EXPECT_EQ(round_to_i32(std::nan("")), 0);
    EXPECT_EQ(round_to_u32(1e20, 2), 4294967295u);
    ASSERT_TRUE(hide_source_highlight(app));
    EXPECT_FALSE(CHECKED_VALUE(frame.is_visible()));
}

TEST(SourceHighlight, TheRecordingFrameIsLeftAloneByThePreviewCommands) {
    OverrideVariable env(nullptr);
    auto desktop = std::make_shared<Desktop>();
    LoopThread loop(declared_app(desktop));
    auto app = loop.handle();
    AppRecorderHost host(app.downgrade());
    recording::show_source_highlight_window(host, 400, 300, {400, 300, 800, 600});
    auto frame = CHECKED_VALUE(app.get_window(kSourceHighlightLabel));
    const Bounds before = bounds_of(frame);
    // 400 - 8 = 392 on the left, and 800 + 2 * 8 = 816 across.
    EXPECT_EQ(before.x, 392);  // 8 outside the recorded area at scale 1
    EXPECT_EQ(before.width, 816u);
    // Both preview commands report success but must change nothing while the recording frame is
    // up: x stays 392 instead of moving to the preview's 0, and the frame stays visible after the
    // hide.
    EXPECT_TRUE(show_source_highlight(app, {0, 0, 100, 100}));
    EXPECT_TRUE(hide_source_highlight(app));
    EXPECT_TRUE(CHECKED_VALUE(frame.is_visible()));
    EXPECT_EQ(bounds_of(frame).x, before.x);
    // The recording frame is excluded: a captured frame shows what is below.
    EXPECT_EQ(pixel(*desktop, 395, 303), 0xFFF2F2F2u);
    // The dismissal of the set-up overlays hides it whatever the recorder shows.
    EXPECT_TRUE(hide_source_highlight_window(app));
    EXPECT_FALSE(CHECKED_VALUE(frame.is_visible()));
    // Ends the highlight begun through this host while the host and the application still exist.
    recording::clear_source_highlight(host);
}

}  // namespace
}  // namespace zolmi::shell
