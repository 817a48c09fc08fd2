/*
 * Gives monitors their ids and reads their names, positions and sizes from the desktop.
 * list_displays runs the whole path: it enumerates handles, reads device names, lets the registry
 * assign ids and builds the records. Handles, names and ids are parallel lists matched by index,
 * so no step may drop or reorder an entry. The registry stores names or positions rather than
 * handles, and its mutex guards the id maps, which are the state shared between calls.
 */
#include "capture/displays.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace zolmi::capture {
namespace {

constexpr std::string_view kDisplaysLogTarget = "zolmi_desktop_lib::capture";
constexpr const char* kInvalidMonitor = "The parameter is incorrect. (os error 87)";

bool blank(const std::string& text) { return core::trim(text).empty(); }

}  // namespace

std::vector<std::uint32_t> assign_display_ids(DisplayIdMaps& maps,
                                              std::span<const std::optional<std::string>> device_names) {
    // Holds the id of every name seen so far, including monitors now unplugged, so a new monitor
    // cannot take the id of an absent one. With known {A: 0, B: 1}, the listing [C, A] gives C the
    // id 2 and A the id 0.
    std::set<std::uint32_t> used;
    for (const auto& [name, id] : maps.known) used.insert(id);
    // Looked up before any new name is added, so two new entries with the same name do not share
    // an id: [A, A] gets 0 and 1, and known keeps 0.
    std::vector<std::optional<std::uint32_t>> found;
    for (const auto& name : device_names) {
        std::optional<std::uint32_t> id;
        if (name) {
            if (auto it = maps.known.find(*name); it != maps.known.end()) id = it->second;
        }
        found.push_back(id);
    }

    std::map<std::uint32_t, DisplayKey> current;
    std::vector<std::uint32_t> ids;
    for (std::size_t position = 0; position < device_names.size(); ++position) {
        const auto& name = device_names[position];
        std::uint32_t id = 0;
        if (name && found[position]) {
            id = *found[position];
        } else {
            // The position is tried first, so the ids of a first listing equal the positions that
            // resolve_display_monitor assumes before any listing. If it is taken, the smallest
            // free number is used.
            id = static_cast<std::uint32_t>(position);
            if (used.contains(id)) {
                id = 0;
                while (used.contains(id)) ++id;
            }
            // Reserves the id for the rest of this listing. An unnamed monitor is not added to
            // known, so its number is free again in the next one.
            used.insert(id);
            if (name) maps.known.emplace(*name, id);
        }
        current[id] = name ? DisplayKey(*name) : DisplayKey(position);
        ids.push_back(id);
    }
    // Replaces the map as a whole, so ids of monitors missing from this listing stop resolving,
    // while known still remembers their names.
    maps.current = std::move(current);
    return ids;
}

std::vector<std::uint32_t> DisplayRegistry::assign(std::span<const std::optional<std::string>> device_names) {
    std::lock_guard lock(mutex_);
    // Created even for an empty listing: from then on, lookup treats an unknown id as gone and not
    // as a position.
    if (!maps_) maps_.emplace();
    return assign_display_ids(*maps_, device_names);
}

std::optional<std::optional<DisplayKey>> DisplayRegistry::lookup(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    if (!maps_) return std::nullopt;
    auto it = maps_->current.find(id);
    // Sets the outer optional and leaves the inner one empty. Returning std::nullopt would mean
    // "no listing yet" and make resolve_display_monitor use the id as a position.
    if (it == maps_->current.end()) return std::optional<DisplayKey>();
    // Returns a copy of the key, so it stays valid after the lock is released and a later listing
    // replaces the map.
    return std::optional<DisplayKey>(it->second);
}

DisplayRegistry& DisplayRegistry::process_wide() {
    // Built on first use; the language makes this initialisation safe when several threads arrive
    // at once.
    static DisplayRegistry registry;
    return registry;
}

core::Result<std::string> monitor_device_name(const platform::desktop::Desktop& desktop, MonitorHandle monitor) {
    auto info = desktop.monitor(monitor);
    if (!info) return core::fail(kInvalidMonitor);
    // An unreadable name is an error here, and monitor_device_names turns it into an empty entry,
    // so the monitor is then keyed by position.
    if (info->device_name.empty() || !core::is_valid_utf8(info->device_name)) {
        return core::fail("the monitor's device name cannot be read");
    }
    return info->device_name;
}

std::vector<std::optional<std::string>> monitor_device_names(const platform::desktop::Desktop& desktop,
                                                             std::span<const MonitorHandle> monitors) {
    std::vector<std::optional<std::string>> names;
    for (MonitorHandle monitor : monitors) {
        auto name = monitor_device_name(desktop, monitor);
        // Pushes an empty entry on failure instead of skipping the monitor, which keeps the list
        // aligned with the handles.
        names.push_back(name ? std::optional<std::string>(*name) : std::nullopt);
    }
    return names;
}

