/*
 * Places, shows, hides and resizes the main panel, and keeps it and the recording controls in step
 * with the recording phase. The tray icon's last rectangle is kept in physical pixels behind a
 * mutex; positioning turns it into logical units of the monitor it lies on and clamps the panel
 * into that work area. Two listeners on the same state event do the rest: one shows or hides the
 * controls bar, the other hides the panel during a capture and brings it back afterwards if it was
 * visible before.
 */
#include "shell/main_panel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "capture/window_picker.hpp"
#include "core/log.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_state.hpp"
#include "shell/overlays.hpp"
#include "shell/settings.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::RecordingPhase;

namespace {

constexpr std::string_view kMainPanelLogTarget = "zolmi_desktop_lib::main_window";
constexpr double kSideMargin = 8;
constexpr double kGapBelowIcon = 6;
constexpr double kPanelWidth = 340;
constexpr double kMinHeight = 503;
constexpr double kMaxHeight = 760;
constexpr double kHeightReserve = 24;
// Floor for a reported scale, so a zero cannot cause a division by zero.
constexpr double kTinyScale = std::numeric_limits<double>::epsilon();

struct TrayRectCell {
    std::mutex mutex;
    std::optional<RectF> rect;
};

TrayRectCell& tray_rect_cell() {
    static TrayRectCell cell;
    return cell;
}

// The countdown already counts as capture, so the panel is gone before the first frame is
// recorded.
bool capture_phase(RecordingPhase phase) {
    return phase == RecordingPhase::Countdown || phase == RecordingPhase::Recording || phase == RecordingPhase::Paused;
}

// Monitors report physical pixels: a 3840x2080 work area at scale 2 becomes 1920x1040. A scale of
// zero or less is read as 1.
RectF logical_work_area(const fw::Monitor& monitor) {
    const double m = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    return {monitor.work_area_position.x / m, monitor.work_area_position.y / m, monitor.work_area_size.width / m,
            monitor.work_area_size.height / m};
}

}  // namespace

bool is_capture_active(const fw::AppHandle& app) {
    auto controller = app.try_state<recording::RecordingController>();
    // Without a registered controller nothing can be recording, so the panel may be shown.
    if (!controller) return false;
    return capture_phase(controller->snapshot_recording_state().phase);
}

void show_main(const fw::AppHandle& app) {
    if (is_capture_active(app)) {
        core::log::debug(kMainPanelLogTarget, "show_main refused: capture in progress");
        return;
    }
    // Moved before it is shown, so the panel does not appear at its old place and then jump.
    position_main_under_tray(app);
    auto window = app.get_window("main");
    if (!window) return;
    // Each step is tried even when an earlier one failed; the flash of
    // always-on-top brings the panel above whatever has the foreground.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    (void)window->set_always_on_top(true);
    (void)window->set_always_on_top(false);
}

void hide_main(const fw::AppHandle& app) {
    (void)app.emit("panel-dismissed", nullptr);
    capture::cancel_pending_window_pick(app);
    // During a capture these overlays are left alone; the panel listener also hides the panel
    // through here while a recording runs.
    if (!is_capture_active(app)) dismiss_capture_setup_overlays(app);
    if (auto window = app.get_window("main")) (void)window->hide();
}

void toggle_main(const fw::AppHandle& app) {
    auto window = app.get_window("main");
    // Hides only a panel that is both visible and focused; one lying behind other windows is
    // brought forward instead. A failed query counts as no.
    if (window && window->is_visible().value_or(false) && window->is_focused().value_or(false)) {
        hide_main(app);
        return;
    }
    show_main(app);
}

void store_tray_rect(const RectF& rect, bool logical, double scale) {
    // Stored in physical pixels whichever unit the caller has, since the monitor lookup and the
    // later division by its scale both rely on that.
    RectF physical = rect;
    if (logical) physical = {rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale};
    auto& cell = tray_rect_cell();
    std::lock_guard lock(cell.mutex);
    cell.rect = physical;
}

