#include "platform/camera/pattern.hpp"

#include <algorithm>
#include <cstdlib>

namespace zolmi::platform::camera {
namespace {

// Sway of the person: a triangle wave of 120 frames over a quarter of the
// width, in integer arithmetic so every platform draws the same pixels.
std::int64_t person_centre_x(std::uint32_t width, std::uint64_t frame) {
    const std::int64_t phase = static_cast<std::int64_t>(frame % 120);
    const std::int64_t tri = phase < 60 ? phase : 120 - phase;  // 0..60
    const std::int64_t span = width / 4;
    return static_cast<std::int64_t>(width) * 3 / 8 + span * tri / 60;
}

}  // namespace

bool person_at(std::uint32_t width, std::uint32_t height, std::uint64_t frame, std::uint32_t x, std::uint32_t y) {
    const std::int64_t cx = person_centre_x(width, frame);
    const std::int64_t w = width, h = height;
    const std::int64_t px = x, py = y;
    // Head: an ellipse centred at 38% of the height.
    const std::int64_t head_rx = std::max<std::int64_t>(1, w / 10);
    const std::int64_t head_ry = std::max<std::int64_t>(1, h * 15 / 100);
    const std::int64_t head_cy = h * 38 / 100;
    const std::int64_t dx = px - cx, dy = py - head_cy;
    if (dx * dx * head_ry * head_ry + dy * dy * head_rx * head_rx <= head_rx * head_rx * head_ry * head_ry) {
        return true;
    }
    // Shoulders and body: from 58% of the height down, 36% of the width wide.
    const std::int64_t body_top = h * 58 / 100;
    const std::int64_t half = w * 18 / 100;
    return py >= body_top && px >= cx - half && px <= cx + half;
}

std::array<std::uint8_t, 4> pattern_pixel(std::uint32_t width, std::uint32_t height, std::uint64_t frame,
                                          std::uint32_t x, std::uint32_t y) {
    if (person_at(width, height, frame, x, y)) return {kPersonBlue, kPersonGreen, kPersonRed, 255};
    if (((x + y + frame * 3) / 24) % 2 == 0) return {160, 70, 40, 255};  // blue stripe
    return {90, 140, 30, 255};                                           // green stripe
}

std::vector<std::uint8_t> draw_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto colour = pattern_pixel(width, height, frame, x, y);
            std::copy(colour.begin(), colour.end(), row + static_cast<std::size_t>(x) * 4);
        }
    }
    return out;
}

bool looks_like_person(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return std::abs(red - kPersonRed) < 40 && std::abs(green - kPersonGreen) < 40 && std::abs(blue - kPersonBlue) < 40;
}

}  // namespace zolmi::platform::camera
