// Window helpers and placement objects: the hint-window region, bounds with
// their 2-pixel minimum, the settings readers, the JSON objects of hints,
// hint bounds and webcam frames, and the window-event rules.

#include "shell/window_helpers.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/plugins/store.hpp"
#include "shell/settings.hpp"
#include "shell/window_events.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace fw = platform::framework;
namespace json = core::json;

// Decoding is strict about missing fields, types and lengths, while whole numbers are taken as
// doubles: y = 12 is written back as 12.0.
TEST(WindowObjects, DecodeAndWrite) {
    auto hint = hint_record().decode(json::Value{{"text", "Drag me"}, {"y", 12}});
    ASSERT_TRUE(hint);
    EXPECT_EQ(*hint, (Hint{"Drag me", 12.0}));
    EXPECT_EQ(to_json(*hint).dump(), R"({"text":"Drag me","y":12.0})");
    EXPECT_EQ(hint_record().decode(json::Value{{"text", "x"}}).error().to_string(), "missing field `y`");
    EXPECT_FALSE(hint_record().decode(json::Value{{"text", nullptr}, {"y", 1}}));

    // Hint bounds travel as an array in the order x, y, width, height, so all four must be there.
    auto bounds = hint_bounds_record().decode(json::Value::parse("[10, 20, 300, 200]"));
    ASSERT_TRUE(bounds);
    EXPECT_EQ(*bounds, (HintBounds{10, 20, 300, 200}));
    EXPECT_EQ(hint_bounds_record().decode(json::Value::parse("[10, 20, 300]")).error().to_string(),
              "invalid length 3, expected struct HintBounds with 4 elements");

    // A frame is read from an object or from an [x, y] pair but written as an object, so [0, 40]
    // comes back as {"x":0.0,"y":40.0}.
    auto frames = read_webcam_window_frames(json::Value::parse(R"({"bubble": {"x": 100, "y": 200}, "left": [0, 40]})"));
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 2u);
    EXPECT_EQ(frames->at(recording::WebcamLayoutDto::Left), (WebcamWindowFrame{0, 40}));
    EXPECT_EQ(webcam_window_frames_to_json(*frames).dump(),
              R"({"bubble":{"x":100.0,"y":200.0},"left":{"x":0.0,"y":40.0}})");
    // One unknown layout name fails the whole map instead of being skipped, and a list is refused
    // even when empty.
    EXPECT_FALSE(read_webcam_window_frames(json::Value::parse(R"({"corner": {"x": 1, "y": 2}})")));
    EXPECT_FALSE(read_webcam_window_frames(json::Value::parse("[]")));
}

// Runs an app on a loop thread with a settings store, the window-event handler under test and four
// hidden windows. The windows are configured alike except for their labels, so a difference in how
// they react to an event comes from the rule for that label.
class WindowHelpersTest : public testing::Test {
protected:
    WindowHelpersTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        auto scenario = platform::desktop::Scenario::builtin();
        scenario.monitors[0].scale = 1.5;
        fw::Context context = fw::test::test_context();
        for (const char* label : {"main", "recording-hint", "stop-controls", "notes"}) {
            fw::WindowConfig config;
            config.label = label;
            config.visible = false;
            context.windows.push_back(config);
        }
        fw::Builder builder;
        builder.desktop(std::make_shared<platform::desktop::Desktop>(scenario))
            .plugin(std::make_shared<fw::StorePlugin>())
            .on_window_event(handle_window_event);
        auto app = builder.build(std::move(context));
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }
    fw::AppHandle& app() { return loop_->handle(); }
    fw::Window window(const char* label) { return CHECKED_VALUE(app().get_window(label)); }

    zolmi::test::TempDir dir_;
    std::optional<fw::test::LoopThread> loop_;
};

