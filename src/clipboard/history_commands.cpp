/*
 * Changes the saved history and its on/off setting, and serves the images of entries. The editing
 * commands share one path: take the entries lock, alter a copy of the list, and commit that copy
 * while the lock is still held. Switching on or off also has to keep the setting, the shortcut and
 * the in-memory flag in step, so its steps are ordered to leave the old state in place if an early
 * one fails. Thumbnail requests share process-wide state that limits rebuilds and remembers the
 * failed ones.
 */
#include "clipboard/history_commands.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "clipboard/clipboard_shortcuts.hpp"
#include "clipboard/clipboard_window.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "platform/framework/plugins/store.hpp"

namespace zolmi::clipboard {

namespace {

constexpr const char* kGone = "That item is no longer in the history";

// Takes the caller's lock by reference, so reading, changing and committing the list form one step
// for other users of that lock.
core::Status commit_or(ClipboardHistory::Locked& locked, std::vector<ClipEntry> entries, const char* prefix) {
    auto committed = commit_clip_entries(locked, std::move(entries));
    if (!committed) return core::fail(prefix + committed.error().to_string());
    return {};
}

Bytes to_bytes(const std::string& text) {
    auto span = core::as_bytes(text);
    return Bytes(span.begin(), span.end());
}

}  // namespace

// An unknown id is not an error: nothing is erased and the same list is committed again.
core::Status delete_clipboard_entry(ClipboardHistory& history, std::uint64_t id) {
    auto locked = history.lock_entries();
    std::vector<ClipEntry> entries = locked.entries();
    std::erase_if(entries, [id](const ClipEntry& e) { return e.id == id; });
    return commit_or(locked, std::move(entries), "Could not update the saved history: ");
}

core::Status edit_clipboard_entry(ClipboardHistory& history, std::uint64_t id, const std::string& text) {
    // Trimming serves this test only; the text is stored with its outer whitespace. The limit
    // below counts bytes, not characters.
    if (core::trim(text).empty()) return core::fail("An item can't be empty. Delete it instead.");
    if (text.size() > kMaxRecordedTextBytes) return core::fail("That's too long to keep in the history.");
    auto locked = history.lock_entries();
    std::vector<ClipEntry> entries = locked.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [id](const ClipEntry& e) { return e.id == id; });
    if (it == entries.end()) return core::fail(kGone);
    if (it->image) return core::fail("Only text items can be edited.");
    it->text = text;
    const ClipEntry edited = *it;
    // The edited entry matches itself, so it keeps its own mark, and it also inherits one from an
    // entry with the same content. If plain entry 7 is edited to the text of favourite 3, entry 7
    // becomes a favourite before duplicates are removed, and the mark is not lost.
    const bool favorite = std::any_of(entries.begin(), entries.end(), [&](const ClipEntry& e) {
        return e.favorite && same_clip_content(e, edited);
    });
    it->favorite = favorite;
    // A copy, because removing elements from the vector can shift or invalidate what `it` points
    // to.
    ClipEntry marked = *it;
    remove_duplicates_of_edited(entries, id, marked);
    return commit_or(locked, std::move(entries), "");
}

core::Status set_clipboard_entry_favorite(ClipboardHistory& history, std::uint64_t id, bool favorite,
                                          std::int64_t now) {
    auto locked = history.lock_entries();
    std::vector<ClipEntry> entries = locked.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [id](const ClipEntry& e) { return e.id == id; });
    if (it == entries.end()) return core::fail(kGone);
    it->favorite = favorite;
    // An old favourite would otherwise face the retention step below with its original copy time.
    // With copiedAt 1000 and now 5000 it becomes 5000; a time already later than now is kept.
    if (!favorite) it->copiedAt = std::max(it->copiedAt, now);
    apply_clip_retention(entries, now);
    return commit_or(locked, std::move(entries), "Could not update the saved history: ");
}

// Favourites stay here, unlike when the history is switched off, which commits an empty list.
core::Status clear_clipboard_history(ClipboardHistory& history) {
    auto locked = history.lock_entries();
    std::vector<ClipEntry> entries = locked.entries();
    std::erase_if(entries, [](const ClipEntry& e) { return !e.favorite; });
    return commit_or(locked, std::move(entries), "Could not delete the saved history: ");
}

// `previous` must be read before this call, since the new value is set in memory first and then
// saved. An absent setting is restored by removing the key, not by storing a default.
core::Status write_clipboard_enabled_setting(fw::Store& store, const std::optional<core::json::OrderedValue>& previous,
                                             bool value) {
    store.set("clipboard_history_enabled", core::json::OrderedValue(value));
    auto saved = store.save();
    if (!saved) {
        // Memory and disk agree again.
        if (previous) {
            store.set("clipboard_history_enabled", *previous);
        } else {
            store.remove("clipboard_history_enabled");
        }
        return core::fail(saved.error().to_string());
    }
    return {};
}