std::optional<MonitorHandle> find_monitor_by_device_name(const platform::desktop::Desktop& desktop,
                                                         std::span<const MonitorHandle> monitors,
                                                         const std::string& name) {
    for (MonitorHandle monitor : monitors) {
        auto device = monitor_device_name(desktop, monitor);
        // A monitor whose name cannot be read is passed over, and the first match wins.
        if (device && *device == name) return monitor;
    }
    return std::nullopt;
}

std::optional<MonitorRect> monitor_bounds(const platform::desktop::Desktop& desktop, MonitorHandle monitor) {
    auto info = desktop.monitor(monitor);
    // Negative sizes are refused before the unsigned casts, where -1 would become 4294967295.
    if (!info || info->bounds.width < 0 || info->bounds.height < 0) return std::nullopt;
    return MonitorRect{info->bounds.x, info->bounds.y, static_cast<std::uint32_t>(info->bounds.width),
                       static_cast<std::uint32_t>(info->bounds.height)};
}

std::pair<std::int32_t, std::int32_t> monitor_origin(const platform::desktop::Desktop& desktop,
                                                     MonitorHandle monitor) {
    if (auto bounds = monitor_bounds(desktop, monitor)) return {bounds->x, bounds->y};
    core::log::warn(kDisplaysLogTarget, "GetMonitorInfoW failed; assuming the display is at the origin");
    // This is also the true corner of the primary display, so only the log tells the fallback from
    // a real reading.
    return {0, 0};
}

core::Result<std::uint32_t> display_mode_width(const platform::desktop::Desktop& desktop, MonitorHandle monitor) {
    auto name = monitor_device_name(desktop, monitor);
    // The name is required although the size comes from the bounds: a monitor without a readable
    // device name fails here, which also makes window_crop_on_display fail for it.
    if (!name) return core::fail(name.error());
    auto info = desktop.monitor(monitor);
    if (!info || info->bounds.width < 0) return core::fail("EnumDisplaySettingsW failed");
    return static_cast<std::uint32_t>(info->bounds.width);
}

core::Result<std::uint32_t> display_mode_height(const platform::desktop::Desktop& desktop, MonitorHandle monitor) {
    auto name = monitor_device_name(desktop, monitor);
    if (!name) return core::fail(name.error());
    auto info = desktop.monitor(monitor);
    if (!info || info->bounds.height < 0) return core::fail("EnumDisplaySettingsW failed");
    return static_cast<std::uint32_t>(info->bounds.height);
}

core::Result<std::vector<MonitorHandle>> enumerate_monitor_handles(const platform::desktop::Desktop& desktop) {
    auto monitors = desktop.enumerate_monitors();
    if (!monitors) return core::fail(monitors.error());
    std::vector<MonitorHandle> handles;
    // Keeps the enumeration order, because unnamed monitors and ids used before a listing are
    // resolved by index into this list.
    for (const auto& m : *monitors) handles.push_back(m.handle);
    return handles;
}

std::vector<DisplaySource> build_display_records(const platform::desktop::Desktop& desktop,
                                                 std::span<const MonitorHandle> monitors,
                                                 std::span<const std::uint32_t> ids) {
    std::vector<DisplaySource> records;
    // Stops at the shorter list, so a missing id drops the record instead of reading past the end.
    for (std::size_t p = 0; p < monitors.size() && p < ids.size(); ++p) {
        const MonitorHandle monitor = monitors[p];
        DisplaySource record;
        record.id = ids[p];
        // The friendly name comes through the monitor's display path, found by
        // its device name.
        auto device = monitor_device_name(desktop, monitor);
        auto info = desktop.monitor(monitor);
        const bool friendly = device && info && !info->friendly_name.empty() && !blank(info->friendly_name) &&
                              core::is_valid_utf8(info->friendly_name);
        // The fallback number follows the position, not the id: a monitor with id 4 in second
        // place becomes "Display 2".
        record.name = friendly ? info->friendly_name : fmt::format("Display {}", p + 1);
        auto [x, y] = monitor_origin(desktop, monitor);
        record.x = x;
        record.y = y;
        // An unreadable size becomes 0 and the display stays in the list.
        record.width = display_mode_width(desktop, monitor).value_or(0);
        record.height = display_mode_height(desktop, monitor).value_or(0);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<DisplaySource> list_displays(const platform::desktop::Desktop& desktop, DisplayRegistry& registry) {
    auto monitors = enumerate_monitor_handles(desktop);
    // Returns before the registry is touched, so ids from the last successful listing keep
    // resolving after a failed enumeration.
    if (!monitors) {
        core::log::warn(kDisplaysLogTarget, fmt::format("EnumDisplayMonitors failed: {}", monitors.error().chain()));
        return {};
    }
    const auto names = monitor_device_names(desktop, *monitors);
    const auto ids = registry.assign(names);
    return build_display_records(desktop, *monitors, ids);
}

}  // namespace zolmi::capture
