#pragma once

// The main panel ("main"), a pop-over of the tray icon: shown just above or
// below the icon, hidden when dismissed, kept out of the way while a capture
// runs and brought back afterwards; and the recording-state listeners that
// drive it and the recording-controls bar.

#include <optional>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "shell/placement.hpp"

namespace zolmi::shell {

// Countdown, recording or paused; false without a registered controller.
bool is_capture_active(const platform::framework::AppHandle& app);

void show_main(const platform::framework::AppHandle& app);
void hide_main(const platform::framework::AppHandle& app);
void toggle_main(const platform::framework::AppHandle& app);

// The tray icon's rectangle: `logical` values are multiplied by `scale`.
void store_tray_rect(const RectF& rect, bool logical, double scale);
std::optional<RectF> last_tray_rect();
void position_main_under_tray(const platform::framework::AppHandle& app);

// Pure: the panel's logical position in the logical work area under the
// logical anchor (the icon's rectangle).
PointF place_panel_in_work_area(const RectF& work_area, const RectF& anchor, double width, double height);

// The body of "set_popover_height": the applied height or the error text.
core::Result<double> set_popover_height(const platform::framework::AppHandle& app, double height);

core::Status sync_recording_controls_visibility(const platform::framework::AppHandle& app, bool active);
void register_controls_listener(const platform::framework::AppHandle& app);
void register_panel_listener(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
