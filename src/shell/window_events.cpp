#include "shell/window_events.hpp"

#include "core/log.hpp"
#include "platform/framework/app.hpp"
#include "shell/cursor_trail.hpp"
#include "shell/main_panel.hpp"
#include "shell/webcam_bubble.hpp"
#include "shell/webcam_controls.hpp"
#include "shell/webview_scale.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using Kind = fw::WindowEvent::Kind;

void handle_window_event(fw::Window& window, const fw::WindowEvent& event) {
    auto app = window.app_handle();
    if (event.kind == Kind::ScaleFactorChanged) {
        if (auto target = app.get_window(window.label())) {
            const double scale = event.scale_factor;
            // A window whose web view has gone is left alone.
            (void)target->with_webview([scale](fw::Webview& webview) { pin_webview_rasterization_scale(webview, scale); });
        }
        return;
    }
    const auto& label = window.label();
    if (label == "main" && event.kind == Kind::CloseRequested) {
        // The panel is never closed by the user, only hidden.
        event.prevent_close();
        hide_main(app);
        return;
    }
    // The overlays are made once at start and only ever hidden: a close
    // request (Alt+F4 on the focused bubble) is a dismissal.
    if (event.kind == Kind::CloseRequested &&
        (label == "webcam" || label == "webcam-controls" || label == "cursor-trail")) {
        event.prevent_close();
        if (label == "webcam") {
            dismiss_webcam_bubble(app);
        } else if (label == "webcam-controls") {
            (void)window.hide();
        } else {
            dismiss_cursor_trail_window(app);
        }
        return;
    }
    if (label == "webcam" && (event.kind == Kind::Moved || event.kind == Kind::Resized)) {
        remember_webcam_position(window);
        if (auto followed = follow_webcam_with_controls(app); !followed) {
            core::log::warn("zolmi_desktop_lib", "webcam controls position sync failed: " + followed.error().to_string());
        }
        return;
    }
    if (label == "stop-controls" && event.kind == Kind::Moved) {
        if (auto hint = app.get_window("recording-hint")) (void)hint->hide();
    }
}

}  // namespace zolmi::shell
