/*
 * Turns the desktop's windows into a list of recordable sources and remembers which handle each
 * listed id stands for. enumerate_capture_sources filters and numbers the windows in one pass,
 * then hands the finished id-to-handle map to the registry, which later resolves a chosen id back
 * to its window. hit_test_window needs neither desktop nor registry: it works on a list already
 * made and relies on that list's order.
 */
#include "capture/windows.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace zolmi::capture {
namespace {

constexpr std::string_view kWindowsLogTarget = "zolmi_desktop_lib::capture";

using platform::desktop::DesktopWindow;

std::string window_title(const DesktopWindow& window) {
    // Text that does not decode gives an empty title.
    if (!core::is_valid_utf8(window.title)) return {};
    // Without a NUL, find gives npos and substr returns the whole title; otherwise the title ends
    // before the first NUL.
    return window.title.substr(0, window.title.find('\0'));
}

std::string window_app_name(const DesktopWindow& window) {
    if (window.process_id == 0 || window.app_name.empty() || !core::is_valid_utf8(window.app_name)) {
        return "Unknown";
    }
    return window.app_name;
}

}  // namespace

// The map is built by the caller and swapped in whole under the lock, so a concurrent lookup sees
// the old listing or the new one, not a mixture.
void WindowRegistry::replace(std::map<std::uint32_t, WindowHandle> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

std::optional<WindowHandle> WindowRegistry::lookup(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

WindowRegistry& WindowRegistry::process_wide() {
    static WindowRegistry registry;
    return registry;
}

bool is_collectable_window(const platform::desktop::Desktop& desktop, const DesktopWindow& window) {
    return window.visible && window.process_id != desktop.process_id() &&
           (window.style & platform::desktop::kStyleChild) == 0 &&
           (window.ex_style & platform::desktop::kExStyleToolWindow) == 0;
}

bool is_window_cloaked(const platform::desktop::Desktop& desktop, WindowHandle window) {
    // A failing query counts as not cloaked.
    auto found = desktop.window(window);
    return found && found->cloaked;
}

CaptureSourceList enumerate_capture_sources(const platform::desktop::Desktop& desktop, DisplayRegistry& displays,
                                            WindowRegistry& windows) {
    CaptureSourceList list;
    list.displays = list_displays(desktop, displays);

    std::map<std::uint32_t, WindowHandle> listed;
    auto enumerated = desktop.enumerate_windows();
    if (!enumerated) {
        core::log::warn(kWindowsLogTarget, fmt::format("EnumChildWindows failed: {}", enumerated.error().chain()));
    } else {
        std::uint32_t position = 0;
        for (const DesktopWindow& window : *enumerated) {
            if (!is_collectable_window(desktop, window)) continue;
            // The number is taken before the checks below: if the second of three collected
            // windows is cloaked, the others get ids 0 and 2. Windows refused above use up no
            // number.
            const std::uint32_t id = position++;
            // Dropped windows keep their position, so ids can have gaps.
            if (window.cloaked) continue;
            std::string title = window_title(window);
            if (core::trim(title).empty()) continue;
            if (window.rect.width < 2 || window.rect.height < 2) continue;
            listed[id] = window.handle;
            list.windows.push_back({id, window_app_name(window), std::move(title), static_cast<double>(window.rect.x),
                                    static_cast<double>(window.rect.y), static_cast<std::uint32_t>(window.rect.width),
                                    static_cast<std::uint32_t>(window.rect.height)});
        }
    }
    // Also runs after a failed enumeration, with an empty map, so ids from the previous listing
    // stop resolving.
    windows.replace(std::move(listed));
    return list;
}

// Where windows overlap, the earlier one in the list wins. A window at x 0 with width 100 holds
// 99.5 but not 100, so neighbours sharing an edge do not both claim it.
std::optional<WindowSource> hit_test_window(const std::vector<WindowSource>& windows, double x, double y) {
    for (const auto& w : windows) {
        if (w.x <= x && x < w.x + w.width && w.y <= y && y < w.y + w.height) return w;
    }
    return std::nullopt;
}

}  // namespace zolmi::capture
