#pragma once

// The frame around the source the user is about to record: the window
// "source-highlight" placed exactly over a rectangle while a source is being
// chosen. While the recorder shows its own frame around a running capture,
// the show and hide commands leave the window alone. Also the two geometry
// helpers the overlay windows share.

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::shell {

inline constexpr std::string_view kSourceHighlightLabel = "source-highlight";

// Saturating conversions of front-end numbers: rounded half away from zero,
// not-a-number as 0.
std::int32_t round_to_i32(double value);
// As above, raised to at least `minimum`.
std::uint32_t round_to_u32(double value, std::uint32_t minimum = 0);

// Physical position, then physical size (each side at least 2), then the
// position again (a move to another monitor can change the size).
core::Status set_window_bounds(const platform::framework::Window& window, std::int32_t x, std::int32_t y,
                               std::uint32_t width, std::uint32_t height);

// The command "show_source_highlight": a preview frame over `rect`.
core::Status show_source_highlight(const platform::framework::AppHandle& app,
                                   const recording::SourceHighlightRectDto& rect);
// The command "hide_source_highlight".
core::Status hide_source_highlight(const platform::framework::AppHandle& app);
// Hides the frame whatever the recorder shows (the dismissal of the capture
// set-up overlays).
core::Status hide_source_highlight_window(const platform::framework::AppHandle& app);

// The scale factor of the first monitor holding the physical point (right
// and bottom edges outside) with a scale above 0.
std::optional<double> monitor_scale_at_point(const platform::framework::AppHandle& app, double x, double y);

struct LogicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPoint&) const = default;
};
// Keeps a logical rectangle inside the monitor's work area, `margin` from
// its edges; a rectangle larger than the work area sits at the top-left.
LogicalPoint clamp_into_work_area(const platform::framework::Monitor& monitor, double x, double y, double width,
                                  double height, double margin);

}  // namespace zolmi::shell
