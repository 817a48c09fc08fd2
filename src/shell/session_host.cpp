#include "shell/session_host.hpp"

#include "core/log.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::shell {
namespace {

constexpr std::string_view kTarget = "zolmi_desktop_lib";

// Countdown, recording and pause keep the panel out of the captured picture.
bool capture_active(const platform::framework::AppHandle& app) {
    auto controller = app.try_state<recording::RecordingController>();
    if (!controller) return false;
    auto phase = controller->snapshot_recording_state().phase;
    return phase == recording::RecordingPhase::Countdown || phase == recording::RecordingPhase::Recording ||
           phase == recording::RecordingPhase::Paused;
}

void bring_forward(const platform::framework::Window& window) {
    // Each step is best effort: a window that cannot be focused is still shown.
    (void)window.show();
    (void)window.unminimize();
    (void)window.set_focus();
}

}  // namespace

bool AppSessionHost::show_onboarding_if_open() const {
    auto app = app_.upgrade();
    if (!app) return false;
    auto window = app->get_window("onboarding");
    if (!window) return false;
    if (!capture_active(*app)) bring_forward(*window);
    return true;
}

void AppSessionHost::show_main() const {
    auto app = app_.upgrade();
    if (!app) return;
    if (capture_active(*app)) {
        core::log::warn(kTarget, "show_main refused: capture in progress");
        return;
    }
    if (auto window = app->get_window("main")) bring_forward(*window);
}

core::Status AppSessionHost::open_local_viewer_window(std::string_view recording_id, bool auto_opened) const {
    // The local recordings' viewer plugs in here once it exists.
    (void)recording_id;
    (void)auto_opened;
    return core::fail("local recording viewer unavailable");
}

}  // namespace zolmi::shell
