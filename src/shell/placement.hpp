#pragma once

// Shared placement of the program's small windows: the webcam window's frame
// for a layout, physical/logical conversions, keeping rectangles inside a
// monitor's work area or a given area, reading outer rectangles, putting a
// visible overlay back on top, and running window work on the main thread.
// Rectangles are x, y, width, height; physical means device pixels of the
// virtual desktop, logical means physical divided by a scale factor.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_enums.hpp"

namespace zolmi::shell {

struct RectF {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const RectF&) const = default;
};

struct PointF {
    double x = 0;
    double y = 0;
    bool operator==(const PointF&) const = default;
};

// The webcam window's logical frame for a layout inside `area` (not rounded,
// not kept inside the area: callers clamp afterwards).
RectF webcam_frame_for_layout(recording::WebcamLayoutDto layout, recording::WebcamShapeDto shape,
                              recording::WebcamSizeDto size, const RectF& area);

// The scale factor of the monitor that contains the physical point, if any.
std::optional<double> monitor_scale_at_point(const platform::framework::AppHandle& app, double x, double y);

// The logical position of `rect` moved into the monitor's work area (logical:
// the physical work area divided by the monitor's scale), `margin` from each
// edge; a rectangle larger than the area sits at the top-left margin.
PointF clamp_into_work_area(const platform::framework::Monitor& monitor, const RectF& rect, double margin);

// The monitor that contains the physical rectangle's centre, when it has a
// scale above 0: the one target of a window laid out over that rectangle.
std::optional<platform::framework::Monitor> monitor_at_rect(const platform::framework::AppHandle& app,
                                                            const RectF& physical);
// The scale `rect_to_logical` divides by: the monitor's at the rectangle's
// centre, else the window's, else 1 (also for a scale of 0 or less).
double scale_at_rect(const platform::framework::Window& window, const RectF& physical);
RectF rect_to_logical(const platform::framework::Window& window, const RectF& physical);
std::optional<std::pair<double, double>> logical_outer_size(const platform::framework::Window& window);
PointF clamp_rect_to_monitor(const platform::framework::Window& window, const RectF& logical);
// Pure: 8 px from each edge; a rectangle too large for the area sits at the
// minimum.
PointF keep_inside_area(const RectF& area, const RectF& rect);
std::optional<RectF> window_outer_rect(const platform::framework::Window& window);
// A visible window of the label goes to the top of the topmost band without
// moving, sizing or taking the focus; every failure is ignored.
void reassert_topmost(const platform::framework::AppHandle& app, std::string_view label);

// The main-thread exchange: runs `work` on the main thread and waits at most
// `limit` for its reply (nothing, or an error text). A closure that runs
// after the wait gave up still does its work; its reply is dropped.
core::Status run_on_main_thread_with_reply(const platform::framework::AppHandle& app, std::string_view label,
                                           std::function<core::Status(const platform::framework::AppHandle&)> work,
                                           std::chrono::milliseconds limit = std::chrono::seconds(2));

// Queues `work` on the main thread and returns at once.
core::Status queue_on_main_thread(const platform::framework::AppHandle& app,
                                  std::function<void(const platform::framework::AppHandle&)> work);

}  // namespace zolmi::shell
