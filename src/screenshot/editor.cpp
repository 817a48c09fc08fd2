/*
 * Carries out the editor window's commands on the one pending screenshot and can show a saved file
 * in Explorer. Commands that take an id fail once the slot is empty or holds another screenshot.
 * Discarding and closing take the screenshot out of the slot before acting on it, so a repeated
 * call finds nothing left to process.
 */
#include "screenshot/editor.hpp"

#include "platform/desktop/desktop.hpp"
#include "screenshot/files.hpp"
#include "screenshot/upload.hpp"

namespace zolmi::screenshot {

std::optional<PendingScreenshotDto> screenshot_editor_pending(const fw::AppHandle& app) {
    const bool can_upload = can_upload_screenshots(app);
    return pending_slot(app).describe(can_upload);
}

core::Result<std::vector<std::uint8_t>> screenshot_editor_source(const fw::AppHandle& app, std::uint64_t id) {
    // Once an edit was written over the file, the capture exists only as the clean image. The
    // editor must get that one, or it would draw on top of the earlier annotations. An empty
    // optional means the file is still the untouched capture. The slot is unlocked between the two
    // calls, so source_path checks the id again.
    auto clean = pending_slot(app).clean_image(id);
    if (!clean) return core::fail(std::move(clean.error()));
    if (*clean) return std::move(**clean);
    auto path = pending_slot(app).source_path(id);
    if (!path) return core::fail(std::move(path.error()));
    auto bytes = read_screenshot_bytes(*path);
    if (!bytes) return core::fail("read screenshot: " + bytes.error().chain());
    return bytes;
}

core::Status stage_screenshot_scene(const fw::AppHandle& app, std::uint64_t id, std::string scene) {
    // The limit counts bytes, not characters: 524,288 pass, 524,289 do not.
    if (scene.size() > kMaxSceneBytes) {
        return core::fail("Too many annotations to upload. Remove a few, or use Copy image instead.");
    }
    return pending_slot(app).stage_scene(id, std::move(scene));
}

core::Status discard_screenshot(const fw::AppHandle& app, std::uint64_t id) {
    auto taken = pending_slot(app).take(id);
    if (!taken) return core::fail(std::string(kGoneText));
    core::Status removed = [&]() -> core::Status {
        auto file = open_screenshot_file(taken->source);
        if (!file) return core::fail(std::move(file.error()));
        return file->dir.remove_file(file->name);
    }();
    if (!removed) {
        // A file that is already gone counts as deleted. After any other failure the screenshot
        // returns to the slot, so the discard can be tried again.
        auto io = removed.error().find<core::IoError>();
        if (!io || io->kind != core::IoErrorKind::NotFound) {
            pending_slot(app).restore(std::move(*taken));
            return core::fail("Couldn't delete the screenshot: " + removed.error().chain());
        }
    }
    close_screenshot_editor_window(app);
    emit_finished(app, std::nullopt);
    return {};
}

void close_screenshot_editor(const fw::AppHandle& app) {
    auto taken = pending_slot(app).take_any();
    // An earlier finish may already have filled the clipboard; delivering again would repeat that
    // work, so only the window is closed.
    if (!taken || taken->delivered) {
        close_screenshot_editor_window(app);
        return;
    }
    ScreenshotFinished delivered = deliver_screenshot(app, taken->source, false);
    close_screenshot_editor_window(app);
    emit_finished(app, delivered);
}

core::Status reveal_screenshot(const fw::AppHandle& app, const std::filesystem::path& path) {
    auto folder = screenshots_folder(app);
    if (!folder) return core::fail(std::move(folder.error()));
    auto dir = core::ConfinedDir::open(*folder);
    if (!dir) return core::fail(std::move(dir.error()));
    // Only what this program saved may be shown: a path from the page is not
    // handed to Explorer unless it names a screenshot file.
    auto relative = dir->relative_inside(path);
    if (!relative) return core::fail("only screenshots can be revealed");
    // A folder or a missing file is refused with the same text as a path outside the screenshots
    // folder.
    auto meta = dir->metadata(*relative);
    if (!meta || meta->kind != core::FileKind::File) return core::fail("only screenshots can be revealed");
    return app.desktop().start_program({"explorer.exe", "/select," + path_text(dir->full_path(*relative))});
}

}  // namespace zolmi::screenshot
