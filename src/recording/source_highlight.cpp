#include "recording/source_highlight.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zolmi::recording {

namespace {

constexpr std::string_view kWindow = "source-highlight";

std::atomic<bool> highlight_visible{false};

double border_pixels(double scale) {
    double border = std::round(8.0 * scale);
    if (std::isnan(border)) return 0;
    return std::clamp(border, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<HighlightFrame> source_highlight_frame(double left, double top, double width, double height,
                                                     double scale) {
    double border = border_pixels(scale);
    if (!(2 * border + width > 1 && 2 * border + height > 1)) return std::nullopt;
    return HighlightFrame{left - border, top - border, width + 2 * border, height + 2 * border};
}

void show_source_highlight_window(const RecorderHost& host, double left, double top,
                                  const SourceHighlightRectDto& rect) {
    if (!host.window_exists(kWindow)) return;
    double scale = 1;
    if (auto monitor = host.monitor_scale_at(left, top)) {
        scale = *monitor;
    } else if (auto own = host.window_scale_factor(kWindow)) {
        scale = *own;
    }
    auto frame = source_highlight_frame(left, top, rect.width, rect.height, scale);
    if (!frame) return;
    // Each window call may fail on its own; the frame is decoration, so failures are dropped.
    (void)host.set_window_position(kWindow, frame->x, frame->y);
    (void)host.set_window_size(kWindow, frame->width, frame->height);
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
