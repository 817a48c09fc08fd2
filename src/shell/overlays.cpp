#include "shell/overlays.hpp"

#include "capture/capture_exclusion.hpp"
#include "core/log.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/cursor_trail.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
namespace {

constexpr std::string_view kOverlaysLogTarget = "zolmi_desktop_lib::capture_exclusion";

void hide_later(const framework::AppHandle& app, std::string_view label) {
    std::string owned(label);
    // Failures are dropped: the window may be gone or the loop ending.
    (void)app.run_on_main_thread([app, owned] {
        if (auto window = app.get_window(owned)) (void)window->hide();
    });
}

}  // namespace

void dismiss_webcam_bubble(const framework::AppHandle& app) {
    hide_later(app, "webcam");
    hide_later(app, "webcam-controls");
}

void stop_cursor_trail(const framework::AppHandle& app) {
    end_cursor_trail_session(app);
    (void)app.emit("annotation-mode", false);
    (void)app.emit_to("cursor-trail", "annotation-clear", nullptr);
    // Click-through again before hiding, so a hidden overlay never takes the mouse.
    (void)app.run_on_main_thread([app] {
        if (auto window = app.get_window("cursor-trail")) {
            (void)window->set_ignore_cursor_events(true);
            (void)window->hide();
        }
    });
}

void show_native_webcam_preview(const framework::AppHandle& app) {
    auto window = app.get_window("webcam");
    if (!window) return;
    (void)window->show();
    (void)window->set_ignore_cursor_events(false);
    (void)app.emit_to("webcam", "native-webcam-start", nlohmann::json::object());
}

void exclude_window_from_capture(const framework::AppHandle& app, std::string_view label) {
    auto window = app.get_window(label);
    if (!window) return;
    const std::uint64_t hwnd = window->hwnd();
    if (hwnd == 0) {
        core::log::debug(kOverlaysLogTarget, "no HWND; cannot exclude from capture", {{"label", label}});
        return;
    }
    // Decided again on every call, so a window excluded earlier is taken back
    // into captures once the policy turns exclusion off.
    auto reason = capture::capture_exclusion_policy(app).capture_exclusion_reason(hwnd);
    const auto affinity = reason ? platform::desktop::DisplayAffinity::none
                                 : platform::desktop::DisplayAffinity::exclude_from_capture;
    auto set = app.desktop().set_display_affinity(hwnd, affinity);
    if (!set) {
        core::log::warn(kOverlaysLogTarget, fmt::format("SetWindowDisplayAffinity failed: {}", set.error().chain()),
                        {{"label", label}, {"affinity", reason ? 0 : 17}});
    }
}

}  // namespace zolmi::shell
