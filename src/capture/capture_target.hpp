#pragma once

// From the ids the front end sends back to a monitor and the rectangle a
// recording keeps: resolvers, checks, the window and area crops, and the
// probes of what the system's screen capture supports. Failures the user
// must act on carry a `CaptureFailure`; the others are plain errors.

#include <chrono>
#include <cstdint>
#include <optional>

#include "capture/displays.hpp"
#include "capture/windows.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/capture/screen_capture.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::capture {

// Offsets from the monitor's top-left corner; width and height even, at
// least 2.
struct CropRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const CropRect&) const = default;
};

core::Result<MonitorHandle> resolve_display_monitor(const platform::desktop::Desktop& desktop,
                                                    const DisplayRegistry& displays, std::uint32_t display_id);
std::optional<MonitorRect> display_bounds(const platform::desktop::Desktop& desktop, const DisplayRegistry& displays,
                                          std::uint32_t display_id);

std::optional<WindowHandle> resolve_window_handle(const WindowRegistry& windows, std::uint32_t window_id);
core::Result<WindowHandle> resolve_capturable_window(const platform::desktop::Desktop& desktop,
                                                     const WindowRegistry& windows, std::uint32_t window_id);
core::Result<WindowHandle> resolve_unminimized_window(const platform::desktop::Desktop& desktop,
                                                      const WindowRegistry& windows, std::uint32_t window_id);

// Before a window is recorded: a minimised window is restored and given a
// moment to settle. `window_id` is the source's window id (none for other
// sources, which need nothing).
core::Status restore_minimized_window(platform::desktop::Desktop& desktop, const WindowRegistry& windows,
                                      std::optional<std::uint32_t> window_id,
                                      const core::Clock& clock = core::Clock::system());

struct WindowMonitor {
    MonitorHandle monitor = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
};
// The monitor nearest the window, with its top-left corner.
core::Result<WindowMonitor> monitor_of_window(const platform::desktop::Desktop& desktop, WindowHandle window);

// The window's visible part on its monitor.
core::Result<CropRect> window_crop_on_display(const platform::desktop::Desktop& desktop,
                                              const platform::desktop::Rect& window_rect, std::int32_t monitor_left,
                                              std::int32_t monitor_top, MonitorHandle monitor);

// An area of a display (pixels from its top-left) as a crop; a mode side
// that cannot be read counts as 1920 x 1080.
CropRect area_crop(std::optional<std::uint32_t> mode_width, std::optional<std::uint32_t> mode_height, double x,
                   double y, double width, double height);

core::Status ensure_screen_capture_supported(const platform::capture::CaptureHost& host);
platform::capture::BorderSetting border_setting_for_capture(const platform::capture::CaptureHost& host,
                                                            bool hide_requested);
platform::capture::CursorSetting cursor_setting_for_capture(const platform::capture::CaptureHost& host);

}  // namespace zolmi::capture
