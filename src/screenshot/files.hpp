#pragma once

// The screenshots folder and every file access of the screenshots: each goes
// through the folder's confined handle, so a name never leads out of it,
// through a link or into a FIFO.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined_dir.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::screenshot {

namespace fw = platform::framework;

inline constexpr std::string_view kFolderName = "Zolmi Screenshots";
// Reads of a screenshot file stop here: far above any screen's PNG, and the
// largest annotated picture the editor may save.
inline constexpr std::uint64_t kMaxScreenshotFileBytes = 209'715'200;

// Pictures (or, when that cannot be resolved, the application data folder)
// joined with "Zolmi Screenshots", created. Errors: "resolve screenshots
// folder: {}", "create screenshots folder: {}".
core::Result<std::filesystem::path> screenshots_folder(const fw::AppHandle& app);

// The folder holding `path`, opened confined, and the file's name in it.
struct ScreenshotFile {
    core::ConfinedDir dir;
    std::filesystem::path name;
};
core::Result<ScreenshotFile> open_screenshot_file(const std::filesystem::path& path);

// The whole file, at most kMaxScreenshotFileBytes.
core::Result<std::vector<std::uint8_t>> read_screenshot_bytes(const std::filesystem::path& path);

// "Zolmi Screenshot {seconds}.png", or with " (2)", " (3)", ... when that
// name is taken, written atomically: two screenshots in the same second never
// land on one file. Answers the full path.
core::Result<std::filesystem::path> write_new_screenshot(const std::filesystem::path& folder, std::uint64_t seconds,
                                                         std::string_view png);

// Writes `bytes` over `target` through ".{name}.zolmi-edit" beside it; the
// target keeps its content on any failure ("no file name" without a name).
core::Status replace_file_atomically(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& target);

// Decodes the file (PNG or JPEG by content), drops alpha and puts it on the
// clipboard as a 24-bit DIB, the one format, through the clipboard writer
// (its texts: "open clipboard: {}", "clear clipboard: {}", "write clipboard:
// {}"). "read screenshot: {}" when it cannot be read.
core::Status copy_screenshot_image(platform::desktop::Desktop& desktop, const std::filesystem::path& path);

// Puts the text on the clipboard through the clipboard plug-in.
core::Status write_clipboard_text(const fw::AppHandle& app, std::string_view text);

std::string path_text(const std::filesystem::path& path);

}  // namespace zolmi::screenshot
