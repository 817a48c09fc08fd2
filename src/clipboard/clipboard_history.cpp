/*
 * Keeps the clipboard history in memory, in one JSON file and in a folder of images, and holds the
 * three in step. At set-up a background thread reads the file, drops what has expired, clears
 * stray images and then runs the watch loop. A change to the entries goes through a Locked: the
 * file is saved first, then the list in memory is replaced, and image files that no entry names
 * are removed last. Lookups copy what they need under the lock and let go. Image files are named
 * by content hash, so an entry leads to its files without storing a path.
 */
#include "clipboard/clipboard_history.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "clipboard/clip_files.hpp"
#include "clipboard/clipboard_watcher.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/framework/plugins/store.hpp"

namespace zolmi::clipboard {

ClipboardHistory::ClipboardHistory(std::optional<fs::path> file, std::vector<ClipEntry> entries, bool on,
                                   bool unreadable_file)
    : enabled(on), file_(std::move(file)), entries_(std::move(entries)), unreadable_file_(unreadable_file) {}

// Starts empty and marked as not loaded, so the object can be handed out before the file is read;
// finish_loading must follow, whatever the read gives.
ClipboardHistory::ClipboardHistory(std::optional<fs::path> file, bool on, Deferred)
    : enabled(on), file_(std::move(file)), loaded_(false) {}

// Fills in the entries, lets settle work on them and only then sets loaded_, all under one lock,
// so a thread waiting for loaded_ sees the settled list. The Loading tag marks this lock as the
// one taken before the flag is set.
void ClipboardHistory::finish_loading(LoadedHistory loaded, const std::function<void(Locked&)>& settle) {
    {
        Locked locked(*this, Locked::Loading{});
        entries_ = std::move(loaded.entries);
        unreadable_file_ = loaded.unreadable;
        // An exception from settle must not escape here: loaded_ would stay false and the threads
        // waiting for it would not be notified.
        try {
            settle(locked);
        } catch (const std::exception& e) {
            core::log::warn(kLogTarget, fmt::format("clipboard history not settled: {}", e.what()));
        }
        loaded_ = true;
    }
    loaded_cv_.notify_all();
}

// The paste target has a mutex of its own, so using it does not wait for a save made under the
// entries' lock.
void ClipboardHistory::set_paste_target(PasteTarget target) {
    std::lock_guard lock(paste_mutex_);
    paste_target_ = target;
}

PasteTarget ClipboardHistory::paste_target() const {
    std::lock_guard lock(paste_mutex_);
    return paste_target_;
}

// Reads and clears in one locked step, so of two callers only one gets the target and the other
// gets a default PasteTarget.
PasteTarget ClipboardHistory::take_paste_target() {
    std::lock_guard lock(paste_mutex_);
    return std::exchange(paste_target_, PasteTarget{});
}

void ClipboardHistory::set_app_window(std::optional<std::string> label) {
    std::lock_guard lock(app_window_mutex_);
    app_window_ = std::move(label);
}

std::optional<std::string> ClipboardHistory::app_window() const {
    std::lock_guard lock(app_window_mutex_);
    return app_window_;
}

std::optional<std::string> ClipboardHistory::take_app_window() {
    std::lock_guard lock(app_window_mutex_);
    return std::exchange(app_window_, std::nullopt);
}

// ---- set-up ----

bool read_clipboard_history_enabled(const fw::AppHandle& app) {
    // The history is on unless the store holds a real false: a store that does not open, a missing
    // key, a value of another type and an exception all answer true.
    try {
        auto store = fw::open_store(app, "settings.json");
        if (!store) return true;
        auto value = (*store)->get("clipboard_history_enabled");
        return value && value->is_boolean() ? value->get<bool>() : true;
    } catch (const std::exception&) {
        return true;
    }
}

// Tells an absent history from an unreadable one. Absent is a normal first start and logs nothing;
// unreadable sets the flag that makes save_clip_history_file move the old file aside before it
// writes or deletes anything.
LoadedHistory load_clip_history(const fs::path& file) {
    try {
        auto text = files::read_regular(file.parent_path(), file, files::kMaxHistoryFileBytes);
        if (!text) {
            if (core::is_not_found(text.error())) return {};
            core::log::warn(kLogTarget, "clipboard history unreadable: " + text.error().chain());
            return {{}, true};
        }
        auto entries = parse_clip_entries(*text);
        if (!entries) {
            core::log::warn(kLogTarget, "clipboard history unreadable: " + entries.error().chain());
            return {{}, true};
        }
        return {std::move(*entries), false};
    } catch (const std::bad_alloc&) {
        // More than this process can hold: refused like any unreadable file.
        core::log::warn(kLogTarget, "clipboard history unreadable: too large to hold");
        return {{}, true};
    }
}

void load_clip_history_in_background(ClipboardHistory& history) {
    LoadedHistory loaded;
    if (history.file_path()) loaded = load_clip_history(*history.file_path());
    history.finish_loading(std::move(loaded), [](ClipboardHistory::Locked& locked) {
        // Expired entries go first, so that their images count as unused. The prune does not look
        // at the folder when nothing has expired, so the cleanup below is needed as well.
        prune_expired_clip_entries(locked, now_unix_ms());
        // Files left by an earlier run (a write cut short, an entry dropped
        // while its files could not be removed) go now; a copy never lists
        // the folder.
        if (auto cleaned = remove_orphan_clip_images(locked, locked.entries()); !cleaned) {
            core::log::warn(kLogTarget, fmt::format("old clipboard images not removed: {}", cleaned.error().to_string()));
        }
    });
}

void setup_clipboard_history(const fw::AppHandle& app) {
    std::optional<fs::path> file;
    if (auto data = app.path().app_data_dir(); data) {
        file = *data / kHistoryFileName;
    } else {
        core::log::warn(kLogTarget, "clipboard history has no folder: " + data.error().to_string());
    }
    auto history =
        std::make_shared<ClipboardHistory>(file, read_clipboard_history_enabled(app), ClipboardHistory::Deferred{});
    app.manage(history);
    // The watcher is made first: what is on the clipboard now is never
    // recorded, however long the file takes to read.
    ClipboardWatcher first(app, history);
    auto started = core::spawn_thread({.name = "clipboard-history"},
                                      [weak = app.downgrade(), history, watcher = std::move(first)]() mutable {
                                          // The loop starts only after loading has finished, so a
                                          // new copy is not added to a list that is still to be
                                          // filled.
                                          load_clip_history_in_background(*history);
                                          clipboard_watch_loop(weak, std::move(watcher));
                                      });
    if (!started) {
        core::log::warn(kLogTarget, fmt::format("clipboard history watcher did not start: {}", started.error().to_string()));
        // Without the thread nothing watches the clipboard, but the saved entries are still
        // loaded, on the calling thread, so that loaded_ becomes true.
        load_clip_history_in_background(*history);
    }
}

// ---- reading ----

std::vector<ClipEntry> list_clip_entries(ClipboardHistory& history) {
    // The list is copied before the lock is released, so the caller holds a snapshot that later
    // changes neither touch nor update.
    auto locked = history.lock_entries();
    return locked.entries();
}

std::optional<ClipEntry> find_clip_entry(ClipboardHistory& history, std::uint64_t id) {
    auto locked = history.lock_entries();
    for (const ClipEntry& e : locked.entries()) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

std::optional<fs::path> clip_history_root(const ClipboardHistory& history) {
    if (!history.file_path() || !history.file_path()->has_parent_path()) return std::nullopt;
    return history.file_path()->parent_path();
}

std::optional<fs::path> clip_images_dir(const ClipboardHistory& history) {
    auto root = clip_history_root(history);
    if (!root) return std::nullopt;
    return *root / kImagesFolderName;
}

core::Result<std::string> read_clip_image_file(const ClipboardHistory& history, const fs::path& path) {
    auto root = clip_history_root(history);
    if (!root) return core::fail(core::io_error(core::IoErrorKind::NotFound, "the history has no folder"));
    return files::read_regular(*root, path, files::kMaxImageFileBytes);
}

std::optional<fs::path> clip_image_path(const fs::path& folder, const std::string& hash) {
    // Only 64 hexadecimal characters get through, so a hash cannot bring a separator or a .. into
    // the path.
    if (!is_clip_hash(hash)) return std::nullopt;
    return folder / (hash + ".png");
}

std::optional<fs::path> clip_thumbnail_path(const fs::path& folder, const std::string& hash) {
    if (!is_clip_hash(hash)) return std::nullopt;
    return folder / (hash + "-thumb.png");
}

// An unknown id, a text entry, a history without a folder and a refused hash all give nullopt. The
// disk is not asked, so a path does not prove that the file is there.
std::optional<fs::path> clip_image_file(ClipboardHistory& history, std::uint64_t id, bool thumbnail) {
    auto entry = find_clip_entry(history, id);
    auto folder = clip_images_dir(history);
    if (!entry || !entry->image || !folder) return std::nullopt;
    return thumbnail ? clip_thumbnail_path(*folder, entry->image->hash) : clip_image_path(*folder, entry->image->hash);
}

core::Result<ThumbnailPaths> clip_thumbnail_paths(ClipboardHistory& history, std::uint64_t id) {
    auto entry = find_clip_entry(history, id);
    auto folder = clip_images_dir(history);
    if (entry && entry->image && folder) {
        auto thumb = clip_thumbnail_path(*folder, entry->image->hash);
        auto full = clip_image_path(*folder, entry->image->hash);
        if (thumb && full) return ThumbnailPaths{*entry->image, *thumb, *full};
    }
    return core::fail("That item is no longer in the history");
}

// ---- changing ----

core::Status save_clip_history_file(ClipboardHistory::Locked& locked, const std::vector<ClipEntry>& entries) {
    ClipboardHistory& history = locked.history();
    if (!history.file_) return {};
    const fs::path& file = *history.file_;
    const fs::path root = file.parent_path();
    const std::string text = entries.empty() ? std::string() : clip_entries_text(entries);
    if (text.size() > files::kMaxHistoryFileBytes) {
        // It could not be read back: the file keeps the last history that can.
        return core::fail(fmt::format("the clipboard history would be larger than {} bytes and was not saved",
                                      files::kMaxHistoryFileBytes));
    }
    if (history.unreadable_file_) {
        // A file this build could not read (cut short, from a newer build,
        // too large) still holds what the user kept: it goes aside under a
        // name of its own, never over an earlier one.
        if (files::regular_file_exists(root, file)) {
            auto moved = files::move_aside(root, file);
            if (!moved) {
                return core::fail("the unreadable clipboard history could not be moved aside: " + moved.error().to_string());
            }
            core::log::warn(kLogTarget, "unreadable clipboard history moved aside", {{"path", moved->string()}});
        }
        // Cleared only after the move has succeeded or was not needed; after a failed move the
        // flag stays and the next save tries again.
        history.unreadable_file_ = false;
    }
    if (entries.empty()) {
        // The temporary name of earlier builds goes too.
        fs::path temp = file;
        temp += ".tmp";
        if (auto removed = files::remove_if_present(root, file); !removed) return core::fail(removed.error().to_string());
        if (auto removed = files::remove_if_present(root, temp); !removed) return core::fail(removed.error().to_string());
        return {};
    }
    // write_atomic opens an existing root only, so a first save has to create it here.
    if (auto made = files::ensure_root(root); !made) return core::fail(made.error().to_string());
    if (auto written = files::write_atomic(root, file, text, true); !written) {
        return core::fail(written.error().to_string());
    }
    return {};
}

// Works by elimination: it collects the file names the entries need and deletes the other files in
// the folder, so nothing else may be stored there. The list passed in must be the one that stays.
// Entries with the same hash share one pair of files.
core::Status remove_orphan_clip_images(ClipboardHistory::Locked& locked, const std::vector<ClipEntry>& entries) {
    auto folder = clip_images_dir(locked.history());
    if (!folder) return {};
    const fs::path root = folder->parent_path();
    std::set<std::string> keep;
    for (const ClipEntry& e : entries) {
        if (!e.image) continue;
        keep.insert(e.image->hash + ".png");
        keep.insert(e.image->hash + "-thumb.png");
    }
    // Only a real folder is the history's: a link (or a file) at its name is
    // neither followed nor removed, and there is nothing of ours to clean.
    auto kind = files::entry_kind(root, *folder);
    if (!kind) {
        if (core::is_not_found(kind.error())) return {};
        return core::fail(kind.error().to_string());
    }
    if (*kind != core::FileKind::Dir) return {};
    auto names = files::list_names(root, *folder);
    if (!names) {
        if (core::is_not_found(names.error())) return {};
        return core::fail(names.error().to_string());
    }
    for (const std::string& name : *names) {
        if (keep.contains(name)) continue;
        // The first failure ends the pass. What is left over is found again by the next one, which
        // lists the folder afresh.
        if (auto removed = files::remove_if_present(root, *folder / name); !removed) {
            return core::fail(removed.error().to_string());
        }
    }
    if (keep.empty()) {
        if (auto removed = files::remove_dir(root, *folder); !removed) return core::fail(removed.error().to_string());
    }
    return {};
}

// Removes the files of images that are in before but no longer in after, without listing the
// folder. Stray files that neither list names are therefore not noticed, unless the last image has
// gone and the full cleanup takes over.
core::Status remove_dropped_clip_images(ClipboardHistory::Locked& locked, const std::vector<ClipImage>& before,
                                        const std::vector<ClipEntry>& after) {
    auto folder = clip_images_dir(locked.history());
    if (!folder || before.empty()) return {};
    std::set<std::string> kept;
    for (const ClipEntry& e : after) {
        if (e.image) kept.insert(e.image->hash);
    }
    const fs::path root = folder->parent_path();
    for (const ClipImage& image : before) {
        if (kept.contains(image.hash)) continue;
        for (auto path : {clip_image_path(*folder, image.hash), clip_thumbnail_path(*folder, image.hash)}) {
            if (!path) continue;
            if (auto removed = files::remove_if_present(root, *path); !removed) return core::fail(removed.error().to_string());
        }
    }
    if (kept.empty()) {
        // The last image entry went: the folder goes with it, as after any cleanup.
        return remove_orphan_clip_images(locked, after);
    }
    return {};
}

// The order matters. A failed save leaves the list and the images as they were, and a stop right
// after the save leaves only surplus images, which the cleanup at the next start removes. Deleting
// images first could leave a saved entry without its files. An error from the last step comes when
// the new list is already in force, so it does not mean that nothing changed.
core::Status commit_clip_entries(ClipboardHistory::Locked& locked, std::vector<ClipEntry> entries) {
    if (auto saved = save_clip_history_file(locked, entries); !saved) return saved;
    locked.entries() = std::move(entries);
    return remove_orphan_clip_images(locked, locked.entries());
}

// Answers true only if entries were dropped. The limit of 7,776,000,000 ms is 90 days, and an
// entry exactly that old stays. Favourites do not expire, nor does an entry stamped in the future,
// whose age is negative.
bool prune_expired_clip_entries(ClipboardHistory::Locked& locked, std::int64_t now) {
    try {
        auto expired = [now](const ClipEntry& e) { return !e.favorite && clip_age_ms(now, e.copiedAt) > kMaxClipAgeMs; };
        if (std::none_of(locked.entries().begin(), locked.entries().end(), expired)) return false;
        // Filtered in a copy, so that a failed save leaves the list in memory as it was.
        std::vector<ClipEntry> kept = locked.entries();
        std::erase_if(kept, expired);
        if (auto saved = save_clip_history_file(locked, kept); !saved) {
            core::log::warn(kLogTarget, fmt::format("old clipboard history not removed: {}", saved.error().to_string()));
            return false;
        }
        locked.entries() = std::move(kept);
        // The entries have left both the file and the list by now, so a failed image cleanup is
        // only logged and the answer stays true.
        if (auto cleaned = remove_orphan_clip_images(locked, locked.entries()); !cleaned) {
            core::log::warn(kLogTarget, fmt::format("old clipboard history not removed: {}", cleaned.error().to_string()));
        }
        return true;
    } catch (const std::exception& e) {
        core::log::warn(kLogTarget, fmt::format("old clipboard history not removed: {}", e.what()));
        return false;
    }
}

bool prune_expired_clip_entries(ClipboardHistory& history, std::int64_t now) {
    try {
        auto locked = history.lock_entries();
        return prune_expired_clip_entries(locked, now);
    } catch (const std::exception& e) {
        core::log::warn(kLogTarget, fmt::format("old clipboard history not removed: {}", e.what()));
        return false;
    }
}

// ---- image files ----

core::Status write_clip_file_atomic(const ClipboardHistory& history, const fs::path& path, const Bytes& bytes) {
    auto root = clip_history_root(history);
    if (!root) return core::fail(core::io_error(core::IoErrorKind::NotFound, "the history has no folder"));
    return files::write_atomic(*root, path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               false);
}

// Answers true when the thumbnail was written and false when there was no call for it: the history
// is off, no entry has the hash any more, or there is no folder. A failed write is an error.
core::Result<bool> replace_clip_thumbnail(ClipboardHistory& history, const std::string& hash, const Bytes& png) {
    // Held until the write is done, so no other holder of the lock can drop the entry after the
    // check and leave a thumbnail that belongs to nothing.
    auto locked = history.lock_entries();
    if (!history.enabled.load()) return false;
    const auto& entries = locked.entries();
    bool present = std::any_of(entries.begin(), entries.end(),
                               [&](const ClipEntry& e) { return e.image && e.image->hash == hash; });
    auto folder = clip_images_dir(history);
    if (!present || !folder) return false;
    auto path = clip_thumbnail_path(*folder, hash);
    if (!path) return false;
    if (auto written = write_clip_file_atomic(history, *path, png); !written) return core::fail(std::move(written.error()));
    return true;
}

// Reading, decoding and shrinking run without the lock, so a large image does not hold up other
// users of the history. The entry may go in the meantime, which is why replace_clip_thumbnail
// looks for it again.
std::optional<Bytes> rebuild_clip_thumbnail(ClipboardHistory& history, const fs::path& full, const std::string& hash) {
    auto bytes = read_clip_image_file(history, full);
    if (!bytes) return std::nullopt;
    auto image = decode_clip_png(core::as_bytes(*bytes));
    if (!image) return std::nullopt;
    auto thumbnail = make_clip_thumbnail(*image);
    if (!thumbnail) return std::nullopt;
    // The caller gets the thumbnail even if it could not be stored, so a failed write does not
    // keep it from being shown.
    if (auto replaced = replace_clip_thumbnail(history, hash, *thumbnail); !replaced) {
        core::log::warn(kLogTarget, fmt::format("clipboard thumbnail not replaced: {}", replaced.error().to_string()));
    }
    return thumbnail;
}

}  // namespace zolmi::clipboard
