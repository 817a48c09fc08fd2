/*
 * Locates the screenshots folder and creates, reads, replaces and copies the pictures in it. Work
 * on a saved picture starts in open_screenshot_file, which splits the path into an opened parent
 * folder and a bare name used only relative to it. New pictures get their final name through an
 * atomic write, edited ones through a temporary file and a rename. The clipboard helpers at the
 * end serve both the picture and the share link.
 */
#include "screenshot/files.hpp"

#include <mutex>

#include <fmt/format.h>

#include "clipboard/clipboard_writer.hpp"
#include "core/image.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/clipboard.hpp"

namespace zolmi::screenshot {
namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return path.string(); }

core::Result<fs::path> screenshots_folder(const fw::AppHandle& app) {
    auto base = app.path().picture_dir();
    // The second lookup overwrites the first result, so when both fail the message carries the
    // reason for the application data folder.
    if (!base) base = app.path().app_data_dir();
    if (!base) return core::fail("resolve screenshots folder: " + base.error().to_string());
    fs::path folder = *base / kFolderName;
    // The handle is opened only to make sure the folder exists and closes again here; callers get
    // the plain path and open it themselves.
    if (auto dir = core::ConfinedDir::open_or_create(folder); !dir) {
        return core::fail("create screenshots folder: " + dir.error().chain());
    }
    return folder;
}

core::Result<ScreenshotFile> open_screenshot_file(const fs::path& path) {
    // A bare "shot.png" has no parent to open, and a path ending in a separator has no name; both
    // fail here.
    if (!path.has_filename() || !path.has_parent_path()) return core::fail("no file name");
    auto dir = core::ConfinedDir::open(path.parent_path());
    if (!dir) return core::fail(std::move(dir.error()));
    return ScreenshotFile{std::move(*dir), path.filename()};
}

core::Result<std::vector<std::uint8_t>> read_screenshot_bytes(const fs::path& path) {
    auto file = open_screenshot_file(path);
    if (!file) return core::fail(std::move(file.error()));
    auto text = file->dir.read_file(file->name, kMaxScreenshotFileBytes);
    if (!text) return core::fail(std::move(text.error()));
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

core::Result<fs::path> write_new_screenshot(const fs::path& folder, std::uint64_t seconds, std::string_view png) {
    auto dir = core::ConfinedDir::open_or_create(folder);
    if (!dir) return core::fail(std::move(dir.error()));
    // Choosing a free name and filling it is one step for this process.
    static std::mutex naming;
    std::lock_guard lock(naming);
    const std::string stem = fmt::format("Zolmi Screenshot {}", seconds);
    std::string name = stem + ".png";
    // With seconds 1700 and "Zolmi Screenshot 1700.png" taken, n = 2 gives "Zolmi Screenshot 1700
    // (2).png", which the loop tests in turn. The last name tried ends in "(10000)"; if that is
    // taken too, the call fails instead of searching on.
    for (int n = 2; dir->exists(name); ++n) {
        if (n > 10'000) return core::fail("no free screenshot name");
        name = fmt::format("{} ({}).png", stem, n);
    }
    if (auto written = dir->write_file_atomic(name, png); !written) return core::fail(std::move(written.error()));
    return folder / name;
}

core::Status replace_file_atomically(const std::vector<std::uint8_t>& bytes, const fs::path& target) {
    if (!target.has_filename()) return core::fail("no file name");
    auto file = open_screenshot_file(target);
    if (!file) return core::fail(std::move(file.error()));
    // For "a.png" this is ".a.png.zolmi-edit". It lies in the same folder, so the rename stays
    // within one directory handle and the target is untouched until the new content is complete.
    const fs::path temp = "." + file->name.string() + ".zolmi-edit";
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    core::Status done = file->dir.write_file_atomic(temp, view);
    if (done) done = file->dir.rename(temp, file->name);
    if (!done) (void)file->dir.remove_file(temp);  // its own failure changes nothing for the caller
    return done;
}

core::Status copy_screenshot_image(platform::desktop::Desktop& desktop, const fs::path& path) {
    auto bytes = read_screenshot_bytes(path);
    if (!bytes) return core::fail("read screenshot: " + bytes.error().chain());
    auto image = core::decode_image(*bytes);
    if (!image) return core::fail("read screenshot: " + image.error().chain());
    // clear() alone keeps the capacity; shrinking asks for the encoded file's memory back before
    // the much larger uncompressed bitmap is built.
    bytes->clear();
    bytes->shrink_to_fit();
    clipboard::ClipboardFormats formats;
    formats.emplace_back(platform::desktop::kFormatDib, clipboard::build_dib24(*image));
    image->pixels = {};  // one copy of the picture at a time
    return clipboard::set_clipboard_formats(desktop.clipboard(), formats);
}

core::Status write_clipboard_text(const fw::AppHandle& app, std::string_view text) {
    auto clipboard = app.try_state<fw::ClipboardText>();
    if (!clipboard) return core::fail("the clipboard plug-in is not loaded");
    return clipboard->write_text(text);
}

}  // namespace zolmi::screenshot
