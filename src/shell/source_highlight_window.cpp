#include "shell/source_highlight_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "recording/source_highlight.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
namespace {

core::Status prefixed(const core::Status& status, std::string_view prefix) {
    if (status) return {};
    return core::fail(fmt::format("{}{}", prefix, status.error().to_string()));
}

}  // namespace

std::int32_t round_to_i32(double value) {
    if (std::isnan(value)) return 0;
    double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(rounded);
}

std::uint32_t round_to_u32(double value, std::uint32_t minimum) {
    double rounded = std::isnan(value) ? 0.0 : std::round(value);
    rounded = std::max(rounded, static_cast<double>(minimum));
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

core::Status set_window_bounds(const framework::Window& window, std::int32_t x, std::int32_t y, std::uint32_t width,
                               std::uint32_t height) {
    if (auto status = window.set_position(framework::PhysicalPosition{x, y}); !status) return status;
    if (auto status = window.set_size(framework::PhysicalSize{std::max(width, 2u), std::max(height, 2u)}); !status) {
        return status;
    }
    return window.set_position(framework::PhysicalPosition{x, y});
}

core::Status show_source_highlight(const framework::AppHandle& app, const recording::SourceHighlightRectDto& rect) {
    if (rect.width < 2 || rect.height < 2 || recording::source_highlight_visible()) return {};
    auto window = app.get_window(kSourceHighlightLabel);
    if (!window) return core::fail("source highlight window missing");
    (void)app.emit_to(kSourceHighlightLabel, "source-highlight-style", "preview");  // the page keeps its last style
    auto placed = set_window_bounds(*window, round_to_i32(rect.x), round_to_i32(rect.y), round_to_u32(rect.width, 2),
                                    round_to_u32(rect.height, 2));
    if (!placed) return prefixed(placed, "highlight placement: ");
    if (auto s = window->set_always_on_top(true); !s) return prefixed(s, "highlight always-on-top: ");
    if (auto s = window->set_ignore_cursor_events(true); !s) return prefixed(s, "highlight ignore cursor: ");
    if (auto s = window->set_focusable(false); !s) return prefixed(s, "highlight focusable: ");
    if (auto s = window->show(); !s) return prefixed(s, "highlight show: ");
    return {};
}

core::Status hide_source_highlight(const framework::AppHandle& app) {
    if (recording::source_highlight_visible()) return {};
    return hide_source_highlight_window(app);
}

core::Status hide_source_highlight_window(const framework::AppHandle& app) {
    auto window = app.get_window(kSourceHighlightLabel);
    if (!window) return {};
    return prefixed(window->hide(), "highlight hide: ");
}

std::optional<double> monitor_scale_at_point(const framework::AppHandle& app, double x, double y) {
    auto monitors = app.available_monitors();
    if (!monitors) return std::nullopt;
    for (const auto& m : *monitors) {
        const double x0 = m.position.x, y0 = m.position.y;
        bool inside = x0 <= x && x < x0 + m.size.width && y0 <= y && y < y0 + m.size.height;
        if (inside && m.scale_factor > 0) return m.scale_factor;
    }
    return std::nullopt;
}

LogicalPoint clamp_into_work_area(const framework::Monitor& monitor, double x, double y, double width, double height,
                                  double margin) {
    const double s = monitor.scale_factor;
    if (!(s > 0)) return {x, y};
    const double left = monitor.work_area_position.x / s;
    const double top = monitor.work_area_position.y / s;
    const double right = left + monitor.work_area_size.width / s;
    const double bottom = top + monitor.work_area_size.height / s;
    const double min_x = left + margin;
    const double max_x = std::max(right - width - margin, min_x);
    const double min_y = top + margin;
    const double max_y = std::max(bottom - height - margin, min_y);
    return {std::clamp(x, min_x, max_x), std::clamp(y, min_y, max_y)};
}

}  // namespace zolmi::shell