core::Status set_clipboard_history_enabled(const fw::AppHandle& app, ClipboardHistory& history, bool enabled) {
    auto store = fw::open_store(app, "settings.json");
    if (!store) return core::fail(store.error().to_string());
    const auto previous = (*store)->get("clipboard_history_enabled");
    auto shortcuts = app.try_state<ClipboardShortcuts>();
    // Declared at function level so that the lock, when the hook provides one, covers the shortcut
    // and the setting together.
    std::unique_lock<std::mutex> writers;
    if (shortcuts && shortcuts->lock_writers) writers = shortcuts->lock_writers(app);
    if (enabled) {
        // Each hook may be unset, so it is tested before it is called. Nothing has been changed
        // yet when this refuses.
        if (!shortcuts || !shortcuts->has_shortcut || !shortcuts->has_shortcut(app) || !shortcuts->register_shortcut) {
            return core::fail("Set a key for Clipboard under Shortcuts first, then turn this on.");
        }
        // Registering comes before saving: a refused shortcut leaves the setting alone, and a
        // failed save takes the registration back. The flag is raised only after both succeed.
        if (auto registered = shortcuts->register_shortcut(app); !registered) {
            return core::fail(registered.error().to_string());
        }
        if (auto written = write_clipboard_enabled_setting(**store, previous, true); !written) {
            if (shortcuts->unregister_shortcut) shortcuts->unregister_shortcut(app);
            return written;
        }
        history.enabled.store(true);
        return {};
    }
    // Saved first, so a failure here leaves the shortcut, the window and the history as they were.
    if (auto written = write_clipboard_enabled_setting(**store, previous, false); !written) return written;
    if (shortcuts && shortcuts->unregister_shortcut) shortcuts->unregister_shortcut(app);
    // Released before the window is closed and the entries lock taken, so the two locks are never
    // held together here.
    if (writers) writers.unlock();
    if (auto window = app.get_window(kClipboardWindow)) (void)window->close();
    auto locked = history.lock_entries();
    // Lowered under the entries lock: whoever held that lock earlier has finished, and what they
    // added is deleted by the commit below. If that commit fails, the history still stays off.
    history.enabled.store(false);
    return commit_or(locked, {}, "Clipboard history is off, but its saved file could not be deleted: ");
}

core::Result<Bytes> clipboard_image(ClipboardHistory& history, std::uint64_t id) {
    auto path = clip_image_file(history, id, false);
    if (!path) return core::fail(kGone);
    auto bytes = read_clip_image_file(history, *path);
    if (!bytes) return core::fail("read clipboard image: " + bytes.error().to_string());
    return to_bytes(*bytes);
}

namespace {

struct ThumbnailState {
    std::mutex mutex;
    // Keyed by image hash, so entries that share an image share the verdict.
    std::set<std::string> failed;  // only grows while the process runs
    core::Semaphore gate{2};
};

ThumbnailState& thumbnail_state() {
    static ThumbnailState state;
    return state;
}

bool good_thumbnail(const std::string& bytes, const ClipImage& image) {
    auto span = core::as_bytes(bytes);
    // The length is tested first because the reads below go up to byte 23. In a PNG, 8 signature
    // bytes and a 4-byte length come before the chunk type at offset 12.
    if (span.size() < 24 || !png_block_size(span) || bytes.compare(12, 4, "IHDR") != 0) return false;
    // Width and height are big-endian: bytes 00 00 01 E0 give 480. The first byte is widened
    // before its shift, as shifting it by 24 as a signed int could overflow.
    const std::uint32_t w = (std::uint32_t(span[16]) << 24) | (span[17] << 16) | (span[18] << 8) | span[19];
    const std::uint32_t h = (std::uint32_t(span[20]) << 24) | (span[21] << 16) | (span[22] << 8) | span[23];
    // The longer side must reach 480, or the full image's longer side if that is smaller. For a
    // 1920 x 1080 image a 320 x 180 thumbnail is rejected; for a 300 x 200 image, 300 is enough.
    return std::max(w, h) >= std::min<std::uint32_t>(480, std::max(image.width, image.height));
}

// A thumbnail that was read but judged unsuitable is still better than none.
core::Result<Bytes> fallback(const std::optional<std::string>& remembered) {
    if (remembered) return to_bytes(*remembered);
    return core::fail("read clipboard image: no thumbnail");
}

}  // namespace

// Answers from the stored file when it is good enough, and otherwise rebuilds it from the full
// image. Whatever was read on the way is kept as the answer of last resort.
core::Result<Bytes> clipboard_image_thumbnail(ClipboardHistory& history, std::uint64_t id) {
    auto paths = clip_thumbnail_paths(history, id);
    if (!paths) return core::fail(kGone);
    std::optional<std::string> remembered;
    if (auto read = read_clip_image_file(history, paths->thumbnail)) {
        if (good_thumbnail(*read, paths->image)) return to_bytes(*read);
        remembered = std::move(*read);
    }
    ThumbnailState& state = thumbnail_state();
    {
        // Held just for the lookup, so a slow rebuild does not block other requests on this mutex.
        std::lock_guard lock(state.mutex);
        if (state.failed.contains(paths->image.hash)) return fallback(remembered);
    }
    auto permit = state.gate.acquire();
    // Waiting for the permit can take as long as other rebuilds. Meanwhile the entry may have been
    // deleted or its thumbnail rebuilt by another request, so both are checked again.
    paths = clip_thumbnail_paths(history, id);
    if (!paths) return core::fail(kGone);
    if (auto read = read_clip_image_file(history, paths->thumbnail)) {
        if (good_thumbnail(*read, paths->image)) return to_bytes(*read);
        remembered = std::move(*read);
    }
    // `history` is captured by reference, which holds because the job is joined before this
    // function returns.
    auto job = core::spawn_blocking([&history, full = paths->full, hash = paths->image.hash] {
        return rebuild_clip_thumbnail(history, full, hash);
    });
    auto rebuilt = job.join();
    // The outer result is the job's, the inner one the rebuild's. A failure of either marks the
    // hash as failed.
    if (rebuilt && *rebuilt) return std::move(**rebuilt);
    {
        std::lock_guard lock(state.mutex);
        state.failed.insert(paths->image.hash);
    }
    return fallback(remembered);
}

}  // namespace zolmi::clipboard