TEST_F(WindowHelpersTest, HintRegionCoversTheBoundsWithMargins) {
    auto hint = window("recording-hint");
    // The bounds are kept outside the app and the window, so they are cleared here and again at
    // the end to keep them from leaking between tests. Without bounds the window has no region.
    set_recording_hint_bounds(std::nullopt);
    apply_recording_hint_region(hint);
    EXPECT_EQ(CHECKED_VALUE(app().desktop().window_region(hint.hwnd())), std::nullopt);

    struct Case {
        HintBounds bounds;
        platform::desktop::Rect want;
    };
    // The margins are 18 logical pixels left and right, 12 above and 24 below, all scaled by 1.5:
    // x = (100 - 18) * 1.5 = 123, y = (50 - 12) * 1.5 = 57, width = (200 + 36) * 1.5 = 354, height
    // = (40 + 36) * 1.5 = 114.
    for (const auto& c : {Case{{100, 50, 200, 40}, {123, 57, 354, 114}},
                          // Negative sizes count as 0: only the margins remain.
                          Case{{100, 50, -5, -5}, {123, 57, 54, 54}}}) {
        set_recording_hint_bounds(c.bounds);
        apply_recording_hint_region(hint);
        auto region = app().desktop().window_region(hint.hwnd());
        // The outer value says whether the lookup worked, the inner one whether the window has a
        // region.
        ASSERT_TRUE(region && *region);
        ASSERT_EQ((*region)->size(), 1u);
        const auto& r = (**region)[0];
        EXPECT_EQ((std::array{r.x, r.y, r.width, r.height}), (std::array{c.want.x, c.want.y, c.want.width, c.want.height}));
    }
    set_recording_hint_bounds(std::nullopt);
}

TEST_F(WindowHelpersTest, BoundsKeepTwoPixelsAtLeast) {
    auto notes = window("notes");
    // Sizes 0 and 1 are both raised to 2. The numbers are physical pixels: at scale 1.5 the
    // position 300, 200 comes back unscaled.
    ASSERT_TRUE(set_window_bounds(notes, 300, 200, 0, 1));
    EXPECT_EQ(CHECKED_VALUE(notes.outer_size()), (fw::PhysicalSize{2, 2}));
    EXPECT_EQ(CHECKED_VALUE(notes.outer_position()), (fw::PhysicalPosition{300, 200}));
    EXPECT_EQ(window_hwnd(notes), notes.hwnd());
}

TEST_F(WindowHelpersTest, CameraLookSettingsFollowTheirRules) {
    struct Case {
        json::Value strength;
        double want;
    };
    // Numbers are clamped to the range 0 to 1. A string is not converted, so "0.7" gives the
    // fallback 0.5, just as "yes" below does not count as enabled.
    for (const auto& c : {Case{1.7, 1.0}, Case{-0.2, 0.0}, Case{"0.7", 0.5}, Case{0.25, 0.25}}) {
        ASSERT_TRUE(write_settings(app(), {{"camera_touch_up_strength", c.strength},
                                           {"camera_touch_up_enabled", json::Value("yes")},
                                           {"camera_auto_lighting", json::Value(true)}}));
        auto look = load_camera_look_settings(app());
        EXPECT_DOUBLE_EQ(look.touch_up_strength, c.want);
        EXPECT_FALSE(look.touch_up_enabled);
        EXPECT_TRUE(look.auto_lighting);
    }
}

TEST_F(WindowHelpersTest, WindowEventRules) {
    // Closing the panel only hides it and tells the front end.
    auto main = window("main");
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.close());
    // The close is handled on the loop thread, so its effect has to be waited for. With
    // value_or(true) a failed query counts as still visible and cannot pass for a hidden window.
    ASSERT_TRUE(fw::test::eventually([&] { return !main.is_visible().value_or(true); }));
    EXPECT_FALSE(main.is_destroyed());
    bool dismissed = false;
    for (const auto& e : app().emitted_events()) dismissed |= e.name == "panel-dismissed";
    EXPECT_TRUE(dismissed);

    // Moving the controls bar hides the hint; resizing it does not.
    auto hint = window("recording-hint");
    auto bar = window("stop-controls");
    ASSERT_TRUE(hint.show());
    ASSERT_TRUE(bar.set_size(fw::PhysicalSize{400, 60}));
    EXPECT_TRUE(hint.is_visible().value_or(false));
    ASSERT_TRUE(bar.set_position(fw::PhysicalPosition{50, 60}));
    ASSERT_TRUE(fw::test::eventually([&] { return !hint.is_visible().value_or(true); }));

    // Any other window closes as asked.
    ASSERT_TRUE(window("notes").close());
    // Unlike main, this window is really gone: the lookup by label no longer finds it.
    ASSERT_TRUE(fw::test::eventually([&] { return !app().get_window("notes"); }));
}

}  // namespace
}  // namespace zolmi::shell
