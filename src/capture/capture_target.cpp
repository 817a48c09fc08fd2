/*
 * Turns a display or window id into a live handle and works out which rectangle of a monitor a
 * recording keeps. Ids pass through a registry first and are then checked against the desktop as
 * it is now, because a monitor or window can disappear after it was listed. The window checks
 * build on each other: resolve_unminimized_window adds one test to resolve_capturable_window, and
 * restore_minimized_window ends with both. monitor_of_window yields the handle and corner that
 * window_crop_on_display expects. Nothing is remembered between calls, so a result describes only
 * the moment it was made.
 */
#include "capture/capture_target.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "capture/failure.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"

namespace zolmi::capture {
namespace {

constexpr std::string_view kCaptureTargetLogTarget = "zolmi_desktop_lib::capture";

// The ways a picked source can vanish share one reason code; only the text differs.
core::Error source_gone(const char* text) { return capture_failure_error(make_capture_failure("source_gone", text)); }

// Clears the lowest bit, so it rounds down: 1081 becomes 1080 and 1 becomes 0. Rounding up could
// push a crop one pixel past the monitor's edge.
std::uint32_t even(std::uint32_t v) { return v & ~1u; }

std::uint32_t clamp_area_value(double v) {
    // NaN has to go first: std::clamp would return it unchanged, and converting NaN to an integer
    // is undefined behaviour.
    if (std::isnan(v)) return 0;
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // The clamp keeps the cast in range, and the cast drops the fraction: -5 gives 0, 99.9 gives
    // 99, and infinity gives 4294967295.
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, kMax));
}

// Squared distance between two rectangles: 0 when they touch or overlap.
std::int64_t gap_between(const platform::desktop::Rect& a, const platform::desktop::Rect& b) {
    // Coordinates are widened before the subtraction so that distant rectangles cannot overflow 32
    // bits. If a ends at 100 and b starts at 130, dx is 30; with a dy of 40 the result is 2500.
    // The root is not taken because callers only compare gaps.
    const std::int64_t dx = std::max<std::int64_t>({0, static_cast<std::int64_t>(b.x) - a.right(),
                                                    static_cast<std::int64_t>(a.x) - b.right()});
    const std::int64_t dy = std::max<std::int64_t>({0, static_cast<std::int64_t>(b.y) - a.bottom(),
                                                    static_cast<std::int64_t>(a.y) - b.bottom()});
    return dx * dx + dy * dy;
}

}  // namespace

core::Result<MonitorHandle> resolve_display_monitor(const platform::desktop::Desktop& desktop,
                                                    const DisplayRegistry& displays, std::uint32_t display_id) {
    auto monitors = enumerate_monitor_handles(desktop);
    if (!monitors) return core::fail(fmt::format("EnumDisplayMonitors failed: {}", monitors.error().chain()));

    // Stands when lookup returns nothing, which means no listing has been made yet: the id is then
    // itself a position in the enumeration.
    std::size_t position = display_id;
    if (auto key = displays.lookup(display_id)) {
        if (!*key) return core::fail(source_gone("That display is no longer in the list. Pick a screen, then retry."));
        // A device name is searched for in the fresh enumeration, so the right monitor is found
        // even if the order changed since the listing.
        if (const auto* name = std::get_if<std::string>(&**key)) {
            auto monitor = find_monitor_by_device_name(desktop, *monitors, *name);
            if (!monitor) {
                return core::fail(source_gone("That display is no longer connected. Pick a screen, then retry."));
            }
            return *monitor;
        }
        position = std::get<std::size_t>(**key);
    }
    // Guards both the raw id and the stored position of an unnamed monitor, since there may be
    // fewer monitors now than when the position was recorded.
    if (position >= monitors->size()) return core::fail(fmt::format("display id {} out of range", display_id));
    return (*monitors)[position];
}

std::optional<MonitorRect> display_bounds(const platform::desktop::Desktop& desktop, const DisplayRegistry& displays,
                                          std::uint32_t display_id) {
    auto monitor = resolve_display_monitor(desktop, displays, display_id);
    // The reason for the failure is dropped here; a caller that needs to tell the user why must
    // call resolve_display_monitor itself.
    if (!monitor) return std::nullopt;
    return monitor_bounds(desktop, *monitor);
}

std::optional<WindowHandle> resolve_window_handle(const WindowRegistry& windows, std::uint32_t window_id) {
    return windows.lookup(window_id);
}

