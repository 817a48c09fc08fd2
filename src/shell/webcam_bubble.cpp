#include "shell/webcam_bubble.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "recording/recording_enums.hpp"
#include "shell/settings.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
namespace {

core::Status apply_webcam_layout(const fw::AppHandle& app, const recording::WebcamCaptureDto& webcam,
                                 const RectF& display) {
    auto window = app.get_window("webcam");
    if (!window) return core::fail("webcam window missing");
    const RectF area = rect_to_logical(*window, display);
    const RectF frame = webcam_frame_for_layout(webcam.layout, webcam.shape, webcam.size, area);
    const PointF at = clamp_rect_to_monitor(*window, frame);
    if (auto sized = window->set_size(fw::LogicalSize{std::round(frame.width), std::round(frame.height)}); !sized) {
        return core::fail(fmt::format("webcam layout size: {}", sized.error().chain()));
    }
    if (auto moved = window->set_position(fw::LogicalPosition{std::round(at.x), std::round(at.y)}); !moved) {
        return core::fail(fmt::format("webcam layout position: {}", moved.error().chain()));
    }
    if (auto top = window->set_always_on_top(true); !top) {
        return core::fail(fmt::format("webcam layout always-on-top: {}", top.error().chain()));
    }
    core::json::OrderedValue payload;
    payload["layout"] = std::string(recording::spelling(webcam.layout));
    payload["shape"] = std::string(recording::spelling(webcam.shape));
    payload["size"] = std::string(recording::spelling(webcam.size));
    payload["mirrored"] = read_true_unless_false(app, settings_key::webcam_mirrored);
    if (auto sent = app.emit("webcam-layout-changed", payload); !sent) {
        return core::fail(fmt::format("webcam layout event: {}", sent.error().chain()));
    }
    return {};
}

core::Status show_webcam_window(const fw::AppHandle& app) {
    auto webcam = app.get_window("webcam");
    if (!webcam) return core::fail("webcam window missing");
    auto main = app.get_window("main");
    const bool main_focused = main && main->is_focused().value_or(false);
    if (auto shown = webcam->show(); !shown) return core::fail(fmt::format("show: {}", shown.error().chain()));
    if (auto input = webcam->set_ignore_cursor_events(false); !input) {
        return core::fail(fmt::format("webcam cursor events: {}", input.error().chain()));
    }
    // Showing the bubble must not take the focus from the panel.
    if (main_focused) (void)main->set_focus();
    return {};
}

void hide_webcam_windows_quietly(const fw::AppHandle& app) {
    (void)queue_on_main_thread(app, [](const fw::AppHandle& on_main) {
        if (auto window = on_main.get_window("webcam")) (void)window->hide();
        if (auto window = on_main.get_window("webcam-controls")) (void)window->hide();
    });
}

core::Status present_webcam_bubble(const fw::AppHandle& app, const std::optional<std::string>& device_id) {
    auto shown = run_on_main_thread_with_reply(app, "show webcam bubble", show_webcam_window);
    if (!shown) {
        hide_webcam_windows_quietly(app);
        return shown;
    }
    auto webcam = app.get_window("webcam");
    if (webcam && webcam->is_visible().value_or(false)) {
        const core::json::OrderedValue device = device_id ? core::json::OrderedValue(*device_id) : nullptr;
        if (auto sent = app.emit_to("webcam", "webcam-start", device); !sent) {
            hide_webcam_windows_quietly(app);
            return core::fail(fmt::format("webcam start event: {}", sent.error().chain()));
        }
        return {};
    }
    (void)app.emit_to("webcam", "webcam-stop", nullptr);
    return {};
}

}  // namespace

core::Status prepare_webcam_for_recording(const fw::AppHandle& app, const recording::WebcamCaptureDto& webcam,
                                          const std::optional<RectF>& display_rect) {
    if (!webcam.enabled) return {};
    const RectF display = display_rect.value_or(RectF{80, 80, 1280, 720});
    auto laid_out = run_on_main_thread_with_reply(
        app, "set webcam layout", [webcam, display](const fw::AppHandle& on_main) {
            return apply_webcam_layout(on_main, webcam, display);
        });
    if (!laid_out) return laid_out;
    return present_webcam_bubble(app, webcam.device_id);
}

}  // namespace zolmi::shell
