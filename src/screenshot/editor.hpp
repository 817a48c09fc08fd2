#pragma once

// The commands of the markup window: which screenshot waits, its picture,
// its staged scene; discarding, closing and revealing it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "screenshot/pending.hpp"

namespace zolmi::screenshot {

std::optional<PendingScreenshotDto> screenshot_editor_pending(const fw::AppHandle& app);
core::Result<std::vector<std::uint8_t>> screenshot_editor_source(const fw::AppHandle& app, std::uint64_t id);
core::Status stage_screenshot_scene(const fw::AppHandle& app, std::uint64_t id, std::string scene);
core::Status discard_screenshot(const fw::AppHandle& app, std::uint64_t id);
void close_screenshot_editor(const fw::AppHandle& app);
// Only a file inside the screenshots folder is shown in Explorer.
core::Status reveal_screenshot(const fw::AppHandle& app, const std::filesystem::path& path);

}  // namespace zolmi::screenshot
