// Choosing the window to record by pointing at it.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/window_picker.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::capture {
namespace {

using namespace std::chrono_literals;
using platform::desktop::Desktop;
using platform::desktop::InputStep;
using platform::desktop::kVkLeftButton;
using platform::framework::test::eventually;
using platform::framework::test::LoopThread;

// The two rectangles lie side by side without touching: Notes covers x 100 to 500, Mail x 600 to
// 1000, both y 100 to 400. A cursor position in the tests below therefore hits exactly one of them
// or neither, and no answer depends on which window is in front.
std::vector<WindowSource> two_windows() {
    return {{0, "notepad.exe", "Notes", 100, 100, 400, 300}, {1, "olk.exe", "Mail", 600, 100, 400, 300}};
}

// Writes down the highlight calls in order. The callbacks from highlight() keep a plain pointer to
// this object, so it has to outlive the wait that uses them; the mutex guards the list whichever
// thread calls back.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    PickerHighlight highlight() {
        return {[this](const WindowSource& w) {
                    std::lock_guard lock(mutex);
                    calls.push_back("show " + w.title);
                    return core::Status{};
                },
                [this] {
                    std::lock_guard lock(mutex);
                    calls.push_back("hide");
                    return core::fail("the frame is gone");  // ignored by the wait
                }};
    }
};

// A clock whose time jumps to the deadline of every timed wait: a single
// polling thread runs through its 16 ms steps at once, in exact order.
class PickerClock final : public core::Clock {
public:
    core::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Derived from the same counter as now(), so a jump in one shows in the other by the same
    // amount.
    core::SystemTime wall_now() const override { return core::SystemTime{} + (now() - core::Instant{}); }
    // A timed wait returns at once with the time moved to its deadline. An untimed wait has no
    // deadline to jump to, so it really blocks until the waiter is woken.
    void wait(const std::shared_ptr<core::detail::Waiter>& waiter, std::optional<core::Instant> deadline) const override {
        if (deadline) {
            std::lock_guard lock(mutex_);
            // Taking the larger value keeps time from running backwards when a deadline has
            // already passed.
            now_ = std::max(now_, *deadline);
            return;
        }
        std::unique_lock lock(waiter->mutex);
        waiter->cv.wait(lock, [&] { return waiter->woken; });
        // The wake is used up here; left set, it would let the next untimed wait on this waiter
        // return at once.
        waiter->woken = false;
    }

private:
    // Mutable, as is the time below, because the clock's waiting method is const and yet moves
    // time.
    mutable std::mutex mutex_;
    mutable core::Instant now_{};
};

std::optional<std::uint32_t> run_wait(Desktop& desktop, const std::vector<WindowSource>& windows,
                                      const PickerHighlight& highlight, PickerClock& clock) {
    return wait_for_window_click(desktop, windows, highlight, clock);
}

// Traced through: the cursor starts on Mail, the old press ends at 32 ms, then the cursor goes to
// Notes at 64 ms, to empty desktop at 96 ms and back to Notes at 128 ms. The press at 160 ms then
// picks id 0.
TEST(WaitForWindowClick, HoverFramesTheWindowAndAPressPicksIt) {
    Desktop desktop;
    PickerClock clock;
    Recorder recorder;
    // The button that started the pick is still down: it is waited out first.
    desktop.set_key_down(kVkLeftButton, true);
    desktop.set_cursor_position({650, 150});
    // Each step gives a time, a cursor position or nullopt to leave it alone, and the keys that
    // change. The times are multiples of the 16 ms polling step.
    desktop.script_input({{32ms, std::nullopt, {{kVkLeftButton, false}}},
                          {64ms, platform::desktop::Point{150, 150}, {}},
                          {96ms, platform::desktop::Point{1500, 900}, {}},
                          {128ms, platform::desktop::Point{300, 200}, {}},
                          {160ms, std::nullopt, {{kVkLeftButton, true}}}},
                         clock);
    auto picked = run_wait(desktop, two_windows(), recorder.highlight(), clock);
    EXPECT_EQ(picked, 0u);
    std::lock_guard lock(recorder.mutex);
    // One call per change, not one per poll: the cursor rests on Mail for several polls but is
    // shown once. Going straight from Mail to Notes gives no hide in between; only leaving both
    // windows does.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"show Mail", "show Notes", "hide", "show Notes"}));
}

