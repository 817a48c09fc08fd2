#include "shell/webcam_bubble.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "shell/one_monitor.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace fw = platform::framework;

class WebcamBubbleTest : public testing::Test {
protected:
    void start(bool with_webcam_window) {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        std::vector<std::string> windows{"main"};
        if (with_webcam_window) windows.push_back("webcam");
        loop_.emplace(test::app_on_one_monitor(windows));
    }
    fw::AppHandle& app() { return loop_->handle(); }
    std::vector<std::string> events(std::string_view name) {
        std::vector<std::string> out;
        for (const auto& e : app().emitted_events()) {
            if (e.name == name) out.push_back(e.target.value_or("*") + " " + e.payload.dump());
        }
        return out;
    }

    zolmi::test::TempDir dir_;
    std::optional<fw::test::LoopThread> loop_;
};

TEST_F(WebcamBubbleTest, AnEnabledWebcamIsLaidOutOverTheDisplayShownAndStarted) {
    start(true);
    recording::WebcamCaptureDto webcam;
    webcam.device_id = "cam-1";
    ASSERT_TRUE(prepare_webcam_for_recording(app(), webcam, RectF{0, 0, 1920, 1080}));  // off: nothing happens
    auto window = *app().get_window("webcam");
    EXPECT_FALSE(window.is_visible().value());
    EXPECT_TRUE(events("webcam-start").empty());

    webcam.enabled = true;
    webcam.shape = recording::WebcamShapeDto::Circle;
    auto prepared = prepare_webcam_for_recording(app(), webcam, RectF{0, 0, 1920, 1080});
    ASSERT_TRUE(prepared) << prepared.error().chain();
    EXPECT_TRUE(window.is_visible().value());
    EXPECT_TRUE(window.is_always_on_top().value());
    EXPECT_FALSE(window.ignores_cursor_events().value());
    auto at = window.outer_position().value();
    auto size = window.outer_size().value();
    EXPECT_GE(at.x, 0);
    EXPECT_GE(at.y, 0);
    EXPECT_LE(at.x + static_cast<std::int32_t>(size.width), 1920);
    EXPECT_LE(at.y + static_cast<std::int32_t>(size.height), 1040);
    EXPECT_EQ(events("webcam-layout-changed"),
              std::vector<std::string>{R"(* {"layout":"bubble","shape":"circle","size":"medium","mirrored":true})"});
    EXPECT_EQ(events("webcam-start"), std::vector<std::string>{R"(webcam "cam-1")"});
}

TEST_F(WebcamBubbleTest, WithoutTheWebcamWindowTheStartIsToldWhy) {
    start(false);
    recording::WebcamCaptureDto webcam;
    webcam.enabled = true;
    auto prepared = prepare_webcam_for_recording(app(), webcam, std::nullopt);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), "webcam window missing");
}

}  // namespace
}  // namespace zolmi::shell
