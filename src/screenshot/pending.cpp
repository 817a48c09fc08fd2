/*
 * Keeps the single waiting screenshot behind a mutex and turns its state into the JSON the windows
 * receive. Longer work takes the screenshot out, runs without the lock and restores it afterwards;
 * short queries and scene updates happen in place. Operations with an id compare it under the same
 * lock as the access, so they cannot touch a screenshot that replaced the expected one.
 */
#include "screenshot/pending.hpp"

#include <atomic>

#include "platform/framework/first_use_state.hpp"
#include "service/auth_state.hpp"

namespace zolmi::screenshot {

std::string_view clipboard_spelling(ClipboardOutcome outcome) {
    switch (outcome) {
        case ClipboardOutcome::image: return "image";
        case ClipboardOutcome::link: return "link";
        // Leaves the switch for the shared return, which also covers a value outside the
        // enumeration.
        case ClipboardOutcome::none: break;
    }
    return "none";
}

namespace {
// Keeps the key present with null, so a reader can tell "no value" from an empty string.
core::json::OrderedValue text_or_null(const std::optional<std::string>& text) {
    return text ? core::json::OrderedValue(*text) : core::json::OrderedValue(nullptr);
}
}  // namespace

core::json::OrderedValue to_json(const ScreenshotFinished& finished) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["path"] = finished.path;
    out["shareUrl"] = text_or_null(finished.share_url);
    out["clipboard"] = std::string(clipboard_spelling(finished.clipboard));
    out["uploadError"] = text_or_null(finished.upload_error);
    out["shareUpdated"] = finished.share_updated;
    out["editing"] = finished.editing;
    return out;
}

core::json::OrderedValue to_json(const PendingScreenshotDto& dto) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["id"] = dto.id;
    out["uploadByDefault"] = dto.upload_by_default;
    out["canUpload"] = dto.can_upload;
    out["delivered"] = dto.delivered;
    out["linked"] = dto.linked;
    out["editWritten"] = dto.edit_written;
    out["scene"] = text_or_null(dto.scene);
    return out;
}

void PendingSlot::put(PendingScreenshot screenshot) {
    // Declared before the lock so that it is destroyed after the unlock: freeing the old
    // screenshot, perhaps with a large picture, does not hold up other callers.
    std::optional<PendingScreenshot> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(slot_);
    slot_.emplace(std::move(screenshot));
}

std::optional<PendingScreenshot> PendingSlot::take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id != id) return std::nullopt;
    std::optional<PendingScreenshot> out;
    // Swapping with an empty optional really empties the slot. Moving from slot_ would leave it
    // engaged with a hollow screenshot that still looks present.
    out.swap(slot_);
    return out;
}

std::optional<PendingScreenshot> PendingSlot::take_any() {
    std::lock_guard lock(mutex_);
    std::optional<PendingScreenshot> out;
    out.swap(slot_);
    return out;
}

void PendingSlot::restore(PendingScreenshot screenshot) {
    std::lock_guard lock(mutex_);
    // If another screenshot was put in meanwhile, the one handed back is dropped, though its file
    // stays on disk.
    if (!slot_) slot_.emplace(std::move(screenshot));
}

core::Result<std::filesystem::path> PendingSlot::source_path(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id != id) return core::fail(std::string(kGoneText));
    return slot_->source;
}

// Two kinds of absence are kept apart: an error means the id no longer matches, while success with
// an empty optional means no edit was written yet. The picture is copied under the lock, so the
// caller's bytes stay valid when the slot changes.
core::Result<std::optional<std::vector<std::uint8_t>>> PendingSlot::clean_image(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id != id) return core::fail(std::string(kGoneText));
    return slot_->clean_image;
}

core::Status PendingSlot::stage_scene(std::uint64_t id, std::string scene) {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id != id) return core::fail(std::string(kGoneText));
    // Replaces the previously staged scene; scenes are not merged.
    slot_->scene = std::move(scene);
    return {};
}

std::optional<PendingScreenshotDto> PendingSlot::describe(bool can_upload) const {
    std::lock_guard lock(mutex_);
    if (!slot_) return std::nullopt;
    // The values are matched to fields by position, and five neighbouring ones are bool, so a
    // swapped pair would still compile. A share left without its annotations is not reported as
    // linked.
    return PendingScreenshotDto{slot_->id,
                                slot_->upload_by_default,
                                can_upload,
                                slot_->delivered,
                                slot_->share && slot_->share->complete,
                                slot_->clean_image.has_value(),
                                slot_->scene};
}

PendingSlot& pending_slot(const fw::AppHandle& app) { return *fw::state_on_first_use<PendingSlot>(app); }

std::uint64_t next_screenshot_id() {
    // Counting from 1 keeps the default id 0 from ever matching an issued one. fetch_add returns
    // the value before the increment, so concurrent callers get different ids.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

bool can_upload_screenshots(const fw::AppHandle& app) {
    // Without a registered sign-in state the answer is false, the same as for a user without a
    // current token.
    auto auth = app.try_state<service::AuthState>();
    return auth && service::current_access_token(*auth).has_value();
}

void close_screenshot_editor_window(const fw::AppHandle& app) {
    if (auto window = app.get_window(kEditorLabel)) (void)window->close();
}

// Without a report the event carries null, which is how a discarded screenshot is announced.
void emit_finished(const fw::AppHandle& app, const std::optional<ScreenshotFinished>& finished) {
    (void)app.emit(kFinishedEvent, finished ? to_json(*finished) : core::json::OrderedValue(nullptr));
}

}  // namespace zolmi::screenshot
