/*
 * Places the controls bar and its hint by turning physical pixels into logical units with one
 * scale, doing the geometry there and scaling back. init_recording_hint_window has to run first:
 * it registers the hint and dock states and decides whether the hint lets clicks through or is
 * clipped. The layout call puts the bar beside the recorded area and forgets any docking; the size
 * call, made by the bar itself, resizes it and docks or undocks it. The hint call reads the bar's
 * current position, so a hint set before the bar moves stays where it was until it is set again.
 */
#include "shell/recording_controls.hpp"

#include <algorithm>
#include <cmath>

#include "capture/capture_exclusion.hpp"
#include "shell/overlays.hpp"
#include "shell/placement.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
namespace {

constexpr std::string_view kBar = "stop-controls";
constexpr std::string_view kHint = "recording-hint";
// The comparison is strict: build 19045 gets the clipping, build 22000 itself does not.
constexpr std::uint32_t kRegionClippingBelowBuild = 22000;
// Applied when the hint stands left of the bar; on the right it touches the bar's edge.
constexpr double kHintGapLeft = 8;
// Half of kHintHeight (144), so change the two together.
constexpr double kHintCentre = 72;
constexpr double kFallbackPosition = 80;

// Set during setup and not cleared again; atomic because commands may read it from other threads.
std::atomic<bool> region_clipping{false};

struct WorkArea {
    double left, top, right, bottom;
};

// The monitor under the window, divided by the window's own scale.
std::optional<WorkArea> logical_work_area_of(const framework::Window& window, double s) {
    // The caller passes the scale it also uses for the window's position, so the two can be
    // compared. A work area starting at 1920 and 2560 wide, at scale 1.25, runs from 1536 to 3584.
    // A failed query and a window on no monitor both give none.
    auto monitor = window.current_monitor();
    if (!monitor || !*monitor) return std::nullopt;
    const auto& m = **monitor;
    const double left = m.work_area_position.x / s;
    const double top = m.work_area_position.y / s;
    return WorkArea{left, top, left + m.work_area_size.width / s, top + m.work_area_size.height / s};
}

}  // namespace

bool hint_region_clipping() { return region_clipping.load(); }

core::Status init_recording_hint_window(const framework::AppHandle& app) {
    (void)app.manage(std::make_shared<RecordingControlsHintState>());
    (void)app.manage(std::make_shared<ControlsDockState>());
    auto hint = app.get_window(kHint);
    // A missing hint window does not stop the start-up; set_recording_controls_hint reports it
    // when a hint is set.
    if (!hint) return {};
    auto& policy = capture::capture_exclusion_policy(app);
    auto hwnd = window_hwnd(*hint);
    // A reason from the policy means the window will not be excluded, and so does a window without
    // a handle.
    const bool excluded = hwnd && !policy.capture_exclusion_reason(*hwnd);
    if (!excluded) return hint->set_ignore_cursor_events(true);
    // Older builds draw a click-through excluded window wrongly: clip it instead.
    auto build = policy.windows_build_number();
    // An unknown build number takes the click-through path, like a recent build.
    if (build && *build < kRegionClippingBelowBuild) {
        region_clipping.store(true);
    } else if (auto s = hint->set_ignore_cursor_events(true); !s) {
        return s;
    }
    exclude_window_from_capture(app, kHint);
    return {};
}

