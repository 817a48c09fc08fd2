/*
 * Checks that a new webview gets its window's scale pinned, and that the pin changes only when
 * apply_webview_scale runs again. The fixture runs an app on a loop thread over a simulated
 * desktop with two monitors, at scales 1.5 and 2. The webview's journal records the calls made on
 * it, so the tests can check their order as well as the final values.
 */
#include "shell/webview_scale.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "shell/log_capture.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace framework = platform::framework;
namespace desktop = platform::desktop;
using framework::test::eventually;

class WebviewScaleTest : public ::testing::Test {
protected:
    // XDG_DATA_HOME is set before the app is built, so that data paths taken from it lead into the
    // temporary directory.
    WebviewScaleTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        auto scenario = desktop::Scenario::builtin();
        scenario.monitors[0].scale = 1.5;
        // Starts as a copy of the first monitor, so whatever must differ is replaced below. It
        // covers x from 1920 to 3839, which is why a window moved to x = 2200 takes on scale 2.
        desktop::Monitor second = scenario.monitors[0];
        second.device_name = "\\\\.\\DISPLAY2";
        second.primary = false;
        second.bounds = {1920, 0, 1920, 1080};
        second.work_area = {1920, 0, 1920, 1040};
        second.scale = 2.0;
        scenario.monitors.push_back(second);

        framework::Context context = framework::test::test_context();
        framework::WindowConfig main;
        main.label = "main";
        main.visible = false;
        context.windows.push_back(main);
        framework::Builder builder;
        builder.desktop(std::make_shared<desktop::Desktop>(scenario)).plugin(webview_scale_plugin());
        auto app = builder.build(std::move(context));
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }
    framework::AppHandle& handle() { return loop_->handle(); }

    zolmi::test::TempDir dir_;
    // Declared after dir_, so the loop is destroyed before its data directory is removed.
    std::optional<framework::test::LoopThread> loop_;
};

TEST_F(WebviewScaleTest, NewWebViewsArePinnedToTheirWindowsScaleDetectionFirst) {
    auto main = handle().get_window("main");
    ASSERT_TRUE(main);
    // Detection goes off first: while it is on, the runtime could replace the pinned scale with
    // its own.
    EXPECT_EQ(main->webview().journal(), (std::vector<std::string>{"detect=false", "scale=1.5"}));
    EXPECT_FALSE(main->webview().should_detect_monitor_scale_changes());

    // A window created at run time gets the same treatment.
    auto notes = framework::WindowBuilder(handle(), "notes", "index.html#notes").visible(false).build();
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->webview().journal(), (std::vector<std::string>{"detect=false", "scale=1.5"}));
    EXPECT_EQ(handle().plugin("webview-scale") != nullptr, true);
}

TEST_F(WebviewScaleTest, ReapplyingAfterAMoveToAnotherMonitorPinsTheNewFactor) {
    auto main = handle().get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->set_position(framework::PhysicalPosition{2200, 100}));
    ASSERT_TRUE(eventually([&] { return main->scale_factor().value_or(0) == 2.0; }));
    // Nothing changes the pinned scale on its own.
    EXPECT_EQ(main->webview().rasterization_scale(), 1.5);
    // From another thread the pinning is posted to the main thread.
    apply_webview_scale(*main);
    ASSERT_TRUE(eventually([&] { return main->webview().rasterization_scale() == 2.0; }));
    // The scale is the last call of a pinning, so once it reads 2 the journal is complete. Four
    // entries also show that the move itself made no call.
    EXPECT_EQ(main->webview().journal(),
              (std::vector<std::string>{"detect=false", "scale=1.5", "detect=false", "scale=2"}));
}

TEST_F(WebviewScaleTest, AGoneWindowLogsOneWarning) {
    auto main = handle().get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->destroy());
    // The capture starts after the destroy, so warnings from that step are not counted.
    test::LogCapture logs;
    apply_webview_scale(*main);
    auto warnings = logs.at_least(core::log::Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "zolmi_desktop_lib::webview_scale");
    EXPECT_TRUE(warnings[0].message.starts_with("webview scale setup failed: ")) << warnings[0].message;
}

TEST(PinWebviewScaleTest, ARuntimeWithoutScaleControlIsLeftAlone) {
    framework::Webview webview;
    webview.set_supports_scale_control(false);
    // Both steps are skipped together: with detection off and no scale control, nothing would
    // track the monitor's scale.
    pin_webview_rasterization_scale(webview, 2.0);
    EXPECT_TRUE(webview.journal().empty());
    EXPECT_TRUE(webview.should_detect_monitor_scale_changes());
    EXPECT_EQ(webview.rasterization_scale(), 1.0);
}

}  // namespace
}  // namespace zolmi::shell
