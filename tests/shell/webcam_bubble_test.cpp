/*
 * Checks where the webcam window is put, what is remembered of its position, when the camera is
 * started and stopped, and how its appearance is saved. Each test calls start() first, which
 * builds an app on a 1920 x 1080 display and resets the remembered positions, since these outlive
 * a single app. The tests then call the shell's functions and read the results from the window's
 * frame, the logged events, the state record or the settings file. Some effects come later than
 * the call, and those are polled for.
 */
#include "shell/webcam_bubble.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "shell/overlay_app.hpp"
#include "shell/settings.hpp"
#include "support/checked.hpp"

namespace zolmi::shell {
namespace {

namespace fw = platform::framework;
using recording::WebcamLayoutDto;
using recording::WebcamShapeDto;
using recording::WebcamSizeDto;

class WebcamBubbleTest : public testing::Test {
protected:
    // Leaving a window out of the list lets a test run without it. window_events is off by default
    // and turned on by the test that moves the bubble and expects the move to be saved.
    void start(std::vector<std::string> windows = {"main", "webcam", "webcam-controls"}, bool window_events = false) {
        app_.emplace(test::overlay_options(std::move(windows), 1.0, {0, 0, 1920, 1080}, window_events));
        // The remembered positions are the process's: every test starts without any.
        ASSERT_TRUE(update_persist_webcam_position(app(), false));
        // Turning remembering off forgets the stored frames. It is turned on again because the
        // tests expect to start with it enabled.
        ASSERT_TRUE(update_persist_webcam_position(app(), true));
        clear_webcam_preview();
    }
    fw::AppHandle& app() { return app_->app(); }
    // rect is the area to lay the bubble out in. Without one the size stays the same but the place
    // differs: the medium square lands at 1032, 472 instead of 1592, 752.
    core::Status layout(WebcamLayoutDto layout, WebcamShapeDto shape, WebcamSizeDto size,
                        std::optional<RectF> rect = std::nullopt) {
        return apply_webcam_layout_on_main_thread(app(), "set webcam layout", layout, shape, size, rect);
    }
    // x, y, width, height of the bubble, physical.
    std::array<std::int64_t, 4> frame() {
        auto window = app_->window("webcam");
        auto at = CHECKED_VALUE(window.outer_position());
        auto size = CHECKED_VALUE(window.outer_size());
        return {at.x, at.y, size.width, size.height};
    }
    // Reads the file, so it shows what was really saved. The answer is nullopt both when the file
    // cannot be read and when it has no frames.
    std::optional<core::json::Value> stored_frames() {
        auto text = core::read_file(app_->data_dir() / "com.zolmi.desktopapp" / "settings.json");
        if (!text) return std::nullopt;
        auto document = core::json::Value::parse(*text);
        if (!document.contains("webcam_window_frames")) return std::nullopt;
        return document["webcam_window_frames"];
    }

