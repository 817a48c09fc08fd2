#pragma once

// Windows of other programs the user can record, and the listing of
// everything capturable. A window id is the window's position among the
// windows collected by the latest listing, so ids can have gaps and are
// meaningful only until the next listing.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/displays.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::capture {

using platform::desktop::WindowHandle;

// One listed window.
struct WindowSource {
    std::uint32_t id = 0;
    std::string app_name;  // executable base name, or "Unknown"
    std::string title;     // as read, not trimmed
    double x = 0;
    double y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowSource&) const = default;
};

struct CaptureSourceList {
    std::vector<DisplaySource> displays;
    std::vector<WindowSource> windows;
};

// The process-wide map from window id to handle of the latest listing.
class WindowRegistry {
public:
    void replace(std::map<std::uint32_t, WindowHandle> windows);
    std::optional<WindowHandle> lookup(std::uint32_t id) const;

    static WindowRegistry& process_wide();

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, WindowHandle> windows_;
};

// Visible, of another process, with a client area, neither a child nor a
// tool window.
bool is_collectable_window(const platform::desktop::Desktop& desktop, const platform::desktop::DesktopWindow& window);
bool is_window_cloaked(const platform::desktop::Desktop& desktop, WindowHandle window);

// Every display and every capturable window; never fails (what cannot be
// read is left out). Refreshes both registries.
CaptureSourceList enumerate_capture_sources(const platform::desktop::Desktop& desktop, DisplayRegistry& displays,
                                            WindowRegistry& windows);

// The first window of the list whose rectangle holds the point (left and
// top edges inside, right and bottom outside).
std::optional<WindowSource> hit_test_window(const std::vector<WindowSource>& windows, double x, double y);

}  // namespace zolmi::capture
