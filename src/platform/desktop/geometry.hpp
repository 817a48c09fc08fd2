#pragma once

// Integer geometry of the simulated desktop: device pixels of the virtual
// screen, as the system reports them.

#include <algorithm>
#include <cstdint>

namespace zolmi::platform::desktop {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    std::int32_t right() const { return x + width; }
    std::int32_t bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    // Left and top edges inside, right and bottom edges outside.
    bool contains(Point p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
    Point centre() const { return {x + width / 2, y + height / 2}; }
    Rect intersect(const Rect& other) const {
        std::int32_t left = std::max(x, other.x);
        std::int32_t top = std::max(y, other.y);
        std::int32_t r = std::min(right(), other.right());
        std::int32_t b = std::min(bottom(), other.bottom());
        if (r <= left || b <= top) return {left, top, 0, 0};
        return {left, top, r - left, b - top};
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace zolmi::platform::desktop