core::Result<WindowHandle> resolve_capturable_window(const platform::desktop::Desktop& desktop,
                                                     const WindowRegistry& windows, std::uint32_t window_id) {
    auto handle = resolve_window_handle(windows, window_id);
    if (!handle) return core::fail(source_gone("That window is no longer in the list. Pick it again, then retry."));
    // A known id does not prove that the window still exists, so the handle is looked up again and
    // tested against the rules for collectable windows.
    auto window = desktop.window(*handle);
    if (!window || !is_collectable_window(desktop, *window)) {
        return core::fail(
            source_gone("That window has closed or can no longer be recorded. Pick it again, then retry."));
    }
    // A cloaked window still exists but is not shown, so it gets its own text, telling the user to
    // bring it back instead of picking again.
    if (is_window_cloaked(desktop, *handle)) {
        return core::fail(source_gone("That window is hidden or on another desktop. Bring it back, then retry."));
    }
    return *handle;
}

core::Result<WindowHandle> resolve_unminimized_window(const platform::desktop::Desktop& desktop,
                                                      const WindowRegistry& windows, std::uint32_t window_id) {
    auto handle = resolve_capturable_window(desktop, windows, window_id);
    if (!handle) return handle;
    auto window = desktop.window(*handle);
    // Has its own reason code, apart from source_gone, because the window is still there and the
    // user can fix this by restoring it.
    if (window && window->minimized) {
        return core::fail(capture_failure_error(
            make_capture_failure("window_minimized", "That window is minimised. Restore it on screen, then retry.")));
    }
    return handle;
}

core::Status restore_minimized_window(platform::desktop::Desktop& desktop, const WindowRegistry& windows,
                                      std::optional<std::uint32_t> window_id, const core::Clock& clock) {
    if (!window_id) return {};
    auto handle = resolve_capturable_window(desktop, windows, *window_id);
    if (!handle) return core::fail(handle.error());
    // Reads the window afresh on each call. A window that has closed counts as not minimised,
    // which ends the wait below; the final check then reports it.
    auto minimized = [&] {
        auto window = desktop.window(*handle);
        return window && window->minimized;
    };
    // The results of both requests are ignored, since the wait and the final check judge by the
    // window's actual state. A window that is not minimised skips this block and costs no delay.
    if (minimized()) {
        (void)desktop.restore_window(*handle);
        (void)desktop.set_foreground_window(*handle);
        const core::Instant asked = clock.now();
        // Polls every 25 ms and gives up after about 500 ms, so a window that refuses to restore
        // cannot hold up the start for ever.
        while (minimized() && clock.now() - asked < std::chrono::milliseconds(500)) {
            core::sleep_for(std::chrono::milliseconds(25), clock);
        }
        // Runs whether or not the poll succeeded, so a minimised window costs between about 300
        // and 800 ms in total.
        core::sleep_for(std::chrono::milliseconds(300), clock);
        core::log::info(kCaptureTargetLogTarget, "restored a minimised window before recording it", {{"restored", !minimized()}});
    }
    // Repeats the whole chain of checks, because the window may have closed, become hidden or
    // stayed minimised during the wait.
    auto checked = resolve_unminimized_window(desktop, windows, *window_id);
    if (!checked) return core::fail(checked.error());
    return {};
}

core::Result<WindowMonitor> monitor_of_window(const platform::desktop::Desktop& desktop, WindowHandle window) {
    auto found = desktop.window(window);
    const auto monitors = desktop.monitors();
    if (!found || monitors.empty()) return core::fail("could not resolve which display that window is on");
    // The monitor sharing most of the window, else the closest one.
    const platform::desktop::Monitor* best = nullptr;
    // Starting at 0 with a strict comparison means a monitor without overlap is not chosen here,
    // and a tie goes to the earlier one. A window 1000 by 800 with 300 columns on the first
    // monitor scores 240000 there and 560000 on the second, which wins.
    std::int64_t best_area = 0;
    for (const auto& m : monitors) {
        auto overlap = m.bounds.intersect(found->rect);
        const std::int64_t area = overlap.empty() ? 0 : static_cast<std::int64_t>(overlap.width) * overlap.height;
        if (area > best_area) {
            best = &m;
            best_area = area;
        }
    }
    // Reached when the window overlaps no monitor at all.
    if (best == nullptr) {
        std::int64_t best_gap = std::numeric_limits<std::int64_t>::max();
        for (const auto& m : monitors) {
            const std::int64_t gap = gap_between(found->rect, m.bounds);
            if (gap < best_gap) {
                best = &m;
                best_gap = gap;
            }
        }
    }
    auto bounds = monitor_bounds(desktop, best->handle);
    if (!bounds) return core::fail("could not read the bounds of that window's display");
    return WindowMonitor{best->handle, bounds->x, bounds->y};
}

