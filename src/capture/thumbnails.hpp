#pragma once

// Small pictures of displays and windows for the source picker: a window
// paints itself into a bitmap, a display is copied from the screen. The
// answer is a PNG as a data URL, at most 256 pixels on its longer side, or
// nothing; failures are not reported. Made on the blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "capture/displays.hpp"
#include "capture/windows.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::capture {

inline constexpr std::uint32_t kThumbnailLongerSide = 256;

// "data:image/png;base64,..." of the window's own painting; none for a
// minimised window or one without area.
std::optional<std::string> window_thumbnail(const platform::desktop::Desktop& desktop, WindowHandle window);

// The whole display with that id, copied from the screen.
std::optional<std::string> display_thumbnail(platform::desktop::Desktop& desktop, const DisplayRegistry& displays,
                                             std::uint32_t display_id);

// BGRA rows of `width` x `height` (fourth byte ignored) to the data URL,
// shrunk with a triangle filter when the longer side is over 256.
std::optional<std::string> thumbnail_to_png(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height);

}  // namespace zolmi::capture
