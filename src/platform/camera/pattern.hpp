#pragma once

// What the simulated webcams show: a background of moving diagonal stripes
// with a person-shaped region (a head over shoulders) of one skin colour that
// sways left and right from frame to frame. The segmentation stand-in finds
// the person by that colour, so the mask it gives matches this region.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zolmi::platform::camera {

// The person's colour, red, green, blue.
inline constexpr std::uint8_t kPersonRed = 224;
inline constexpr std::uint8_t kPersonGreen = 172;
inline constexpr std::uint8_t kPersonBlue = 138;

// True when the pixel at column x, row y of frame `frame` (counted from 0)
// of a width x height picture belongs to the person.
bool person_at(std::uint32_t width, std::uint32_t height, std::uint64_t frame, std::uint32_t x, std::uint32_t y);

// The colour of one pixel of frame `frame`: blue, green, red, alpha 255.
std::array<std::uint8_t, 4> pattern_pixel(std::uint32_t width, std::uint32_t height, std::uint64_t frame,
                                          std::uint32_t x, std::uint32_t y);

// Frame `frame` as packed top-down BGRA (alpha 255), width x height x 4 bytes.
std::vector<std::uint8_t> draw_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t frame);

// True for a pixel whose colour is close to the person's colour (each channel
// within 40 of it); what the segmentation stand-in looks for.
bool looks_like_person(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace zolmi::platform::camera
