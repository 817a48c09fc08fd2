#pragma once

// The one screenshot that waits in the markup window, the report of what
// became of a screenshot, and the slot that keeps the waiting one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::screenshot {

namespace fw = platform::framework;

inline constexpr std::string_view kEditorLabel = "screenshot-editor";
inline constexpr std::string_view kFinishedEvent = "screenshot-finished";
inline constexpr std::string_view kGoneText = "This screenshot was already deleted or closed.";
// Scenes and annotated pictures from the editor page are bounded.
inline constexpr std::size_t kMaxSceneBytes = 524'288;

struct ScreenshotShare {
    std::string public_id;
    std::string share_url;
    bool complete = false;  // the web copy carries the current annotations
};

struct PendingScreenshot {
    std::uint64_t id = 0;
    std::filesystem::path source;
    std::optional<std::vector<std::uint8_t>> clean_image;  // the capture, once an edit was written over the file
    std::optional<std::string> scene;
    std::optional<ScreenshotShare> share;
    bool upload_by_default = false;
    bool delivered = false;
};

enum class ClipboardOutcome { none, image, link };
std::string_view clipboard_spelling(ClipboardOutcome outcome);

struct ScreenshotFinished {
    std::string path;
    std::optional<std::string> share_url;
    ClipboardOutcome clipboard = ClipboardOutcome::none;
    std::optional<std::string> upload_error;
    bool share_updated = false;
    bool editing = false;
};
core::json::OrderedValue to_json(const ScreenshotFinished& finished);

struct PendingScreenshotDto {
    std::uint64_t id = 0;
    bool upload_by_default = false;
    bool can_upload = false;
    bool delivered = false;
    bool linked = false;
    bool edit_written = false;
    std::optional<std::string> scene;
};
core::json::OrderedValue to_json(const PendingScreenshotDto& dto);

// Each operation holds the lock for its own copy or swap only.
class PendingSlot {
public:
    // Drops whatever the slot held.
    void put(PendingScreenshot screenshot);
    std::optional<PendingScreenshot> take(std::uint64_t id);
    std::optional<PendingScreenshot> take_any();
    // Back into an empty slot; a newer screenshot there wins.
    void restore(PendingScreenshot screenshot);
    core::Result<std::filesystem::path> source_path(std::uint64_t id) const;
    core::Result<std::optional<std::vector<std::uint8_t>>> clean_image(std::uint64_t id) const;
    core::Status stage_scene(std::uint64_t id, std::string scene);
    std::optional<PendingScreenshotDto> describe(bool can_upload) const;

private:
    mutable std::mutex mutex_;
    std::optional<PendingScreenshot> slot_;
};

// The application's slot (registered at set-up; made on first use otherwise).
PendingSlot& pending_slot(const fw::AppHandle& app);

// 1, 2, 3, ... never reused within a run.
std::uint64_t next_screenshot_id();

// A signed-in user with a fresh token.
bool can_upload_screenshots(const fw::AppHandle& app);

// Closes the editor window when it exists; a failure is ignored.
void close_screenshot_editor_window(const fw::AppHandle& app);

// Announces to every window; a failed emit is ignored.
void emit_finished(const fw::AppHandle& app, const std::optional<ScreenshotFinished>& finished);

}  // namespace zolmi::screenshot
