#pragma once

// Two picture generators of the camera compositor: the canvas placed behind
// the person when the background is removed (a flat colour, the "sunset"
// gradient or a background image scaled to cover the picture), handed to the
// filter graph as YUV420P; and the decorative frame painted over every
// finished picture. Both work on packed top-down BGRA with opaque pixels.

#include <cstdint>
#include <span>

#include "capture/camera_effects.hpp"
#include "capture/camera_frames.hpp"
#include "core/error.hpp"

namespace zolmi::capture {

// The canvas as a YUV420P frame of width x height, or a failure text.
core::Result<AvFramePtr> build_canvas_background(Canvas canvas, const std::array<std::uint8_t, 3>& canvas_rgb,
                                                 std::uint32_t width, std::uint32_t height,
                                                 const CameraEffectsStore& store = camera_effects_store());

// The canvas painted into packed BGRA (the step before the conversion).
core::Result<std::vector<std::uint8_t>> paint_canvas_bgra(Canvas canvas, const std::array<std::uint8_t, 3>& canvas_rgb,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const CameraEffectsStore& store = camera_effects_store());

// The border thickness of a frame style for a width x height picture (0 for
// "none").
std::uint32_t frame_border_thickness(Frame frame, std::uint32_t width, std::uint32_t height);

// Paints the frame's border into the picture in place.
void paint_camera_frame_border(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                               Frame frame);

// Writes the border colour of column x, row y; skipped when the pixel lies
// beyond the picture.
void frame_border_pixel(Frame frame, std::uint32_t thickness, std::uint32_t width, std::uint32_t x, std::uint32_t y,
                        std::span<std::uint8_t> picture);

}  // namespace zolmi::capture
