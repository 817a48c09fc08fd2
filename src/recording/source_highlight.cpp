/*
 * Works out the frame around a recorded rectangle and drives the host window that draws it.
 * Showing saturates the given doubles to integers, picks a scale, computes the frame, then sends
 * bounds and flags to the window before showing it. One process-wide atomic flag is raised by
 * showing and lowered by clearing, whatever the window calls answer.
 */
#include "recording/source_highlight.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zolmi::recording {

namespace {

constexpr std::string_view kWindow = "source-highlight";

std::atomic<bool> highlight_visible{false};

// Rounded half away from zero and held within `[low, high]`; not-a-number as 0.
std::int64_t saturate(double value, std::int64_t low, std::int64_t high) {
    // Not-a-number fails both comparisons below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // The limits are compared as doubles before the cast, since casting an out-of-range double is
    // undefined; infinities are caught the same way.
    if (rounded <= static_cast<double>(low)) return low;
    if (rounded >= static_cast<double>(high)) return high;
    return static_cast<std::int64_t>(rounded);
}

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::optional<HighlightFrame> source_highlight_frame(std::int32_t left, std::int32_t top, std::uint32_t width,
                                                     std::uint32_t height, double scale) {
    // With a scale of 1.25 the border is 10, so a 100 by 50 rectangle at (0, 0) gets a 120 by 70
    // frame at (-10, -10).
    const std::int64_t border = saturate(8.0 * scale, kI32Min, kI32Max);
    const std::int64_t frame_width = std::int64_t{width} + 2 * border;
    const std::int64_t frame_height = std::int64_t{height} + 2 * border;
    // A negative scale makes the border negative: width 10 at scale -1 gives 10 - 16 = -6, hence
    // no frame.
    if (!(frame_width > 1 && frame_height > 1)) return std::nullopt;
    return HighlightFrame{static_cast<std::int32_t>(std::clamp(left - border, kI32Min, kI32Max)),
                          static_cast<std::int32_t>(std::clamp(top - border, kI32Min, kI32Max)),
                          static_cast<std::uint32_t>(std::min(frame_width, kU32Max)),
                          static_cast<std::uint32_t>(std::min(frame_height, kU32Max))};
}

void show_source_highlight_window(const RecorderHost& host, double left, double top,
                                  const SourceHighlightRectDto& rect) {
    if (!host.window_exists(kWindow)) return;
    const auto x = static_cast<std::int32_t>(saturate(left, kI32Min, kI32Max));
    const auto y = static_cast<std::int32_t>(saturate(top, kI32Min, kI32Max));
    double scale = 1;
    // The window's own scale is a fallback, as it may still sit on another monitor than the
    // recorded one.
    if (auto monitor = host.monitor_scale_at(x, y)) {
        scale = *monitor;
    } else if (auto own = host.window_scale_factor(kWindow)) {
        scale = *own;
    }
    auto frame = source_highlight_frame(x, y, static_cast<std::uint32_t>(saturate(rect.width, 0, kU32Max)),
                                        static_cast<std::uint32_t>(saturate(rect.height, 0, kU32Max)), scale);
    if (!frame) return;
    // Each window call may fail on its own; the frame is decoration, so failures are dropped.
    (void)host.set_window_bounds(kWindow, frame->x, frame->y, frame->width, frame->height);
    (void)host.set_ignore_cursor_events(kWindow, true);
    (void)host.set_always_on_top(kWindow, true);
    host.exclude_window_from_capture(kWindow);
    (void)host.emit_to(kWindow, "source-highlight-style", nlohmann::ordered_json("recording"));
    highlight_visible.store(true);
    (void)host.show_window(kWindow);
}

void clear_source_highlight(const RecorderHost& host) {
    highlight_visible.store(false);
    if (host.window_exists(kWindow)) (void)host.hide_window(kWindow);
}

bool source_highlight_visible() { return highlight_visible.load(); }

}  // namespace zolmi::recording