// Three endings without a choice, each with its own desktop and clock so that no key state or time
// carries over. All of them answer an empty value, which the caller can't tell apart.
TEST(WaitForWindowClick, EscapeAPressOverNothingAndTheTimeLimitGiveNone) {
    {
        Desktop desktop;
        PickerClock clock;
        Recorder recorder;
        desktop.set_cursor_position({150, 150});
        // The cursor is over Notes all the while, so a hovered window alone must not turn Escape
        // into a choice.
        desktop.script_input({{48ms, std::nullopt, {{kVkEscape, true}}}}, clock);
        EXPECT_EQ(run_wait(desktop, two_windows(), recorder.highlight(), clock), std::nullopt);
    }
    {
        Desktop desktop;
        PickerClock clock;
        Recorder recorder;
        desktop.set_cursor_position({1500, 900});  // the desktop: no listed window
        desktop.script_input({{48ms, std::nullopt, {{kVkLeftButton, true}}}}, clock);
        EXPECT_EQ(run_wait(desktop, two_windows(), recorder.highlight(), clock), std::nullopt);
    }
    {
        Desktop desktop;
        PickerClock clock;
        Recorder recorder;
        // Nothing is scripted, so only the time limit can end this wait. The jumping clock gets
        // there without real waiting.
        desktop.set_cursor_position({150, 150});
        EXPECT_EQ(run_wait(desktop, two_windows(), recorder.highlight(), clock), std::nullopt);
    }
}

TEST(WaitForWindowClick, AProgramWindowOnTopIsNotPickedTheListedWindowBelowIs) {
    // The program's own windows are never listed, so a press on one lying over
    // another program's window picks the window below it, never the overlay.
    Desktop desktop;
    platform::desktop::DesktopWindow own;
    own.title = "Zolmi — Recording controls";
    own.process_id = desktop.process_id();
    // Covers x 120 to 176 and y 120 to 320, wholly inside Notes, so the press at (130, 130) lies
    // on both windows.
    own.rect = {120, 120, 56, 200};
    (void)desktop.create_window(own);
    PickerClock clock;
    Recorder recorder;
    desktop.set_cursor_position({130, 130});
    // The button starts released, so the press at 16 ms is a new one and not the one that is
    // waited out.
    desktop.set_key_down(kVkLeftButton, false);
    desktop.script_input({{16ms, std::nullopt, {{kVkLeftButton, true}}}}, clock);
    EXPECT_EQ(run_wait(desktop, two_windows(), recorder.highlight(), clock), 0u);
}

// ---- the interactive pick ----

platform::framework::App picker_app(std::shared_ptr<Desktop> desktop) {
    platform::framework::Builder builder;
    builder.desktop(desktop);
    auto context = platform::framework::test::test_context();
    platform::framework::WindowConfig main;
    main.label = "main";
    main.visible = false;
    context.windows.push_back(main);
    auto app = builder.build(std::move(context));
    return CHECKED_VALUE(std::move(app));
}

// Callbacks that succeed without doing anything, for tests about the picker windows and not the
// frame.
PickerHighlight no_highlight() {
    return {[](const WindowSource&) { return core::Status{}; }, [] { return core::Status{}; }};
}