core::Result<CropRect> window_crop_on_display(const platform::desktop::Desktop& desktop,
                                              const platform::desktop::Rect& window_rect, std::int32_t monitor_left,
                                              std::int32_t monitor_top, MonitorHandle monitor) {
    auto mode_width = display_mode_width(desktop, monitor);
    if (!mode_width) return core::fail(fmt::format("could not read display width: {}", mode_width.error().chain()));
    auto mode_height = display_mode_height(desktop, monitor);
    if (!mode_height) return core::fail(fmt::format("could not read display height: {}", mode_height.error().chain()));
    // A side below 2 cannot hold the smallest even crop.
    if (*mode_width < 2 || *mode_height < 2) return core::fail("that window's display reported an unusable size");

    // Moves each edge from desktop coordinates to offsets from the monitor's corner, then clips it
    // to the mode size, so the corner passed in must belong to the same monitor. With a monitor at
    // left 1920 and 1920 wide, a window from 1800 to 2601 gives left 0 and right 681, hence a
    // width of 680 after rounding.
    const std::int64_t top = std::max<std::int64_t>(0, static_cast<std::int64_t>(window_rect.y) - monitor_top);
    const std::int64_t bottom =
        std::min<std::int64_t>(*mode_height, static_cast<std::int64_t>(window_rect.bottom()) - monitor_top);
    const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(window_rect.x) - monitor_left);
    const std::int64_t right =
        std::min<std::int64_t>(*mode_width, static_cast<std::int64_t>(window_rect.right()) - monitor_left);
    const std::int64_t height = bottom - top;
    const std::int64_t width = right - left;
    // Must come before the unsigned casts: a window wholly outside gives a zero or negative side.
    // A side of 1 is refused too, as rounding would make it 0.
    if (height <= 1 || width <= 1) {
        return core::fail(capture_failure_error(make_capture_failure(
            "window_offscreen", "That window is not on screen any more. Bring it into view, then retry.")));
    }
    return CropRect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                    even(static_cast<std::uint32_t>(width)), even(static_cast<std::uint32_t>(height))};
}

CropRect area_crop(std::optional<std::uint32_t> mode_width, std::optional<std::uint32_t> mode_height, double x,
                   double y, double width, double height) {
    // The floor of 2 keeps the later W - 2 and H - 2 from wrapping below zero.
    const std::uint32_t W = std::max<std::uint32_t>(mode_width.value_or(1920), 2);
    const std::uint32_t H = std::max<std::uint32_t>(mode_height.value_or(1080), 2);
    const std::uint32_t ax = clamp_area_value(x);
    const std::uint32_t ay = clamp_area_value(y);
    const std::uint32_t aw = std::max<std::uint32_t>(clamp_area_value(width), 2);
    const std::uint32_t ah = std::max<std::uint32_t>(clamp_area_value(height), 2);
    CropRect crop;
    // Leaves at least two pixels to the right of the corner: on a 1920 wide mode, x = 5000 becomes
    // 1918 and the width is then cut to 2.
    crop.x = std::min(ax, W - 2);
    crop.y = std::min(ay, H - 2);
    crop.width = even(std::min(W - crop.x, aw));
    if (crop.width < 3) crop.width = 2;
    crop.height = even(std::min(H - crop.y, ah));
    if (crop.height < 3) crop.height = 2;
    return crop;
}

core::Status ensure_screen_capture_supported(const platform::capture::CaptureHost& host) {
    // A query that itself fails counts as supported: the start decides.
    auto contract = host.is_api_contract_present();
    auto supported = host.is_session_supported();
    if ((contract && !*contract) || (supported && !*supported)) {
        // This exact text is what classify_wgc_start_error maps to wgc_unsupported, so the two
        // must stay in step.
        return core::fail(capture_failure_error(classify_wgc_start_error("Unsupported")));
    }
    return {};
}

platform::capture::BorderSetting border_setting_for_capture(const platform::capture::CaptureHost& host,
                                                            bool hide_requested) {
    if (!hide_requested) return platform::capture::BorderSetting::system_default;
    auto property = host.is_border_property_present();
    auto contract = host.is_api_contract_present();
    auto supported = host.is_session_supported();
    // Here a failed query counts as no, the opposite of ensure_screen_capture_supported: the
    // option is set only when all three answers are a definite yes.
    const bool yes = property && *property && contract && *contract && supported && *supported;
    return yes ? platform::capture::BorderSetting::hidden : platform::capture::BorderSetting::system_default;
}

platform::capture::CursorSetting cursor_setting_for_capture(const platform::capture::CaptureHost& host) {
    auto property = host.is_cursor_property_present();
    auto contract = host.is_api_contract_present();
    auto supported = host.is_session_supported();
    // Same strict rule as for the border, but without a request flag: the cursor is drawn
    // explicitly wherever the host confirms support.
    const bool yes = property && *property && contract && *contract && supported && *supported;
    return yes ? platform::capture::CursorSetting::drawn : platform::capture::CursorSetting::system_default;
}

}  // namespace zolmi::capture