core::Status set_recording_controls_layout(const framework::AppHandle& app,
                                           const std::optional<recording::SourceHighlightRectDto>& rect,
                                           const std::optional<recording::WebcamCaptureDto>& webcam) {
    auto bar = app.get_window(kBar);
    if (!bar) return core::fail("recording controls window missing");
    double bar_x = kFallbackPosition, bar_y = kFallbackPosition, width = kControlsBarWidth;
    // Logical units differ between monitors of different scales (their
    // ranges overlap), so the bar is placed on one monitor, in that
    // monitor's units: the recorded area's, or the primary one.
    std::optional<framework::Monitor> target;
    // An area under 2 pixels in either direction counts as no area. Otherwise its centre picks the
    // monitor, so an area across two monitors belongs to the one holding its middle.
    if (rect && rect->width >= 2 && rect->height >= 2) {
        if (auto m = app.monitor_from_point(rect->x + rect->width / 2, rect->y + rect->height / 2); m && *m) target = **m;
    }
    if (!target) {
        if (auto primary = app.primary_monitor(); primary && *primary) target = **primary;
    }
    // A monitor reporting no positive scale must not be divided by; the bar's own scale is used
    // then, or 1 if that cannot be read.
    const double s = target && target->scale_factor > 0 ? target->scale_factor : bar->scale_factor().value_or(1.0);
    if (rect && rect->width >= 2 && rect->height >= 2) {
        RectF area{rect->x / s, rect->y / s, rect->width / s, rect->height / s};
        // An area 86 or more wide gives the full 64, one of 80 gives 58, and one of 78 or less
        // gives the minimum of 56.
        width = std::clamp(std::max(area.width - kControlsMargin, 1.0), kControlsMinPlacedWidth, kControlsBarWidth);
        const double min_x = area.x + kControlsMargin;
        const double max_x = area.x + area.width - width - kControlsMargin;
        double desired = min_x;
        // The bar moves past the webcam strip just for an enabled webcam in the left layout;
        // otherwise it keeps to the left margin.
        if (webcam && webcam->enabled && webcam->layout == recording::WebcamLayoutDto::Left) {
            RectF strip = webcam_frame_for_layout(recording::WebcamLayoutDto::Left, webcam->shape, webcam->size, area);
            desired = strip.x + strip.width + kWebcamStripGap;
        }
        // std::clamp requires its low bound not to exceed the high one. In an area 100 wide the
        // bounds are 22 and 14 from its left edge, so the bar takes the left margin.
        bar_x = min_x >= max_x ? min_x : std::clamp(desired, min_x, max_x);
        const double min_y = area.y + kControlsMargin;
        const double max_y = area.y + area.height - kControlsBarHeight - kControlsMargin;
        // Centred vertically: an area from 0 to 1080 gives 342. Up to a height of 440 the margins
        // leave no play and the top margin is used.
        bar_y = min_y >= max_y ? min_y : std::clamp(area.y + (area.height - kControlsBarHeight) / 2, min_y, max_y);
    } else if (target) {
        // With no recorded area the bar goes to the monitor's left edge at mid-height. A 1920 by
        // 1080 monitor at the origin with scale 1.5 gives 22 and 162, before the clamp below.
        bar_x = target->position.x / s + kControlsMargin;
        bar_y = target->position.y / s + (target->size.height / s - kControlsBarHeight) / 2;
    }
    const RectF wanted{bar_x, bar_y, width, kControlsBarHeight};
    PointF placed = target ? clamp_into_work_area(*target, wanted, 12) : clamp_rect_to_monitor(*bar, wanted);
    if (auto dock = app.try_state<ControlsDockState>()) {
        // The next collapse then picks its side from the new place. The lock ends with this block,
        // before the window calls.
        std::lock_guard lock(dock->mutex);
        dock->docked_side.reset();
    }
    // Moved first, so that the size is taken in the scale of the bar's new monitor.
    auto moved = bar->set_position(framework::PhysicalPosition{static_cast<std::int32_t>(std::round(std::round(placed.x) * s)),
                                                               static_cast<std::int32_t>(std::round(std::round(placed.y) * s))});
    if (!moved) return with_error_prefix(moved, "recording controls position: ");
    auto sized = bar->set_size(framework::LogicalSize{std::round(width), kControlsBarHeight});
    if (!sized) return with_error_prefix(sized, "recording controls size: ");
    // The bar has to receive clicks, unlike a click-through hint.
    if (auto s = bar->set_ignore_cursor_events(false); !s) return with_error_prefix(s, "recording controls cursor events: ");
    if (auto s = bar->set_always_on_top(true); !s) return with_error_prefix(s, "recording controls always-on-top: ");
    exclude_window_from_capture(app, kBar);
    return {};
}

