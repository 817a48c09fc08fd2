/*
 * Reads a window's or a display's pixels as BGRA, shrinks them if needed and encodes them as a PNG
 * data URL. `window_thumbnail` and `display_thumbnail` check that the source has a usable size,
 * fetch a bitmap and hand it to `thumbnail_to_png`, which does the conversion. A failure on the
 * way gives an empty result.
 */
#include "capture/thumbnails.hpp"

#include <algorithm>
#include <cmath>

#include "capture/capture_target.hpp"
#include "core/encoding.hpp"
#include "core/image.hpp"

namespace zolmi::capture {

std::optional<std::string> thumbnail_to_png(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height) {
    // Computed in 64 bits: 32768 x 32768 x 4 is 2^32 and would wrap to 0 in 32. The buffer must
    // match exactly, so rows with padding are refused.
    const std::uint64_t expected = static_cast<std::uint64_t>(width) * height * 4;
    if (width == 0 || height == 0 || bgra.size() != expected) return std::nullopt;
    auto image = core::rgba_from_bgra(bgra, width, height, static_cast<std::size_t>(width) * 4, core::BgraAlpha::Opaque);
    if (!image) return std::nullopt;
    const std::uint32_t longer = std::max(width, height);
    if (longer > kThumbnailLongerSide) {
        // In 32-bit floating point, each side at least 1.
        const float factor = static_cast<float>(kThumbnailLongerSide) / static_cast<float>(longer);
        auto side = [factor](std::uint32_t v) {
            return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(static_cast<float>(v) * factor)));
        };
        *image = core::resize_triangle(*image, side(width), side(height));
    }
    auto png = core::encode_png(*image);
    if (!png) return std::nullopt;
    return "data:image/png;base64," + core::base64_encode(*png);
}

std::optional<std::string> window_thumbnail(const platform::desktop::Desktop& desktop, WindowHandle window) {
    auto w = desktop.window(window);
    if (!w || w->minimized) return std::nullopt;
    if (w->rect.width <= 0 || w->rect.height <= 0) return std::nullopt;
    // The window paints itself, whatever covers it on the screen.
    auto bitmap = desktop.read_window(window);
    if (!bitmap) return std::nullopt;
    return thumbnail_to_png(bitmap->bgra, bitmap->width, bitmap->height);
}

std::optional<std::string> display_thumbnail(platform::desktop::Desktop& desktop, const DisplayRegistry& displays,
                                             std::uint32_t display_id) {
    auto bounds = display_bounds(desktop, displays, display_id);
    if (!bounds || bounds->width < 2 || bounds->height < 2) return std::nullopt;
    auto bitmap = desktop.read_screen({bounds->x, bounds->y, static_cast<std::int32_t>(bounds->width),
                                       static_cast<std::int32_t>(bounds->height)});
    if (!bitmap) return std::nullopt;
    return thumbnail_to_png(bitmap->bgra, bitmap->width, bitmap->height);
}

}  // namespace zolmi::capture