std::optional<RectF> last_tray_rect() {
    auto& cell = tray_rect_cell();
    std::lock_guard lock(cell.mutex);
    return cell.rect;
}

// Centres the panel below the anchor, then pulls it inside the area. In a 1440x900 area at 0,0
// with a 24x24 icon at 1400,0, a 340x503 panel would start at x 1242; the right limit is 1092, so
// it lands at 1092,30. An icon below the work area pushes the panel up to the lower limit in the
// same way.
PointF place_panel_in_work_area(const RectF& area, const RectF& anchor, double w, double h) {
    const double x_lo = area.x + kSideMargin;
    // For a panel larger than the area the upper limit would fall below the lower one, which
    // `std::clamp` does not allow; the max makes them equal and the panel starts at the lower
    // limit.
    const double x_hi = std::max(x_lo, area.x + area.width - w - kSideMargin);
    const double y_lo = area.y;
    const double y_hi = std::max(y_lo, area.y + area.height - h - kSideMargin);
    const double x = anchor.x + anchor.width / 2 - w / 2;
    const double y = anchor.y + anchor.height + kGapBelowIcon;
    return {std::clamp(x, x_lo, x_hi), std::clamp(y, y_lo, y_hi)};
}

void position_main_under_tray(const fw::AppHandle& app) {
    auto window = app.get_window("main");
    if (!window) return;
    // Two scales are in play: `s` belongs to the window and converts its size, while `m` below
    // belongs to the target monitor and converts the icon and the work area.
    const double s = window->scale_factor().value_or(1.0);
    auto size = window->outer_size();
    if (!size) return;
    auto tray = last_tray_rect();
    std::optional<fw::Monitor> monitor;
    if (tray) {
        auto found = app.monitor_from_point(tray->x + tray->width / 2, tray->y);
        if (found && *found) monitor = **found;
    }
    // Reached when no icon rectangle is stored yet or its point lies on no monitor.
    if (!monitor) {
        auto primary = app.primary_monitor();
        if (!primary || !*primary) return;
        monitor = **primary;
    }
    const double m = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    const RectF area = logical_work_area(*monitor);
    // With no icon known, an empty anchor near the top right corner makes the clamp put the panel
    // against the right margin.
    const RectF anchor = tray ? RectF{tray->x / m, tray->y / m, tray->width / m, tray->height / m}
                              : RectF{area.x + area.width - kSideMargin, area.y, 0, 0};
    const PointF at = place_panel_in_work_area(area, anchor, size->width / s, size->height / s);
    (void)window->set_position(fw::LogicalPosition{at.x, at.y});
}

// Returns the height really applied, which can differ from the request through clamping and
// rounding. A non-finite height is refused first, since a NaN would pass through the clamp.
core::Result<double> set_popover_height(const fw::AppHandle& app, double height) {
    if (!std::isfinite(height)) return core::fail("popover height must be a finite number");
    auto window = app.get_window("main");
    if (!window) return core::fail("main window missing");
    double bound = kMaxHeight;
    std::optional<fw::Monitor> monitor;
    if (auto current = window->current_monitor(); current && *current) monitor = **current;
    if (!monitor) {
        if (auto primary = app.primary_monitor(); primary && *primary) monitor = **primary;
    }
    if (monitor) {
        // A 1040 pixel work area at scale 1.5 gives 693.3 less 24, so a request for 700 is applied
        // as 669.
        bound = monitor->work_area_size.height / std::max(monitor->scale_factor, kTinyScale) - kHeightReserve;
        // The minimum wins on a small display: at scale 2 the same area leaves 496, which is
        // raised to 503. This also keeps the bounds of the clamp below in order.
        bound = std::max(std::min(bound, kMaxHeight), kMinHeight);
    }
    const double s = std::max(window->scale_factor().value_or(1.0), kTinyScale);
    std::optional<PointF> position;
    // Read before the resize so the panel can be put back at the same spot. If it cannot be read,
    // the panel is resized but not moved.
    if (auto outer = window->outer_position()) position = PointF{outer->x / s, outer->y / s};
    const double applied = std::round(std::clamp(height, kMinHeight, bound));
    if (auto sized = window->set_size(fw::LogicalSize{kPanelWidth, applied}); !sized) {
        return core::fail("popover size: " + sized.error().to_string());
    }
    if (position) {
        // A panel that grew may now reach past the monitor, so the old position is clamped with
        // the new size.
        const PointF at = clamp_rect_to_monitor(*window, {position->x, position->y, kPanelWidth, applied});
        if (auto moved = window->set_position(fw::LogicalPosition{std::round(at.x), std::round(at.y)}); !moved) {
            return core::fail("popover position: " + moved.error().to_string());
        }
    }
    return applied;
}

