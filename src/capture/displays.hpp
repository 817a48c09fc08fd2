#pragma once

// Displays the user can record, with ids that stay with a monitor for the
// life of the process.
//
// A display id is given once per monitor device name and never handed to
// another monitor; a monitor without a device name gets a number no named
// monitor holds, for one listing only. Before the first listing, ids are
// positions in the monitor enumeration.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::capture {

using platform::desktop::MonitorHandle;

// One listed display.
struct DisplaySource {
    std::uint32_t id = 0;
    std::string name;  // friendly name, else "Display {}" with the 1-based position
    double x = 0;
    double y = 0;
    std::uint32_t width = 0;  // of the current display mode; 0 when unreadable
    std::uint32_t height = 0;
    bool operator==(const DisplaySource&) const = default;
};

// A monitor's key in the latest listing: its device name, or its position
// when it has none.
using DisplayKey = std::variant<std::string, std::size_t>;

struct DisplayIdMaps {
    std::map<std::string, std::uint32_t> known;   // device name -> id; only grows
    std::map<std::uint32_t, DisplayKey> current;  // id -> key of the latest listing
};

// Gives the ids of the monitors of one listing (device names in listing
// order) and replaces the current map.
std::vector<std::uint32_t> assign_display_ids(DisplayIdMaps& maps,
                                              std::span<const std::optional<std::string>> device_names);

// The process-wide display ids. Its lock is held only while ids are given
// or looked up.
class DisplayRegistry {
public:
    std::vector<std::uint32_t> assign(std::span<const std::optional<std::string>> device_names);
    // None before the first listing; else the id's key (none when the
    // latest listing did not give the id).
    std::optional<std::optional<DisplayKey>> lookup(std::uint32_t id) const;

    static DisplayRegistry& process_wide();

private:
    mutable std::mutex mutex_;
    std::optional<DisplayIdMaps> maps_;
};

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const MonitorRect&) const = default;
};

core::Result<std::string> monitor_device_name(const platform::desktop::Desktop& desktop, MonitorHandle monitor);
std::vector<std::optional<std::string>> monitor_device_names(const platform::desktop::Desktop& desktop,
                                                             std::span<const MonitorHandle> monitors);
std::optional<MonitorHandle> find_monitor_by_device_name(const platform::desktop::Desktop& desktop,
                                                         std::span<const MonitorHandle> monitors,
                                                         const std::string& name);
std::optional<MonitorRect> monitor_bounds(const platform::desktop::Desktop& desktop, MonitorHandle monitor);
// Left and top of the monitor; 0, 0 (with a warning) when unreadable.
std::pair<std::int32_t, std::int32_t> monitor_origin(const platform::desktop::Desktop& desktop, MonitorHandle monitor);
// Width and height of the monitor's current display mode.
core::Result<std::uint32_t> display_mode_width(const platform::desktop::Desktop& desktop, MonitorHandle monitor);
core::Result<std::uint32_t> display_mode_height(const platform::desktop::Desktop& desktop, MonitorHandle monitor);

// The monitors of the desktop in enumeration order.
core::Result<std::vector<MonitorHandle>> enumerate_monitor_handles(const platform::desktop::Desktop& desktop);

std::vector<DisplaySource> build_display_records(const platform::desktop::Desktop& desktop,
                                                 std::span<const MonitorHandle> monitors,
                                                 std::span<const std::uint32_t> ids);

// The display half of a listing: refreshes the registry when the monitors
// could be enumerated.
std::vector<DisplaySource> list_displays(const platform::desktop::Desktop& desktop, DisplayRegistry& registry);

}  // namespace zolmi::capture