TEST(InteractivePick, OnePickerPerDisplayAndTheChoiceComesBack) {
    auto scenario = platform::desktop::Scenario::builtin();
    platform::desktop::Monitor second;
    second.device_name = "\\\\.\\DISPLAY2";
    // Placed with its left edge at x 1920 and with its own size, so the checks on width 1280 and
    // position 1920 can't pass with another display's values.
    second.bounds = {1920, 0, 1280, 1024};
    scenario.monitors.push_back(second);
    auto desktop = std::make_shared<Desktop>(scenario);
    LoopThread loop(picker_app(desktop));
    auto app = loop.handle();
    // The call blocks until the pick is answered or cancelled, so it runs on its own thread while
    // this one plays the part of the picker windows.
    auto pick = std::async(std::launch::async, [&] { return pick_window_interactively(app, no_highlight()); });
    // Waiting for the last display's picker to be visible keeps the calls below from racing the
    // set-up.
    ASSERT_TRUE(eventually([&] { return app.get_window("window-select-1") && app.get_window("window-select-1")->is_visible().value_or(false); }));
    // The handle is kept in a local so that the reference taken from it stays valid through the
    // test.
    auto held = window_picker_state(app);
    auto& state = *held;
    auto snapshot = get_window_picker_snapshot(state, "window-select-1");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->display.width, 1280u);
    EXPECT_EQ(app.get_window("window-select-1")->outer_position()->x, 1920);
    EXPECT_EQ(get_window_picker_snapshot(state, "main").error().to_string(), "Window selection is no longer open");
    // A second pick is refused while the first is open. The refused calls here must leave that
    // first pick untouched, since it is completed normally further down.
    EXPECT_EQ(pick_window_interactively(app, no_highlight()).error().to_string(), "Window selection is already open");
    EXPECT_EQ(complete_window_picker(state, "main", 0).error().to_string(), "Invalid window picker");
    EXPECT_EQ(complete_window_picker(state, "window-select-0", 99).error().to_string(), "Selected window is unavailable");
    const std::uint32_t chosen = snapshot->windows.back().id;
    // The id was read from the second display's snapshot but is sent from the first display's
    // picker: any of the pickers may answer for the whole pick.
    ASSERT_TRUE(complete_window_picker(state, "window-select-0", chosen));
    // Joins the picking thread first, so the window checks below see the state after its clean-up.
    auto answer = pick.get();
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(*answer, chosen);
    EXPECT_FALSE(app.get_window("window-select-0"));
    EXPECT_FALSE(app.get_window("window-select-1"));
    EXPECT_TRUE(CHECKED_VALUE(app.get_window("main")->is_visible()));
    EXPECT_FALSE(CHECKED_VALUE(app.get_window("main")->is_always_on_top()));
    EXPECT_EQ(cancel_window_picker(state).error().to_string(), "Window selection is no longer open");
}

TEST(InteractivePick, DismissingThePanelEndsItWithoutShowingThePanelAgain) {
    auto desktop = std::make_shared<Desktop>();
    LoopThread loop(picker_app(desktop));
    auto app = loop.handle();
    auto pick = std::async(std::launch::async, [&] { return pick_window_interactively(app, no_highlight()); });
    // The pick shows the main window itself, so this is the sign that it is under way and can be
    // dismissed.
    ASSERT_TRUE(eventually([&] { return app.get_window("main")->is_visible().value_or(false); }));
    ASSERT_TRUE(app.get_window("main")->hide());
    cancel_pending_window_pick(app);
    auto answer = pick.get();
    ASSERT_TRUE(answer);
    // A dismissal is a successful answer with no window in it, not an error.
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_FALSE(app.get_window("window-select-0"));
    EXPECT_FALSE(CHECKED_VALUE(app.get_window("main")->is_visible()));
}

TEST(InteractivePick, NoWindowsAndAFailingHighlightEndThePick) {
    auto scenario = platform::desktop::Scenario::builtin();
    scenario.windows.clear();
    auto desktop = std::make_shared<Desktop>(scenario);
    LoopThread loop(picker_app(desktop));
    auto app = loop.handle();
    auto answer = pick_window_interactively(app, no_highlight());
    EXPECT_EQ(answer.error().to_string(), "No visible windows are available. Open a window and try again.");
    // The show callback is empty because the pick must not reach it. There are still no windows,
    // yet the hide error is the one reported, so hiding comes before the check for an empty list.
    PickerHighlight failing{nullptr, [] { return core::fail("highlight hide: gone"); }};
    EXPECT_EQ(pick_window_interactively(app, failing).error().to_string(), "highlight hide: gone");
    // The pick has ended each time: a new one can start.
    EXPECT_EQ(cancel_window_picker(*window_picker_state(app)).error().to_string(), "Window selection is no longer open");
}

}  // namespace
}  // namespace zolmi::capture