core::Result<std::optional<std::string>> set_recording_controls_size(const framework::Window& caller,
                                                                     ControlsDockState& dock, double height,
                                                                     std::optional<double> width_arg, bool collapsed) {
    const double requested_width = width_arg.value_or(kControlsBarWidth);
    // Only the bar may resize itself. The finite checks are needed because NaN would pass each
    // range comparison.
    if (caller.label() != kBar || !std::isfinite(height) || height < 1 || height > 720 ||
        !std::isfinite(requested_width) || requested_width < 20 || requested_width > 340) {
        return core::fail("Invalid recording controls size");
    }
    auto scale = caller.scale_factor();
    if (!scale) return core::fail(std::move(scale.error()));
    const double s = *scale;
    // If the old size cannot be read, the requested one stands in and the bar does not shift
    // vertically.
    double old_w = requested_width, old_h = height;
    if (auto size = caller.outer_size()) {
        old_w = size->width / s;
        old_h = size->height / s;
    }
    std::optional<std::pair<double, double>> old_pos;
    // Position, size and work area are read before the resize, which would otherwise spoil the
    // centring and the choice of side below.
    if (auto position = caller.outer_position()) old_pos = std::pair{position->x / s, position->y / s};
    auto area = logical_work_area_of(caller, s);
    // Rounded up so the window is not smaller than the page asked for: 56.2 becomes 57.
    const double w = std::ceil(requested_width), h = std::ceil(height);
    if (auto sized = caller.set_size(framework::LogicalSize{w, h}); !sized) return core::fail(std::move(sized.error()));
    std::lock_guard lock(dock.mutex);
    // Without a position the bar is resized but not moved, and the docking state stays as it was.
    if (!old_pos) return std::optional<std::string>();
    const auto [old_x, old_y] = *old_pos;
    // Keeps the vertical centre. Shrinking from 396 to 61 moves the top down by 167 and growing
    // back moves it up by 167, because trunc drops the half both ways; floor would creep up by one
    // each cycle.
    const double new_y = std::trunc((old_h - h) / 2) + old_y;
    double x = old_x, y = new_y;
    std::optional<std::string> side_name;
    if (area) {
        if (collapsed) {
            // The first collapse chooses the side and saves x. Later calls while docked must keep
            // both, or the saved x would be overwritten with the edge position.
            if (!dock.docked_side) {
                const double centre = old_x + old_w / 2;
                // The nearer edge wins and a tie goes left. In an area from 0 to 1920, a bar 64
                // wide at 1000 has its centre at 1032, 888 from the right edge, so it docks right.
                dock.docked_side = (area->right - centre) < (centre - area->left) ? DockSide::right : DockSide::left;
                dock.undocked_x = old_x;
            }
            x = *dock.docked_side == DockSide::right ? area->right - w : area->left;
            side_name = *dock.docked_side == DockSide::right ? "right" : "left";
        } else {
            // Returns to the saved x, pulled left if the expanded bar would cross the right edge.
            // The left limit is applied afterwards and wins in an area narrower than the bar.
            if (dock.docked_side) x = std::min(dock.undocked_x, area->right - w);
            dock.docked_side.reset();
        }
        x = std::max(x, area->left);
        // The inner max keeps the clamp's bounds in order when the bar is taller than the work
        // area; it then sits at the top.
        y = std::clamp(new_y, area->top, std::max(area->bottom - h, area->top));
    }
    // Positions come from whole physical pixels divided by the scale, so a difference below one
    // unit may be mere rounding and causes no move.
    if (std::abs(x - old_x) >= 1 || std::abs(y - old_y) >= 1) {
        auto moved = caller.set_position(framework::LogicalPosition{std::round(x), std::round(y)});
        if (!moved) return core::fail(std::move(moved.error()));
    }
    return side_name;
}

