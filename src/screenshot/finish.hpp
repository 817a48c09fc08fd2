#pragma once

// Finishing an edited screenshot: the annotated picture from the markup
// window replaces the screenshot file (the captured picture is kept for
// another round of editing), then is copied or shared; a second share
// replaces the image of the web copy instead of making a new one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "screenshot/pending.hpp"

namespace zolmi::screenshot {

inline constexpr std::size_t kMaxAnnotatedBytes = 209'715'200;

enum class ScreenshotAction { upload, copy };

// What the page sends: the body (none for a JSON call) and the two headers
// (none when missing or not visible ASCII).
struct FinishRequest {
    std::optional<std::span<const std::uint8_t>> body;  // viewed, not copied: up to 200 MB
    std::optional<std::string> id_header;
    std::optional<std::string> action_header;
};

std::optional<std::uint64_t> parse_screenshot_id(std::optional<std::string_view> header);
core::Result<ScreenshotAction> parse_screenshot_action(std::optional<std::string_view> header);
core::Status validate_annotated_png(std::span<const std::uint8_t> bytes);
// The annotated PNG with the captured one's pHYs chunk right after IHDR,
// when it has none of its own.
std::vector<std::uint8_t> carry_over_phys_chunk(std::span<const std::uint8_t> source,
                                                std::span<const std::uint8_t> annotated);
void open_share_link(const fw::AppHandle& app, std::string_view url);

core::Result<ScreenshotFinished> finish_screenshot(const fw::AppHandle& app, FinishRequest request);

}  // namespace zolmi::screenshot
