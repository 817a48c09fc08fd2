// The quit guard's decisions that leave the program running, and the
// onboarding window brought forward by a second launch.

#include "shell/run_events.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "recording/recording_controller.hpp"
#include "shell/recorder_host.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace fw = platform::framework;
using recording::RecordingPhase;

// Runs an app on a loop thread with a temporary data directory and one onboarding window. The app
// manages the same controller that phase() drives, so a phase set by a test is the one the shell
// functions find.
class RunEventsTest : public testing::Test {
protected:
    RunEventsTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        fw::Context context = fw::test::test_context();
        fw::WindowConfig onboarding;
        onboarding.label = "onboarding";
        // Hidden at the start, so a visible window later shows that it was brought forward.
        onboarding.visible = false;
        context.windows.push_back(onboarding);
        fw::Builder builder;
        builder.desktop(std::make_shared<platform::desktop::Desktop>(platform::desktop::Scenario::builtin()))
            .manage(controller_);
        auto app = builder.build(std::move(context));
        loop_.emplace(CHECKED_VALUE(std::move(app)));
        host_ = std::make_shared<AppRecorderHost>(loop_->handle().downgrade());
    }
    fw::AppHandle& app() { return loop_->handle(); }
    void phase(RecordingPhase p) { controller_->set_recording_phase(*host_, p, std::string("rec-1")); }

    zolmi::test::TempDir dir_;
    std::shared_ptr<recording::RecordingController> controller_ =
        std::make_shared<recording::RecordingController>(recording::new_recording_controller("http://127.0.0.1:9"));
    // Declared after the directory and the controller, so the loop is destroyed before either of
    // them.
    std::optional<fw::test::LoopThread> loop_;
    std::shared_ptr<AppRecorderHost> host_;
};

// False means the quit is let through. When idle that holds with no exit code and with an ordinary
// one such as 3.
TEST_F(RunEventsTest, RestartsAndIdleQuitsPassAtOnce) {
    EXPECT_FALSE(hold_quit_during_capture(app(), std::nullopt));
    EXPECT_FALSE(hold_quit_during_capture(app(), 3));
    phase(RecordingPhase::Recording);
    // A restart is never held, even during a recording.
    EXPECT_FALSE(hold_quit_during_capture(app(), fw::kRestartExitCode));
    phase(RecordingPhase::Idle);
}

// The result tells whether the window exists, not whether it was shown: during a recording it is
// true although the window stays hidden, and it turns false once the window is destroyed.
TEST_F(RunEventsTest, OnboardingComesForwardExceptDuringACapture) {
    auto onboarding = app().get_window("onboarding");
    ASSERT_TRUE(onboarding);
    phase(RecordingPhase::Recording);
    EXPECT_TRUE(show_onboarding_if_open(app()));
    // The fallback is the unwanted answer, here true and below false, so a failed visibility query
    // fails the test.
    EXPECT_FALSE(onboarding->is_visible().value_or(true));
    phase(RecordingPhase::Idle);
    EXPECT_TRUE(show_onboarding_if_open(app()));
    EXPECT_TRUE(onboarding->is_visible().value_or(false));
    ASSERT_TRUE(onboarding->destroy());
    EXPECT_FALSE(show_onboarding_if_open(app()));
}

}  // namespace
}  // namespace zolmi::shell
