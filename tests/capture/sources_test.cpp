// Listing displays and windows, and turning their ids back into targets.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "capture/capture_target.hpp"
#include "capture/displays.hpp"
#include "capture/failure.hpp"
#include "capture/windows.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::capture {
namespace {

using platform::desktop::DesktopWindow;
using platform::desktop::Monitor;
using platform::desktop::Rect;

// Leaves the primary flag alone; a scenario that needs a primary monitor sets it afterwards.
Monitor monitor(std::string device, Rect bounds, std::string friendly = {}) {
    Monitor m;
    m.device_name = std::move(device);
    m.friendly_name = std::move(friendly);
    m.bounds = bounds;
    return m;
}

// The client area gets the full window size, as if the window had no border or title bar.
DesktopWindow window(std::string title, Rect rect, std::uint32_t pid = 4100) {
    DesktopWindow w;
    w.title = std::move(title);
    w.app_name = "app.exe";
    w.process_id = pid;
    w.rect = rect;
    w.client_rect = {0, 0, rect.width, rect.height};
    return w;
}

platform::desktop::Scenario three_monitors() {
    platform::desktop::Scenario s;
    // The third monitor lies left of the primary one, so its x is negative, and its friendly name
    // is nothing but spaces.
    s.monitors = {monitor("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, "Dell U2720Q"),
                  monitor("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024}),
                  monitor("\\\\.\\DISPLAY3", {-1440, 0, 1440, 900}, "   ")};
    s.monitors[0].primary = true;
    return s;
}

// Keeps the listing order, so a comparison checks which id sits at which position and not just
// which ids exist.
std::vector<std::uint32_t> ids_of(const std::vector<DisplaySource>& displays) {
    std::vector<std::uint32_t> ids;
    for (const auto& d : displays) ids.push_back(d.id);
    return ids;
}

// The number in a fallback name is the position plus one: the monitor at position 1 becomes
// "Display 2".
TEST(Displays, FirstListingGivesPositionsAndFallbackNamesByPosition) {
    platform::desktop::Desktop desktop(three_monitors());
    DisplayRegistry registry;
    auto displays = list_displays(desktop, registry);
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(ids_of(displays), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(displays[0], (DisplaySource{0, "Dell U2720Q", 0, 0, 1920, 1080}));
    EXPECT_EQ(displays[1].name, "Display 2");
    EXPECT_EQ(displays[2].name, "Display 3");  // a blank friendly name falls back too
    EXPECT_EQ(displays[2].x, -1440);
}

// An id belongs to a device name and stays reserved while its monitor is away. That keeps a source
// chosen earlier from pointing at a different screen after a change of cables.
TEST(Displays, IdsStayWithTheirMonitorWhenOneIsRemovedAndAdded) {
    platform::desktop::Desktop desktop(three_monitors());
    DisplayRegistry registry;
    list_displays(desktop, registry);
    // A copy, taken before the removal, so the same monitor can be plugged in again later.
    const auto second = desktop.monitors()[1];

    // Unplugging the second monitor and plugging in a new one: the new one
    // cannot take id 1; its position (2) is taken too, so it gets 3.
    ASSERT_TRUE(desktop.remove_monitor(second.handle));
    desktop.add_monitor(monitor("\\\\.\\DISPLAY9", {0, 1080, 800, 600}));
    // The list follows the desktop's order, so the new monitor comes last with id 3. Ids are not
    // positions any more after the first change.
    EXPECT_EQ(ids_of(list_displays(desktop, registry)), (std::vector<std::uint32_t>{0, 2, 3}));

    // The old monitor comes back and gets its id again.
    desktop.add_monitor(second);
    EXPECT_EQ(ids_of(list_displays(desktop, registry)), (std::vector<std::uint32_t>{0, 2, 3, 1}));

    // A monitor without a device name gets a number no named monitor holds.
    desktop.add_monitor(monitor("", {0, 2000, 640, 480}));
    auto listed = list_displays(desktop, registry);
    EXPECT_EQ(ids_of(listed), (std::vector<std::uint32_t>{0, 2, 3, 1, 4}));
    EXPECT_EQ(listed[4].width, 0u);  // no device name: the display mode cannot be read
    EXPECT_EQ(listed[4].name, "Display 5");
}

// "C" stands at position 0, but "A" holds that number and "B" holds 1 even while absent, so "C"
// gets 2. "A" keeps 0 although it has moved to position 1.
TEST(Displays, AssignIdsTakesTheLowestFreeNumberWhenThePositionIsUsed) {
    DisplayIdMaps maps;
    std::vector<std::optional<std::string>> first = {"A", "B"};
    EXPECT_EQ(assign_display_ids(maps, first), (std::vector<std::uint32_t>{0, 1}));
    std::vector<std::optional<std::string>> second = {"C", "A"};
    EXPECT_EQ(assign_display_ids(maps, second), (std::vector<std::uint32_t>{2, 0}));
    // The current map covers the latest listing only: "B" has dropped out of it, while its number
    // remains taken.
    EXPECT_EQ(maps.current.size(), 2u);
    EXPECT_EQ(std::get<std::string>(maps.current.at(2)), "C");
}

// An empty list here means the question failed, not that the monitors are gone, so the ids given
// before must survive it and work again afterwards.
TEST(Displays, FailedMonitorEnumerationListsNothingAndKeepsTheRegistry) {
    platform::desktop::Desktop desktop(three_monitors());
    DisplayRegistry registry;
    list_displays(desktop, registry);
    desktop.fail_monitor_enumeration(true);
    EXPECT_TRUE(list_displays(desktop, registry).empty());
    desktop.fail_monitor_enumeration(false);
    EXPECT_TRUE(resolve_display_monitor(desktop, registry, 2));
}

platform::desktop::Scenario desktop_with_windows() {
    platform::desktop::Scenario s;
    s.monitors = {monitor("\\\\.\\DISPLAY1", {0, 0, 1920, 1080})};
    s.monitors[0].primary = true;
    // A tool window: its extended style alone keeps it from being collected, although it is
    // visible and has a title.
    auto tool = window("Palette", {0, 0, 100, 100});
    tool.ex_style = platform::desktop::kExStyleToolWindow;
    auto hidden = window("Hidden", {0, 0, 100, 100});
    hidden.visible = false;
    auto cloaked = window("Other desktop", {0, 0, 100, 100});
    cloaked.cloaked = true;
    // The empty app name is listed as "Unknown" instead of the window being dropped.
    auto unknown = window("No name", {300, 300, 50, 50}, 4400);
    unknown.app_name.clear();  // the process name cannot be read
    // The order matters to the tests, which reach for Editor as index 0 and Browser as index 6 of
    // the desktop's windows.
    s.windows = {window("Editor", {100, 100, 800, 600}),
                 tool,                                  // not collected
                 window("   ", {0, 0, 400, 300}),      // collected, not listed
                 hidden,                                // not collected
                 window("Thin", {0, 0, 1, 300}),       // collected, not listed
                 cloaked,                               // collected, not listed
                 window("Browser", {50, 50, 1000, 700}),
                 unknown};
    return s;
}

// Numbers are handed out to collected windows before the list is thinned: Editor 0, blank title 1,
// Thin 2, Other desktop 3, Browser 4, No name 5. The tool and hidden windows get none. What is
// listed therefore has the ids 0, 4 and 5.
TEST(Windows, IdsArePositionsAmongCollectedWindowsWithGapsForDroppedOnes) {
    platform::desktop::Desktop desktop(desktop_with_windows());
    DisplayRegistry displays;
    WindowRegistry windows;
    auto list = enumerate_capture_sources(desktop, displays, windows);
    ASSERT_EQ(list.windows.size(), 3u);
    EXPECT_EQ(list.windows[0], (WindowSource{0, "app.exe", "Editor", 100, 100, 800, 600}));
    EXPECT_EQ(list.windows[1].id, 4u);
    EXPECT_EQ(list.windows[1].title, "Browser");
    EXPECT_EQ(list.windows[2].app_name, "Unknown");
    EXPECT_EQ(list.displays.size(), 1u);

    // The desktop's index 6 and the id 4 mean the same window, because two of the windows before
    // it were not collected.
    const auto browser = desktop.windows()[6].handle;
    EXPECT_EQ(resolve_window_handle(windows, 4), browser);
    // Id 1 went to the window with the blank title, which is not listed, so the number must not
    // lead to it.
    EXPECT_FALSE(resolve_window_handle(windows, 1));

    // A failed enumeration leaves no id resolving until the next listing.
    desktop.fail_window_enumeration(true);
    EXPECT_TRUE(enumerate_capture_sources(desktop, displays, windows).windows.empty());
    EXPECT_FALSE(resolve_window_handle(windows, 0));
    desktop.fail_window_enumeration(false);
    enumerate_capture_sources(desktop, displays, windows);
    EXPECT_EQ(resolve_window_handle(windows, 4), browser);
}

// Window A covers x from 10 up to but not including 110, and y from 10 up to 60. B lies under all
// of A, so a point just past A's edge falls to B, while at (10, 10) both fit and the first in the
// list is taken.
TEST(Windows, HitTestKeepsRightAndBottomEdgesOutsideAndPrefersTheFirstListed) {
    std::vector<WindowSource> list = {{0, "a", "A", 10, 10, 100, 50}, {1, "b", "B", 0, 0, 500, 500}};
    EXPECT_EQ(hit_test_window(list, 10, 10)->id, 0u);
    EXPECT_EQ(hit_test_window(list, 109.9, 59.9)->id, 0u);
    EXPECT_EQ(hit_test_window(list, 110, 30)->id, 1u);
    EXPECT_EQ(hit_test_window(list, 30, 60)->id, 1u);
    EXPECT_FALSE(hit_test_window(list, 500, 10));
}

// Flattens an error into one comparable text. The prefix "plain: " marks an error that carries no
// CaptureFailure and so has no reason code.
std::string reason_of(const core::Error& error) {
    const auto* failure = error.find<CaptureFailure>();
    return failure ? failure->reason + ": " + failure->message : "plain: " + error.chain();
}

TEST(CaptureTarget, DisplayIdsResolveByPositionBeforeAListingAndByRegistryAfter) {
    platform::desktop::Desktop desktop(three_monitors());
    DisplayRegistry registry;
    // Nothing has been listed yet, so the registry is empty and the id is read as a position.
    EXPECT_EQ(CHECKED_VALUE(resolve_display_monitor(desktop, registry, 0)), desktop.monitors()[0].handle);
    EXPECT_EQ(reason_of(resolve_display_monitor(desktop, registry, 5).error()), "plain: display id 5 out of range");

    platform::desktop::Scenario single;
    single.monitors = {monitor("\\\\.\\DISPLAY1", {0, 0, 800, 600})};
    platform::desktop::Desktop one(single);
    DisplayRegistry listed;
    list_displays(one, listed);
    // Once a listing exists, an id it does not hold means the source is gone. Before a listing,
    // the same mistake is a plain range error.
    EXPECT_EQ(reason_of(resolve_display_monitor(one, listed, 1).error()),
              "source_gone: That display is no longer in the list. Pick a screen, then retry.");
    EXPECT_EQ(display_bounds(one, listed, 0), (MonitorRect{0, 0, 800, 600}));

    // The replacement has another device name. It now stands at position 0, but id 0 still belongs
    // to the old monitor and must not lead to the new one.
    ASSERT_TRUE(one.remove_monitor(one.monitors()[0].handle));
    one.add_monitor(monitor("\\\\.\\DISPLAY2", {0, 0, 640, 480}));
    EXPECT_EQ(reason_of(resolve_display_monitor(one, listed, 0).error()),
              "source_gone: That display is no longer connected. Pick a screen, then retry.");
    EXPECT_FALSE(display_bounds(one, listed, 0));
}

// The list is made once and the window then changes under it, so each sentence comes from looking
// at the live window behind the stored handle.
TEST(CaptureTarget, WindowChecksGiveTheirSentences) {
    platform::desktop::Desktop desktop(desktop_with_windows());
    DisplayRegistry displays;
    WindowRegistry windows;
    enumerate_capture_sources(desktop, displays, windows);
    const auto editor = desktop.windows()[0].handle;

    EXPECT_EQ(CHECKED_VALUE(resolve_capturable_window(desktop, windows, 0)), editor);
    EXPECT_EQ(reason_of(resolve_capturable_window(desktop, windows, 9).error()),
              "source_gone: That window is no longer in the list. Pick it again, then retry.");
    ASSERT_TRUE(desktop.set_window_cloaked(editor, true));
    EXPECT_EQ(reason_of(resolve_capturable_window(desktop, windows, 0).error()),
              "source_gone: That window is hidden or on another desktop. Bring it back, then retry.");
    // Undone so that the next step sees a window that is minimised and nothing else.
    ASSERT_TRUE(desktop.set_window_cloaked(editor, false));
    ASSERT_TRUE(desktop.minimize_window(editor));
    // A minimised window still counts as capturable, since it can be restored first. Only the
    // stricter check refuses it.
    EXPECT_TRUE(resolve_capturable_window(desktop, windows, 0));
    EXPECT_EQ(reason_of(resolve_unminimized_window(desktop, windows, 0).error()),
              "window_minimized: That window is minimised. Restore it on screen, then retry.");
    // The id is still in the registry, so the answer speaks of a closed window and not of one
    // missing from the list, as id 9 did.
    ASSERT_TRUE(desktop.destroy_window(editor));
    EXPECT_EQ(reason_of(resolve_capturable_window(desktop, windows, 0).error()),
              "source_gone: That window has closed or can no longer be recorded. Pick it again, then retry.");
}

TEST(CaptureTarget, MinimisedWindowIsRestoredBeforeRecording) {
    platform::desktop::Desktop desktop(desktop_with_windows());
    DisplayRegistry displays;
    WindowRegistry windows;
    enumerate_capture_sources(desktop, displays, windows);
    const auto editor = desktop.windows()[0].handle;
    ASSERT_TRUE(desktop.minimize_window(editor));
    test::ManualClock clock;
    // Written by the other thread and read after the join, so it needs no lock. It is optional
    // because there is no status until the restore returns.
    std::optional<core::Status> restored;
    std::atomic<bool> done{false};
    // The restore blocks on the manual clock, so it needs its own thread while this one moves the
    // time.
    std::thread restoring([&] {
        restored = restore_minimized_window(desktop, windows, 0u, clock);
        done = true;
    });
    // The restore settles for 300 ms on the clock before it checks again.
    while (!done) {
        // Waits up to 50 ms of real time for a pending timer and moves the clock only when there
        // is one. Three steps of 100 ms cover the settling time, and the loop ends through the
        // flag, not after a fixed count.
        if (clock.wait_for_timers(1, std::chrono::milliseconds(50))) clock.advance(std::chrono::milliseconds(100));
    }
    restoring.join();
    EXPECT_TRUE(*restored);
    EXPECT_FALSE(desktop.window(editor)->minimized);
    EXPECT_EQ(desktop.foreground_window(), editor);
    // Without a window id there is nothing to restore, and that counts as success.
    EXPECT_TRUE(restore_minimized_window(desktop, windows, std::nullopt, clock));
}

TEST(CaptureTarget, WindowCropKeepsTheVisiblePartOnItsMonitor) {
    platform::desktop::Scenario s;
    s.monitors = {monitor("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}), monitor("\\\\.\\DISPLAY2", {1920, 0, 1280, 720})};
    platform::desktop::Desktop desktop(s);
    const auto left = desktop.monitors()[0].handle;
    struct Case {
        Rect window;
        std::optional<CropRect> crop;
    };
    // The window is cut to the display, then each size is rounded down to an even number. Row one
    // runs to 2300, is cut at 1920 and leaves 420. Row two leaves 251 by 383, which becomes 250 by
    // 382. A height of 3 gives 2, but 1 rounds to nothing and is reported as off screen.
    const std::vector<Case> cases = {
        {{1500, 100, 800, 600}, CropRect{1500, 100, 420, 600}},  // half off the right edge
        {{-50, -20, 301, 403}, CropRect{0, 0, 250, 382}},        // odd sizes round down
        {{10, 1077, 200, 50}, CropRect{10, 1077, 200, 2}},       // 3 pixels high on screen
        {{10, 1079, 200, 50}, std::nullopt},                      // 1 pixel: off screen
        {{-3000, 100, 200, 200}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto crop = window_crop_on_display(desktop, c.window, 0, 0, left);
        if (c.crop) {
            ASSERT_TRUE(crop) << crop.error().chain();
            EXPECT_EQ(*crop, *c.crop);
        } else {
            ASSERT_FALSE(crop);
            EXPECT_EQ(reason_of(crop.error()),
                      "window_offscreen: That window is not on screen any more. Bring it into view, then retry.");
        }
    }
    // A window mostly on the second monitor belongs to it, far away to the nearest.
    auto w = desktop.create_window(window("Right", {2000, 100, 300, 300}));
    auto on = monitor_of_window(desktop, w);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->monitor, desktop.monitors()[1].handle);
    EXPECT_EQ(on->left, 1920);
    // Spans x -5000 to -4700 and touches no monitor, so the nearest one, at x 0, is given.
    auto far = desktop.create_window(window("Far", {-5000, 100, 300, 300}));
    EXPECT_EQ(monitor_of_window(desktop, far)->monitor, left);
}

// Unlike the window crop, this one has no failure: any input ends as an even-sized area of at
// least 2 by 2 pixels.
TEST(CaptureTarget, AreaCropClampsToTheDisplay) {
    struct Case {
        std::optional<std::uint32_t> w, h;
        double x, y, width, height;
        CropRect crop;
    };
    const double nan = std::nan("");
    // In row one x 1919 moves back to 1918 so that two pixels still fit into 1920. Fractions are
    // cut before rounding, so 641.9 becomes 641 and then 640. An unknown display size counts as
    // 1920 by 1080. A negative or NaN position becomes 0, and 1e12 is held to the height of 1440.
    // Even a display of 1 by 1 gives 2 by 2.
    const std::vector<Case> cases = {
        {1920, 1080, 1919, 0, 0, 100, {1918, 0, 2, 100}},
        {1920, 1080, 100, 100, 1, 1, {100, 100, 2, 2}},
        {1920, 1080, 100.7, 50.2, 641.9, 361, {100, 50, 640, 360}},
        {std::nullopt, std::nullopt, 0, 0, 5000, 5000, {0, 0, 1920, 1080}},
        {2560, 1440, -10, nan, 99, 1e12, {0, 0, 98, 1440}},
        {1, 1, 5, 5, 10, 10, {0, 0, 2, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(area_crop(c.w, c.h, c.x, c.y, c.width, c.height), c.crop);
}

TEST(CaptureTarget, SupportProbesFollowTheSystemsAnswers) {
    platform::desktop::Desktop desktop(three_monitors());
    platform::capture::CaptureHost host(desktop);
    using platform::capture::BorderSetting;
    using platform::capture::CursorSetting;
    using platform::capture::QueryAnswer;
    EXPECT_TRUE(ensure_screen_capture_supported(host));
    // The border is hidden only when that is asked for and the system has the setting; otherwise
    // the system's default stays.
    EXPECT_EQ(border_setting_for_capture(host, true), BorderSetting::hidden);
    EXPECT_EQ(border_setting_for_capture(host, false), BorderSetting::system_default);
    EXPECT_EQ(cursor_setting_for_capture(host), CursorSetting::drawn);

    // "No" and a failing query are treated alike for the optional settings: starting with the
    // default is better than asking for one that may be refused.
    host.set_support({.border_property = QueryAnswer::no, .cursor_property = QueryAnswer::fails});
    EXPECT_EQ(border_setting_for_capture(host, true), BorderSetting::system_default);
    EXPECT_EQ(cursor_setting_for_capture(host), CursorSetting::system_default);

    host.set_support({.api_contract_8 = QueryAnswer::fails, .session_supported = QueryAnswer::fails});
    EXPECT_TRUE(ensure_screen_capture_supported(host));  // a failing query lets the start decide
    // Each call passes a fresh set of answers, so the failing contract query from before is not
    // carried over. A definite no stops the recording, while a failed query did not.
    host.set_support({.session_supported = QueryAnswer::no});
    auto unsupported = ensure_screen_capture_supported(host);
    ASSERT_FALSE(unsupported);
    const auto* failure = unsupported.error().find<CaptureFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->reason, "wgc_unsupported");
    EXPECT_EQ(failure->error_name, "Unsupported");
}

}  // namespace
}  // namespace zolmi::capture