core::Status set_recording_controls_hint(const framework::Window& caller, RecordingControlsHintState& state,
                                         const std::optional<Hint>& hint) {
    // An absent hint is valid and means clear.
    if (caller.label() != kBar || (hint && (hint->text.size() > 1024 || !std::isfinite(hint->y)))) {
        return core::fail("Invalid recording controls hint");
    }
    auto app = caller.app_handle();
    auto hint_window = app.get_window(kHint);
    if (!hint_window) return core::fail("Recording hint window missing");
    {
        // Stored before any window call, so get_recording_controls_hint answers it even if the bar
        // is hidden or a later step fails. The lock is released before the event is sent.
        std::lock_guard lock(state.mutex);
        state.hint = hint;
    }
    if (!hint) return hint_window->hide();
    auto bar_visible = caller.is_visible();
    if (!bar_visible) return core::fail(std::move(bar_visible.error()));
    if (!*bar_visible) return hint_window->hide();
    auto scale = caller.scale_factor();
    if (!scale) return core::fail(std::move(scale.error()));
    const double s = *scale;
    auto position = caller.outer_position();
    if (!position) return core::fail(std::move(position.error()));
    const double px = position->x / s, py = position->y / s;
    double bar_width = kControlsBarWidth;
    // A window wider than 64 counts as 64 here, so the hint is placed from the bar's nominal
    // width.
    if (auto size = caller.outer_size()) bar_width = std::min(size->width / s, kControlsBarWidth);
    auto monitor = caller.current_monitor();
    // A failed query ends the call, while a bar on no monitor just leaves the hint on the right,
    // unclamped.
    if (!monitor) return core::fail(std::move(monitor.error()));
    std::optional<WorkArea> area = logical_work_area_of(caller, s);
    // hint->y is measured from the bar's top. With the bar at 100 and y at 198, the hint's top is
    // 226 and its middle 298.
    double y = py + hint->y - kHintCentre;
    const double right_x = px + bar_width;
    double x = right_x;
    // Switches to the left when the right side lacks room: with the work area ending at 1920 and
    // the bar at 1800, the hint would reach 2072, so it goes to 1584.
    if (area && area->right < right_x + kHintWidth) x = px - kHintWidth - kHintGapLeft;
    if (area) {
        x = std::clamp(x, area->left, std::max(area->right - kHintWidth, area->left));
        y = std::clamp(y, area->top, std::max(area->bottom - kHintHeight, area->top));
    }
    // In the bar's units (its monitor's scale), whatever monitor the hint was on.
    if (auto moved = hint_window->set_position(framework::PhysicalPosition{static_cast<std::int32_t>(std::round(x * s)),
                                                                          static_cast<std::int32_t>(std::round(y * s))});
        !moved) {
        return moved;
    }
    if (hint_region_clipping()) apply_recording_hint_region(*hint_window);
    // Sent before the window is shown, and a failure returns without showing it.
    if (auto sent = emit_hint_event(*hint_window, "recording-controls-hint", hint); !sent) return sent;
    // A window shown for the first time gets its exclusion before it appears.
    if (auto visible = hint_window->is_visible(); visible && !*visible) exclude_window_from_capture(app, kHint);
    return hint_window->show();
}

std::optional<Hint> get_recording_controls_hint(RecordingControlsHintState& state) {
    // The result is a copy, so the caller can use it without holding the mutex.
    std::lock_guard lock(state.mutex);
    return state.hint;
}

core::Status set_recording_hint_bounds_command(const framework::Window& caller, const HintBounds& bounds) {
    if (caller.label() != kHint || !std::isfinite(bounds.x) || !std::isfinite(bounds.y) ||
        !std::isfinite(bounds.width) || !std::isfinite(bounds.height)) {
        return core::fail("Invalid recording hint bounds");
    }
    // Stored first, because the region call below is given the window but not the bounds. Without
    // clipping the bounds are just kept.
    set_recording_hint_bounds(bounds);
    if (hint_region_clipping()) apply_recording_hint_region(caller);
    return {};
}

}  // namespace zolmi::shell
