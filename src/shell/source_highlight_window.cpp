/*
 * Places, shows and hides the preview frame window, and converts front-end numbers to the integer
 * bounds it needs. Showing sets position and window behaviour first and makes the window visible
 * last, stopping at the first failure. The recorder's visibility flag decides whether the two
 * commands act at all, while the direct hide ignores it.
 */
#include "shell/source_highlight_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "recording/source_highlight.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
std::int32_t round_to_i32(double value) {
    if (std::isnan(value)) return 0;
    double rounded = std::round(value);
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined. Infinities end here too; 2.5 gives 3 and -2.5 gives -3.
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
    // Negative values are lifted here as well, since `minimum` is unsigned: -5 with a minimum of 2
    // gives 2.
    rounded = std::max(rounded, static_cast<double>(minimum));
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

core::Status show_source_highlight(const framework::AppHandle& app, const recording::SourceHighlightRectDto& rect) {
    // A rectangle under 2 units on either side counts as success with nothing shown.
    if (rect.width < 2 || rect.height < 2 || recording::source_highlight_visible()) return {};
    auto window = app.get_window(kSourceHighlightLabel);
    if (!window) return core::fail("source highlight window missing");
    (void)app.emit_to(kSourceHighlightLabel, "source-highlight-style", "preview");  // the page keeps its last style
    auto placed = set_window_bounds(*window, round_to_i32(rect.x), round_to_i32(rect.y), round_to_u32(rect.width, 2),
                                    round_to_u32(rect.height, 2));
    if (!placed) return with_error_prefix(placed, "highlight placement: ");
    if (auto s = window->set_always_on_top(true); !s) return with_error_prefix(s, "highlight always-on-top: ");
    // Mouse input must pass through the frame, as it lies over the source being chosen.
    if (auto s = window->set_ignore_cursor_events(true); !s) return with_error_prefix(s, "highlight ignore cursor: ");
    if (auto s = window->set_focusable(false); !s) return with_error_prefix(s, "highlight focusable: ");
    if (auto s = window->show(); !s) return with_error_prefix(s, "highlight show: ");
    return {};
}

core::Status hide_source_highlight(const framework::AppHandle& app) {
    if (recording::source_highlight_visible()) return {};
    return hide_source_highlight_window(app);
}

core::Status hide_source_highlight_window(const framework::AppHandle& app) {
    auto window = app.get_window(kSourceHighlightLabel);
    // A missing window is already hidden, so this succeeds where showing would fail.
    if (!window) return {};
    return with_error_prefix(window->hide(), "highlight hide: ");
}

}  // namespace zolmi::shell
