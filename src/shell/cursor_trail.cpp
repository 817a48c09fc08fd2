#include "shell/cursor_trail.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"
#include "projects/cursor_tracker.hpp"
#include "shell/overlays.hpp"
#include "shell/whats_new.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
namespace {

constexpr std::string_view kCursorTrailLogTarget = "zolmi_desktop_lib::cursor_trail";
constexpr std::string_view kLabel = "cursor-trail";

struct Session {
    std::shared_ptr<std::atomic<bool>> stop;
    core::Task<void> thread;
};

std::mutex slot_mutex;
std::optional<Session> slot;

core::json::OrderedValue point(double x, double y, bool visible) {
    core::json::OrderedValue out;
    out["x"] = x;
    out["y"] = y;
    out["visible"] = visible;
    return out;
}

void cursor_trail_loop(const fw::WeakAppHandle& weak, const std::atomic<bool>& stop, double left, double top,
                       double scale) {
    bool was_held = false;
    bool flare_owns_mode = false;
    std::uint64_t ticks = 0;
    for (;;) {
        // The loop must not keep an ended application alive.
        auto strong = weak.upgrade();
        if (!strong) return;
        const fw::AppHandle& app = *strong;
        auto& desktop = app.desktop();
        if (desktop.annotation_mode_active() && projects::escape_pressed(desktop)) {
            desktop.set_annotation_mode_active(false);
            if (auto window = app.get_window(kLabel)) (void)window->set_ignore_cursor_events(true);
            (void)app.emit("annotation-mode", false);
        }
        const bool held = projects::control_held(desktop);
        if (held) {
            if (!was_held || ticks % 16 == 0) raise_overlay_windows(app);
            if (!was_held) {
                (void)record_feature_tried(app, "flare");
                if (!desktop.annotation_mode_active()) {
                    desktop.set_annotation_mode_active(true);
                    (void)app.emit("annotation-mode", true);
                    flare_owns_mode = true;
                }
            }
            if (auto at = desktop.cursor_position()) {
                (void)app.emit_to(kLabel, "cursor-trail-point",
                                  point((at->x - left) / scale, (at->y - top) / scale, true));
            }
            ++ticks;
        } else {
            if (desktop.annotation_mode_active()) {
                if (ticks % 16 == 0) raise_overlay_windows(app);
                ++ticks;
            } else {
                ticks = 0;
            }
            if (was_held && flare_owns_mode) {
                desktop.set_annotation_mode_active(false);
                (void)app.emit("annotation-mode", false);
                flare_owns_mode = false;
            }
            if (was_held) (void)app.emit_to(kLabel, "cursor-trail-point", point(0, 0, false));
        }
        was_held = held;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        if (stop.load()) return;
    }
}

core::Status place_cursor_trail_window(const fw::AppHandle& app, const RectF& logical) {
    auto window = app.get_window(kLabel);
    if (!window) return core::fail("cursor trail window missing");
    const double width = std::max(2.0, std::round(logical.width));
    const double height = std::max(2.0, std::round(logical.height));
    if (auto sized = window->set_size(fw::LogicalSize{width, height}); !sized) {
        return core::fail(fmt::format("cursor trail size: {}", sized.error().chain()));
    }
    if (auto moved = window->set_position(fw::LogicalPosition{std::round(logical.x), std::round(logical.y)});
        !moved) {
        return core::fail(fmt::format("cursor trail position: {}", moved.error().chain()));
    }
    if (auto focusable = window->set_focusable(false); !focusable) return focusable;
    if (auto through = window->set_ignore_cursor_events(true); !through) {
        return core::fail(fmt::format("cursor trail cursor events: {}", through.error().chain()));
    }
    if (auto top = window->set_always_on_top(true); !top) {
        return core::fail(fmt::format("cursor trail always-on-top: {}", top.error().chain()));
    }
    if (auto shown = window->show(); !shown) {
        return core::fail(fmt::format("cursor trail show: {}", shown.error().chain()));
    }
    // The overlay belongs on screen, not in the recording under it.
    exclude_window_from_capture(app, kLabel);
    return {};
}

}  // namespace

void end_cursor_trail_session(const fw::AppHandle& app) {
    std::lock_guard lock(slot_mutex);
    if (!slot) return;
    Session session = std::move(*slot);
    slot.reset();
    app.desktop().set_annotation_mode_active(false);
    session.stop->store(true);
    if (!session.thread.join()) core::log::warn(kCursorTrailLogTarget, "cursor trail thread panicked while stopping");
}

core::Status start_cursor_trail(const fw::AppHandle& app, const RectF& area) {
    if (area.width < 2 || area.height < 2) return {};
    stop_cursor_trail(app);
    app.desktop().set_annotation_mode_active(false);
    double scale = 1;
    if (app.get_window(kLabel)) {
        scale = monitor_scale_at_point(app, area.x + area.width / 2, area.y + area.height / 2).value_or(1);
    }
    (void)app.emit_to(kLabel, "annotation-clear", nullptr);
    (void)app.emit("annotation-mode", false);
    const RectF logical{area.x / scale, area.y / scale, area.width / scale, area.height / scale};
    auto placed = run_on_main_thread_with_reply(app, "show cursor trail", [logical](const fw::AppHandle& on_main) {
        return place_cursor_trail_window(on_main, logical);
    });
    if (!placed) return placed;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = core::spawn_thread({.name = "zolmi-cursor-trail"}, [weak = app.downgrade(), stop, area, scale] {
        cursor_trail_loop(weak, *stop, area.x, area.y, scale);
    });
    if (!thread) return core::fail(fmt::format("cursor trail thread: {}", thread.error().chain()));
    std::lock_guard lock(slot_mutex);
    slot.emplace(Session{std::move(stop), std::move(*thread)});
    return {};
}

}  // namespace zolmi::shell