    std::optional<test::OverlayApp> app_;
};

TEST_F(WebcamBubbleTest, LayoutsGiveTheirFramesOverTheDisplay) {
    start();
    struct Case {
        WebcamLayoutDto layout;
        WebcamShapeDto shape;
        WebcamSizeDto size;
        std::optional<RectF> rect;
        std::array<std::int64_t, 4> frame;
    };
    // With the full display the margin is 28: the medium square sits at 1920 - 300 - 28 = 1592 and
    // 1080 - 300 - 28 = 752, and the wider pill also ends at 1892. Left is centred vertically,
    // (1080 - 520) / 2 = 280. Top is centred horizontally, (1920 - 437) / 2 = 741.5, where 742 is
    // expected.
    const RectF full{0, 0, 1920, 1080};
    const std::vector<Case> cases = {
        {WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium, std::nullopt, {1032, 472, 300, 300}},
        {WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium, full, {1592, 752, 300, 300}},
        {WebcamLayoutDto::Bubble, WebcamShapeDto::Pill, WebcamSizeDto::Medium, full, {1457, 752, 435, 300}},
        {WebcamLayoutDto::Left, WebcamShapeDto::Square, WebcamSizeDto::Medium, full, {28, 280, 320, 520}},
        {WebcamLayoutDto::Top, WebcamShapeDto::Square, WebcamSizeDto::Small, full, {742, 28, 437, 202}},
    };
    // The rows run on one window, so each also moves it away from the layout before. The checks
    // after the loop describe the last row, Top and Small.
    for (const auto& c : cases) {
        auto applied = layout(c.layout, c.shape, c.size, c.rect);
        ASSERT_TRUE(applied) << applied.error().to_string();
        EXPECT_EQ(frame(), c.frame) << recording::spelling(c.layout) << " " << recording::spelling(c.shape);
    }
    EXPECT_FALSE(CHECKED_VALUE(app_->window("webcam").is_visible()));  // laid out, not shown
    EXPECT_EQ(app_->events("webcam-layout-changed").back(),
              R"(* {"layout":"top","shape":"square","size":"small","mirrored":true})");
    auto state = get_webcam_bubble_state(app());
    EXPECT_EQ(state.layout, WebcamLayoutDto::Top);
    EXPECT_EQ(state.size, WebcamSizeDto::Small);
}

TEST_F(WebcamBubbleTest, ADraggedBubbleIsRememberedPerLayoutAndKeepsItsBottomCentreWhenItGrows) {
    start({"main", "webcam", "webcam-controls"}, true);
    const RectF full{0, 0, 1920, 1080};
    ASSERT_TRUE(layout(WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium, full));
    // Moving the window from the program takes the place of a drag by the user.
    ASSERT_TRUE(app_->window("webcam").set_position(fw::PhysicalPosition{600, 500}));
    // Saved 400 ms after the last move.
    ASSERT_TRUE(fw::test::eventually([&] {
        // Frames are kept under the name of their layout, so a move of the bubble leaves the other
        // layouts alone. The condition holds only once the new position is on disk.
        auto frames = stored_frames();
        return frames && (*frames)["bubble"] == core::json::Value::parse(R"({"x":600.0,"y":500.0})");
    }));

    // Large: 450 x 450, the middle of the bottom edge stays at 750, 800.
    ASSERT_TRUE(layout(WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Large, full));
    // The medium bubble at 600, 500 has its bottom centre at 600 + 150 = 750 and 500 + 300 = 800.
    // From there the large one starts at 750 - 225 = 525 and 800 - 450 = 350.
    EXPECT_EQ(frame(), (std::array<std::int64_t, 4>{525, 350, 450, 450}));

    // Remembering off: frames are forgotten, on disk too, and a move writes nothing.
    ASSERT_TRUE(update_persist_webcam_position(app(), false));
    EXPECT_FALSE(stored_frames());
    ASSERT_TRUE(app_->window("webcam").set_position(fw::PhysicalPosition{100, 100}));
    ASSERT_TRUE(layout(WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium, full));
    // Neither 100, 100 nor the earlier 600, 500 is used: without a remembered frame the bubble
    // returns to its default corner.
    EXPECT_EQ(frame(), (std::array<std::int64_t, 4>{1592, 752, 300, 300}));
    EXPECT_FALSE(stored_frames());
}

TEST_F(WebcamBubbleTest, AFrameLoadedAtStartIsUsedAsStoredThenKeptInsideTheDisplayAndTheWorkArea) {
    start();
    auto store = CHECKED_VALUE(open_settings_store(app()));
    // Both spellings of a position are accepted, a pair in an array and an object with x and y.
    store->set(std::string(settings_key::webcam_window_frames),
               core::json::OrderedValue::parse(R"({"bubble":[5000,5000],"left":{"x":40.0,"y":300.0}})"));
    // Setting the value in the store is not enough. Layouts use the frames held in memory, and
    // this call brings them there.
    load_webcam_window_frames(app());
    const RectF full{0, 0, 1920, 1080};
    ASSERT_TRUE(layout(WebcamLayoutDto::Left, WebcamShapeDto::Square, WebcamSizeDto::Medium, full));
    EXPECT_EQ(frame(), (std::array<std::int64_t, 4>{40, 300, 320, 520}));
    // 8 px inside the display, then 12 px inside the work area.
    ASSERT_TRUE(layout(WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium, full));
    // 5000, 5000 is far outside. The display step gives 1920 - 300 - 8 = 1612 and 1080 - 300 - 8 =
    // 772, and the work area step then gives 1608 and 768.
    EXPECT_EQ(frame(), (std::array<std::int64_t, 4>{1608, 768, 300, 300}));

    // A setting with one bad entry is ignored whole.
    ASSERT_TRUE(update_persist_webcam_position(app(), false));
    // Off and on again drops the frames loaded above. Otherwise the old 40, 300 for Left could
    // remain and blur what the next load does.
    ASSERT_TRUE(update_persist_webcam_position(app(), true));
    store->set(std::string(settings_key::webcam_window_frames),
               core::json::OrderedValue::parse(R"({"left":{"x":40.0,"y":300.0},"middle":{"x":1,"y":2}})"));
    load_webcam_window_frames(app());
    ASSERT_TRUE(layout(WebcamLayoutDto::Left, WebcamShapeDto::Square, WebcamSizeDto::Medium, full));
    // "middle" is no layout, so the good entry for Left is dropped with it and the default place
    // is used.
    EXPECT_EQ(frame(), (std::array<std::int64_t, 4>{28, 280, 320, 520}));
}

TEST_F(WebcamBubbleTest, ThePreviewNeedsTheOpenPanelAndEveryDismissalStopsTheCamera) {
    start();
    auto webcam = app_->window("webcam");
    // The panel is hidden: refused, nothing shown, no camera held.
    auto refused = present_webcam_bubble(app(), std::string("cam-1"), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Camera preview dismissed");
    EXPECT_FALSE(get_webcam_bubble_state(app()).device_id);
    EXPECT_TRUE(app_->events("webcam-start").empty());
    auto stops = [&] { return app_->events("webcam-stop"); };
    // Even the refused start sends a stop, so the counts further down begin at one.
    EXPECT_TRUE(fw::test::eventually([&] { return stops() == std::vector<std::string>{"webcam null"}; }));

    // The main window is the panel that the preview depends on; once it is shown, the same call
    // succeeds.
    ASSERT_TRUE(app_->window("main").show());
    ASSERT_TRUE(present_webcam_bubble(app(), std::string("cam-1"), true));
    EXPECT_TRUE(CHECKED_VALUE(webcam.is_visible()));
    EXPECT_FALSE(CHECKED_VALUE(webcam.ignores_cursor_events()));
    EXPECT_EQ(app_->events("webcam-start"), std::vector<std::string>{R"(webcam "cam-1")"});
    auto state = get_webcam_bubble_state(app());
    EXPECT_TRUE(state.active);
    EXPECT_EQ(state.device_id, "cam-1");
    EXPECT_TRUE(get_recording_webcam_visible(app()));

    dismiss_webcam_bubble(app());
    // Dismissing takes effect after the call returns, so it is polled for. A failed query counts
    // as visible, which keeps the wait going instead of passing by mistake.
    EXPECT_TRUE(fw::test::eventually([&] { return !webcam.is_visible().value_or(true); }));
    EXPECT_TRUE(fw::test::eventually([&] { return stops().size() == 2; }));
    EXPECT_FALSE(get_webcam_bubble_state(app()).device_id);

    // No device id is allowed too, and the start event then carries null.
    ASSERT_TRUE(present_webcam_bubble(app(), std::nullopt, true));
    EXPECT_EQ(app_->events("webcam-start").back(), "webcam null");
    ASSERT_TRUE(hide_webcam_bubble(app()));
    // Unlike the dismissal, hiding is finished when the call returns, so nothing is polled here.
    EXPECT_FALSE(CHECKED_VALUE(webcam.is_visible()));
    EXPECT_EQ(stops().size(), 3u);
    EXPECT_FALSE(get_webcam_bubble_state(app()).active);

    // The native preview of a camera-only recording: null payloads, and its end stops the camera too.
    begin_native_camera_preview(app());
    EXPECT_TRUE(CHECKED_VALUE(webcam.is_visible()));
    end_native_camera_preview(app());
    EXPECT_FALSE(CHECKED_VALUE(webcam.is_visible()));
    EXPECT_EQ(app_->events("native-webcam-start"), std::vector<std::string>{"webcam null"});
    EXPECT_EQ(app_->events("native-webcam-stop"), std::vector<std::string>{"webcam null"});
    // One stop each from the refusal, the dismissal, the hiding and the end of the native preview
    // makes four.
    EXPECT_EQ(stops().size(), 4u);
}

TEST_F(WebcamBubbleTest, StateAfterStartAndAppearanceStoredWithRollback) {
    start();
    // Layout, shape and size are set outright, so the record expected below does not depend on
    // their defaults.
    ASSERT_TRUE(layout(WebcamLayoutDto::Bubble, WebcamShapeDto::Square, WebcamSizeDto::Medium));
    EXPECT_EQ(to_json(get_webcam_bubble_state(app())).dump(),
              R"({"active":false,"deviceId":null,"native":false,"cameraOnly":false,"recordable":true,)"
              R"("layout":"bubble","shape":"square","size":"medium","mirrored":true})");
    auto store = CHECKED_VALUE(open_settings_store(app()));
    // A stored text is not a boolean, so the reader falls back to true.
    store->set(std::string(settings_key::webcam_mirrored), "no");
    EXPECT_TRUE(read_webcam_mirrored(app()));

    ASSERT_TRUE(update_webcam_appearance(app(), WebcamShapeDto::Circle, WebcamSizeDto::Large, false));
    // One update has to reach the mirrored setting, the recording settings, the bubble's state and
    // the event sent to the windows.
    EXPECT_FALSE(read_webcam_mirrored(app()));
    EXPECT_EQ(get_recording_settings(app())->webcam.shape, WebcamShapeDto::Circle);
    EXPECT_EQ(get_webcam_bubble_state(app()).size, WebcamSizeDto::Large);
    EXPECT_EQ(app_->events("webcam-layout-changed").back(),
              R"(* {"layout":"bubble","shape":"circle","size":"large","mirrored":false})");

    // A failed save answers the error and leaves the settings as they were.
    app_->fail_saves(true);
    // The refused shape, size and mirroring all differ from the saved ones, so a value that
    // slipped through would show in the checks that follow.
    EXPECT_FALSE(update_webcam_appearance(app(), WebcamShapeDto::Pill, WebcamSizeDto::Small, true));
    EXPECT_FALSE(read_webcam_mirrored(app()));
    EXPECT_EQ(get_recording_settings(app())->webcam.shape, WebcamShapeDto::Circle);
    EXPECT_EQ(get_webcam_bubble_state(app()).shape, WebcamShapeDto::Circle);
    // The switch for remembering positions follows the same rule: if its save fails, it stays on.
    EXPECT_FALSE(update_persist_webcam_position(app(), false));
    EXPECT_TRUE(read_persist_webcam_position(app()));
    app_->fail_saves(false);
}

TEST_F(WebcamBubbleTest, WithoutTheWebcamWindowTheStartIsToldWhy) {
    start({"main"});
    recording::WebcamCaptureDto webcam;
    ASSERT_TRUE(prepare_webcam_for_recording(app(), webcam, std::nullopt));  // off: nothing happens
    // The same call succeeded while the webcam was off. Only an enabled webcam makes the missing
    // window an error.
    webcam.enabled = true;
    auto prepared = prepare_webcam_for_recording(app(), webcam, std::nullopt);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), "webcam window missing");
    // There is neither a recording nor a webcam window here, and the missing recording is the
    // reason given.
    EXPECT_EQ(toggle_webcam_bubble_during_recording(app()).error().to_string(), "no recording in progress");
}

}  // namespace
}  // namespace zolmi::shell