core::Status sync_recording_controls_visibility(const fw::AppHandle& app, bool active) {
    auto bar = app.get_window("stop-controls");
    if (!bar) return {};
    if (active && read_show_recording_controls(app)) {
        // Excluded before it is shown, so the bar does not slip into the recording. The steps
        // after this stop at the first error, which leaves the bar unshown if it was hidden.
        exclude_window_from_capture(app, "stop-controls");
        if (auto step = bar->set_ignore_cursor_events(false); !step) return step;
        if (auto step = bar->set_always_on_top(true); !step) return step;
        return bar->show();
    }
    (void)bar->hide();
    // Also reached during a capture when the setting turns the controls off, so the hint goes away
    // together with the bar.
    if (auto hint = app.get_window("recording-hint")) (void)hint->hide();
    return {};
}

void register_controls_listener(const fw::AppHandle& app) {
    // The listener holds a weak handle, so it does not keep the application alive; once the app is
    // gone the event is ignored.
    app.listen("recording-state-changed", [weak = app.downgrade()](const fw::Event& event) {
        auto state = recording::decode_recording_state_text(event.payload);
        if (!state) {
            core::log::warn(kMainPanelLogTarget, "failed to parse recording state for controls overlay: " + state.error().chain());
            return;
        }
        auto app = weak.upgrade();
        if (!app) return;
        if (auto synced = sync_recording_controls_visibility(*app, capture_phase(state->phase)); !synced) {
            core::log::warn(kMainPanelLogTarget, "recording controls visibility update failed: " + synced.error().chain());
        }
    });
}

void register_panel_listener(const fw::AppHandle& app) {
    struct Flags {
        std::atomic<bool> capture_seen{false};
        std::atomic<bool> panel_was_visible{false};
    };
    // Shared with the listener so both flags last from one event to the next.
    auto flags = std::make_shared<Flags>();
    app.listen("recording-state-changed", [weak = app.downgrade(), flags](const fw::Event& event) {
        auto state = recording::decode_recording_state_text(event.payload);
        if (!state) {
            core::log::warn(kMainPanelLogTarget, "failed to parse recording state for main window: " + state.error().chain());
            return;
        }
        auto app = weak.upgrade();
        if (!app) return;
        auto window = app->get_window("main");
        if (!window) return;
        if (capture_phase(state->phase)) {
            // Only the first event of a capture records whether the panel was visible. Later ones,
            // such as going from countdown to recording, would find it already hidden and lose the
            // answer.
            if (!flags->capture_seen.exchange(true)) {
                flags->panel_was_visible.exchange(window->is_visible().value_or(false));
            }
            if (window->is_visible().value_or(false)) hide_main(*app);
            return;
        }
        // Both flags are cleared as they are read, so the panel returns once per capture, and not
        // at all if it was hidden when the capture began.
        if (flags->capture_seen.exchange(false) && flags->panel_was_visible.exchange(false)) {
            (void)app->emit("panel-restored", nullptr);
            // This asks the controller for the phase again, so the panel stays hidden if a new
            // capture has already begun.
            show_main(*app);
        }
    });
}

}  // namespace zolmi::shell
