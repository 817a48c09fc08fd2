#pragma once

// Sizes and positions as the window framework hands them out: physical means
// device pixels of the virtual desktop, logical means physical divided by the
// scale factor of the monitor concerned.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zolmi::platform::framework {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

inline PhysicalSize to_physical(const Size& size, double scale) {
    if (const auto* p = std::get_if<PhysicalSize>(&size)) return *p;
    const auto& l = std::get<LogicalSize>(size);
    return {static_cast<std::uint32_t>(std::lround(std::max(0.0, l.width * scale))),
            static_cast<std::uint32_t>(std::lround(std::max(0.0, l.height * scale)))};
}

inline PhysicalPosition to_physical(const Position& position, double scale) {
    if (const auto* p = std::get_if<PhysicalPosition>(&position)) return *p;
    const auto& l = std::get<LogicalPosition>(position);
    return {static_cast<std::int32_t>(std::lround(l.x * scale)), static_cast<std::int32_t>(std::lround(l.y * scale))};
}

// An RGBA image, 8 bits per channel, rows top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool valid() const {
        return width > 0 && height > 0 && rgba.size() == static_cast<std::size_t>(width) * height * 4;
    }
};

// A monitor as the framework reports it.
struct Monitor {
    std::string name;  // the device name
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
};

}  // namespace zolmi::platform::framework
