#pragma once

// The floating "notes" window: created hidden on first use beside the main
// panel, then only shown and hidden; kept out of screen captures.

#include <optional>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "shell/placement.hpp"

namespace zolmi::shell {

// Logical position of a new notes window.
PointF notes_window_position(const platform::framework::AppHandle& app);
// Pure part of the placement: the logical work area and, when known, the
// panel's logical horizontal span.
PointF notes_position_in(const RectF& work_area, std::optional<std::pair<double, double>> panel_span);

core::Status open_notes_window(const platform::framework::AppHandle& app, std::optional<bool> focus);
core::Status toggle_notes_window(const platform::framework::AppHandle& app);
core::Status hide_notes_window(const platform::framework::AppHandle& app);
bool notes_window_visible(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
