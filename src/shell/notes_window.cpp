/*
 * Creates, places, shows and hides the notes window. Opening looks the window up by its label and
 * builds it hidden if it is missing, then excludes it from capture before showing it. The position
 * is worked out at creation, from the main panel's monitor and horizontal span; later opens show
 * the window without placing it again.
 */
#include "shell/notes_window.hpp"

#include <algorithm>

#include "shell/overlays.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;

namespace {

// Logical units, like the rectangles and positions the placement works with.
constexpr double kWidth = 300;
constexpr double kHeight = 340;
constexpr double kMargin = 24;

// Builds the window hidden, which leaves time to exclude it from capture before it appears.
core::Result<fw::Window> create_notes_window(const fw::AppHandle& app) {
    const PointF at = notes_window_position(app);
    auto built = fw::WindowBuilder(app, "notes", "index.html#notes")
                     .title("Notes")
                     .inner_size(kWidth, kHeight)
                     .min_inner_size(220, 180)
                     .position(at.x, at.y)
                     .decorations(false)
                     .transparent(true)
                     .shadow(false)
                     .always_on_top(true)
                     .skip_taskbar(true)
                     .visible(false)
                     .build();
    if (!built) return core::fail("open notes window: " + built.error().to_string());
    exclude_window_from_capture(app, "notes");
    (void)built->set_size(fw::LogicalSize{kWidth, kHeight});
    return built;
}

}  // namespace

// Starts at the top right corner and moves left of the panel if the two would overlap
// horizontally. In an area 1440 wide at x 0, x starts at 1116; a panel spanning 1000 to 1380
// overlaps that, so x becomes 1000 - 300 - 24 = 676.
PointF notes_position_in(const RectF& area, std::optional<std::pair<double, double>> panel) {
    double x = area.x + area.width - kWidth - kMargin;
    if (panel && panel->first < x + kWidth && x < panel->second) x = panel->first - kWidth - kMargin;
    // Staying inside the left edge outranks avoiding the panel: in an area 800 wide with a panel
    // from 200 to 560, x would be -124 and becomes 24.
    x = std::max(x, area.x + kMargin);
    return {x, area.y + kMargin};
}

// Uses the panel's monitor, else the primary one, else a fixed point.
PointF notes_window_position(const fw::AppHandle& app) {
    auto main = app.get_window("main");
    std::optional<fw::Monitor> monitor;
    if (main) {
        if (auto current = main->current_monitor(); current && *current) monitor = **current;
    }
    if (!monitor) {
        if (auto primary = app.primary_monitor(); primary && *primary) monitor = **primary;
    }
    if (!monitor) return {80, 80};
    // Monitor values are physical pixels; dividing by the scale makes them logical, so 2880 at
    // scale 2 is 1440. A scale of zero or less counts as 1.
    const double m = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    const RectF area{monitor->work_area_position.x / m, monitor->work_area_position.y / m,
                     monitor->work_area_size.width / m, monitor->work_area_size.height / m};
    std::optional<std::pair<double, double>> span;
    if (main) {
        auto position = main->outer_position();
        auto size = main->outer_size();
        auto scale = main->scale_factor();
        // If any of the panel's values is unavailable, the window is placed as if there were no
        // panel.
        if (position && size && scale && *scale > 0) {
            const double left = position->x / *scale;
            span = std::pair{left, left + size->width / *scale};
        }
    }
    return notes_position_in(area, span);
}

core::Status open_notes_window(const fw::AppHandle& app, std::optional<bool> focus) {
    auto window = app.get_window("notes");
    if (!window) {
        auto created = create_notes_window(app);
        if (created) {
            window = std::move(*created);
        } else if (auto built_meanwhile = app.get_window("notes")) {
            // Another open built it in the meantime: show that one.
            window = std::move(built_meanwhile);
        } else {
            return core::fail(std::move(created.error()));
        }
    }
    exclude_window_from_capture(app, "notes");
    if (auto shown = window->show(); !shown) return shown;
    // No value means take the focus. A failure to focus is ignored, as the window is already
    // showing.
    if (focus.value_or(true)) (void)window->set_focus();
    return {};
}

core::Status toggle_notes_window(const fw::AppHandle& app) {
    // A failed visibility query counts as hidden, so the toggle then opens the window.
    if (auto window = app.get_window("notes"); window && window->is_visible().value_or(false)) {
        return window->hide();
    }
    return open_notes_window(app, std::nullopt);
}

core::Status hide_notes_window(const fw::AppHandle& app) {
    if (auto window = app.get_window("notes")) return window->hide();
    return {};
}

bool notes_window_visible(const fw::AppHandle& app) {
    auto window = app.get_window("notes");
    return window && window->is_visible().value_or(false);
}

}  // namespace zolmi::shell
