// The overlay on which the user drags the area to record or to grab.

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "shell/area_select.hpp"
#include "shell/declared_app.hpp"
#include "support/checked.hpp"

namespace zolmi::shell {
namespace {

using test::declared_app;

namespace framework = platform::framework;
using platform::desktop::Desktop;
using framework::test::LoopThread;
using recording::AreaSelectPurposeDto;
using recording::SourceHighlightRectDto;

// Adds a display directly to the right of the first one. Its bounds are in physical pixels: 2880
// by 1620 at scale 1.5 is 1920 by 1080 in logical units.
std::shared_ptr<Desktop> with_second_display_at_150() {
    auto scenario = platform::desktop::Scenario::builtin();
    platform::desktop::Monitor right;
    right.device_name = "\\\\.\\DISPLAY2";
    right.bounds = {1920, 0, 2880, 1620};
    right.scale = 1.5;
    scenario.monitors.push_back(right);
    return std::make_shared<Desktop>(scenario);
}

// Keeps the order in which the events were emitted, so back() is the latest one of that name.
std::vector<framework::EmittedEvent> events_named(const framework::AppHandle& app, std::string_view name) {
    std::vector<framework::EmittedEvent> out;
    for (auto& e : app.emitted_events()) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

TEST(AreaSelect, CoversTheDisplayAndAnswersTheLogicalSelectionInPhysicalPixels) {
    auto desktop = with_second_display_at_150();
    LoopThread loop(declared_app(desktop));
    auto app = loop.handle();
    auto overlay = CHECKED_VALUE(app.get_window(kAreaSelectLabel));
    // A width of 1.5 is refused before anything is announced: the later count finds one purpose
    // event, from the valid call.
    EXPECT_EQ(show_area_select(app, {1920, 0, 1.5, 100}, AreaSelectPurposeDto::Video).error().to_string(),
              "display rect too small");
    ASSERT_TRUE(show_area_select(app, {1920, 0, 2880, 1620}, AreaSelectPurposeDto::Video));
    EXPECT_TRUE(CHECKED_VALUE(overlay.is_visible()));
    EXPECT_TRUE(CHECKED_VALUE(overlay.is_focused()));
    EXPECT_FALSE(CHECKED_VALUE(overlay.ignores_cursor_events()));
    EXPECT_EQ(overlay.outer_position()->x, 1920);
    EXPECT_EQ(overlay.outer_size()->width, 2880u);
    EXPECT_EQ(CHECKED_VALUE(overlay.scale_factor()), 1.5);
    // The overlay lies over the area being recorded, so it has to be kept out of the captured
    // picture.
    EXPECT_EQ(CHECKED_VALUE(desktop->display_affinity(overlay.hwnd())), platform::desktop::DisplayAffinity::exclude_from_capture);
    auto purpose = events_named(app, "area-select-purpose");
    ASSERT_EQ(purpose.size(), 1u);
    EXPECT_EQ(purpose[0].target, "area-select");
    EXPECT_EQ(purpose[0].payload, "video");

    // A selection that is too small is an error but leaves the overlay up, so the user can drag
    // again.
    EXPECT_EQ(complete_area_select(app, {10, 20, 1.5, 50}).error().to_string(), "selected area too small");
    EXPECT_TRUE(CHECKED_VALUE(overlay.is_visible()));
    ASSERT_TRUE(complete_area_select(app, {10, 20, 100, 50}));
    EXPECT_FALSE(CHECKED_VALUE(overlay.is_visible()));
    auto done = events_named(app, "area-select-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].target, "main");
    // Each value is multiplied by the display's scale of 1.5: 10, 20, 100, 50 become 15, 30, 150,
    // 75. The position is relative to the display, so its left edge at 1920 is not added.
    EXPECT_EQ(done[0].payload, (nlohmann::json{{"x", 15.0}, {"y", 30.0}, {"width", 150.0}, {"height", 75.0}}));
    // The left edge is 0.3 * 1.5 = 0.45, which rounds to 0.
    ASSERT_TRUE(complete_area_select(app, {0.3, 0, 3, 3}));  // 4.5 rounds away from zero
    EXPECT_EQ(events_named(app, "area-select-done").back().payload,
              (nlohmann::json{{"x", 0.0}, {"y", 0.0}, {"width", 5.0}, {"height", 5.0}}));
    ASSERT_TRUE(cancel_area_select(app));
    auto cancelled = events_named(app, "area-select-cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].payload, nullptr);
}

// An installed waiter takes the answer in place of the "area-select-done" event, and only once.
// The next completed selection goes out as an event again.
TEST(AreaSelect, AWaitingScreenshotGetsTheAnswerInsteadOfThePanel) {
    auto desktop = with_second_display_at_150();
    LoopThread loop(declared_app(desktop));
    auto app = loop.handle();
    auto [sender, receiver] = core::Oneshot<std::optional<SourceHighlightRectDto>>::make();
    // The waiter belongs to the whole process, not to this app, so one left installed would take
    // the answer of a later test.
    AreaSelectWaiter::process_wide().install(std::move(sender));
    ASSERT_TRUE(show_area_select(app, {0, 0, 1920, 1080}, AreaSelectPurposeDto::Screenshot));
    ASSERT_TRUE(complete_area_select(app, {10, 20, 100, 50}));
    // Read without waiting, so the answer has to be there by the time complete_area_select
    // returns.
    auto got = receiver.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (SourceHighlightRectDto{10, 20, 100, 50}));  // scale 1 on the first display
    EXPECT_TRUE(events_named(app, "area-select-done").empty());
    ASSERT_TRUE(complete_area_select(app, {10, 20, 100, 50}));  // nobody waits any more
    EXPECT_EQ(events_named(app, "area-select-done").size(), 1u);
}

// Whoever waits must get an answer on the failure path too, or the wait would never end. Both ways
// of closing the overlay are tried, and even a valid selection is answered with nullopt when
// hiding fails.
TEST(AreaSelect, AWaiterHearsCancelledEvenWhenTheOverlayCannotBeHidden) {
    auto desktop = with_second_display_at_150();
    LoopThread loop(declared_app(desktop));
    auto app = loop.handle();
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "complete");
        auto [sender, receiver] = core::Oneshot<std::optional<SourceHighlightRectDto>>::make();
        AreaSelectWaiter::process_wide().install(std::move(sender));
        // The overlay's window is gone from under the framework: hiding it fails.
        auto overlay = CHECKED_VALUE(app.get_window(kAreaSelectLabel));
        // Destroyed through the desktop, not the framework, so the app still finds the window by
        // its label and fails only when it tries to hide it.
        ASSERT_TRUE(desktop->destroy_window(overlay.hwnd()));
        auto status = cancel ? cancel_area_select(app) : complete_area_select(app, {0, 0, 10, 10});
        ASSERT_FALSE(status);
        // The prefix shows that the hide step failed, and not the size check on the 10 by 10
        // selection.
        EXPECT_TRUE(status.error().to_string().starts_with("area select hide: ")) << status.error().to_string();
        auto got = receiver.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::nullopt);
        // The failed call has to remove the waiter as well, so nothing is left for the next round.
        EXPECT_FALSE(AreaSelectWaiter::process_wide().take());
        // Let the next round start from a fresh window.
        (void)overlay.destroy();
        // The next round looks the overlay up by its label again, so it is rebuilt from the app's
        // own declaration with the same settings.
        auto config = app_context::declared_windows();
        for (auto& w : config) {
            if (w.label == kAreaSelectLabel) {
                ASSERT_TRUE(framework::WindowBuilder(app, w).build());
            }
        }
    }
}

}  // namespace
}  // namespace zolmi::shell
