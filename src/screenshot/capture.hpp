#pragma once

// Taking a screenshot: the display, the area handshake with the overlay, the
// grab into a PNG in the screenshots folder, then the editor or a direct
// delivery. Also the "screenshot_editor" setting.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record_decoder.hpp"
#include "platform/desktop/geometry.hpp"
#include "screenshot/pending.hpp"

namespace zolmi::screenshot {

enum class ScreenshotMode { display, area };
const core::json::Enumeration<ScreenshotMode>& screenshot_mode_enumeration();

struct CaptureTimings {
    std::chrono::milliseconds before_display{220};  // the hidden panel leaves the screen
    std::chrono::milliseconds after_area{160};      // the overlay leaves the screen
    // A selection nobody answers ends as cancelled: the wait never holds on.
    std::chrono::milliseconds area_limit{std::chrono::minutes(10)};
};

core::Result<ScreenshotFinished> capture_screenshot(const fw::AppHandle& app, ScreenshotMode mode, bool upload,
                                                    std::optional<std::uint32_t> display_id,
                                                    const CaptureTimings& timings = {});

// The grab rectangle limited to the display it was chosen on; empty (or
// nothing left after the limit) fails with "the selected area is empty".
core::Result<platform::desktop::Rect> clip_grab_rect(std::int64_t x, std::int64_t y, std::int64_t width,
                                                     std::int64_t height, const platform::desktop::Rect& display);

// Rounds half away from zero into a signed 32-bit value (saturating; NaN is 0).
std::int32_t round_saturating(double value);

// Grabs the rectangle and writes it as an opaque RGBA PNG in `folder`
// (named by `seconds`); answers the file's path.
core::Result<std::filesystem::path> grab_screen_rect(platform::desktop::Desktop& desktop, const platform::desktop::Rect& rect,
                                                     const std::filesystem::path& folder, std::uint64_t seconds);

bool read_screenshot_editor_enabled(const fw::AppHandle& app);
core::Status update_screenshot_editor(const fw::AppHandle& app, bool enabled);

}  // namespace zolmi::screenshot
