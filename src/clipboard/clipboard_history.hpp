#pragma once

// The clipboard history's store: the registered state object, the history
// file "clipboard-history.json" and the image folder "clipboard-images" in
// the application data folder, and the operations that change them.
//
// Locks: the entries lock guards the list and is held across a whole
// read-modify-save-cleanup sequence (the watcher and every command), so
// writers never interleave and the image cleanup never runs while another
// writer adds files. The two slots have their own small locks; no code holds
// two of these locks at once, and none is held across an emit or a wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clip_entry.hpp"
#include "clipboard/clip_images.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::clipboard {

namespace fs = std::filesystem;
namespace fw = platform::framework;

inline constexpr const char* kLogTarget = "zolmi_desktop_lib::clipboard_history";
inline constexpr const char* kHistoryFileName = "clipboard-history.json";
inline constexpr const char* kImagesFolderName = "clipboard-images";

struct LoadedHistory {
    std::vector<ClipEntry> entries;
    bool unreadable = false;  // a file is there but could not be read (or is too large to hold)
};

// Where the clipboard window was opened from.
struct PasteTarget {
    bool outside = false;  // the window belonged to another program
    std::optional<std::uint64_t> window;
};

class ClipboardHistory {
public:
    // `unreadable_file`: the file at `file` exists but could not be read; it
    // is moved aside before anything is saved over it.
    ClipboardHistory(std::optional<fs::path> file, std::vector<ClipEntry> entries, bool enabled,
                     bool unreadable_file = false);
    // A history whose entries come later (finish_loading): until then every
    // use of the entries waits for them, so nothing reads or saves a list
    // that is not the file's.
    struct Deferred {};
    ClipboardHistory(std::optional<fs::path> file, bool enabled, Deferred);
    ClipboardHistory(const ClipboardHistory&) = delete;
    ClipboardHistory& operator=(const ClipboardHistory&) = delete;

    // The entries under the entries lock.
    class Locked {
    public:
        std::vector<ClipEntry>& entries() { return history_.entries_; }
        ClipboardHistory& history() { return history_; }

    private:
        friend class ClipboardHistory;
        explicit Locked(ClipboardHistory& history) : history_(history), lock_(history.mutex_) {
            history.loaded_cv_.wait(lock_, [&] { return history.loaded_; });
        }
        struct Loading {};
        Locked(ClipboardHistory& history, Loading) : history_(history), lock_(history.mutex_) {}
        ClipboardHistory& history_;
        std::unique_lock<std::mutex> lock_;
    };
    Locked lock_entries() { return Locked(*this); }
    // Puts the loaded entries in place and runs `settle` on them (prune,
    // clean-up) before anyone else sees them; then the history is in use.
    void finish_loading(LoadedHistory loaded, const std::function<void(Locked&)>& settle);

    const std::optional<fs::path>& file_path() const { return file_; }
    std::atomic<bool> enabled;

    void set_paste_target(PasteTarget target);
    PasteTarget paste_target() const;
    PasteTarget take_paste_target();
    void set_app_window(std::optional<std::string> label);
    std::optional<std::string> app_window() const;
    std::optional<std::string> take_app_window();

private:
    friend core::Status save_clip_history_file(Locked& locked, const std::vector<ClipEntry>& entries);
    std::optional<fs::path> file_;
    std::mutex mutex_;  // the entries lock
    std::vector<ClipEntry> entries_;
    bool unreadable_file_ = false;  // under the entries lock
    bool loaded_ = true;            // under the entries lock
    std::condition_variable loaded_cv_;
    mutable std::mutex paste_mutex_;
    PasteTarget paste_target_;
    mutable std::mutex app_window_mutex_;
    std::optional<std::string> app_window_;
};

// ---- set-up ----
// Registers the history (loaded and pruned) and starts the watcher thread
// "clipboard-history". Never fails: problems end in an empty history or a
// log line.
void setup_clipboard_history(const fw::AppHandle& app);
// The setting "clipboard_history_enabled"; absent, not a boolean or a store
// that cannot be opened mean on.
bool read_clipboard_history_enabled(const fw::AppHandle& app);

LoadedHistory load_clip_history(const fs::path& file);
// The start of the history's thread: reads the file, prunes expired entries
// and removes image files no entry names. Run off the setup step, so a long
// history never delays the program's first answer.
void load_clip_history_in_background(ClipboardHistory& history);

// ---- reading (each takes the entries lock for its own duration) ----
std::vector<ClipEntry> list_clip_entries(ClipboardHistory& history);
std::optional<ClipEntry> find_clip_entry(ClipboardHistory& history, std::uint64_t id);
// The folder of the history file, beneath which every file of the history is opened.
std::optional<fs::path> clip_history_root(const ClipboardHistory& history);
std::optional<fs::path> clip_images_dir(const ClipboardHistory& history);
// An image file of the history (a path from clip_image_file), read with its cap.
core::Result<std::string> read_clip_image_file(const ClipboardHistory& history, const fs::path& path);
// None for a hash that cannot name a file.
std::optional<fs::path> clip_image_path(const fs::path& folder, const std::string& hash);
std::optional<fs::path> clip_thumbnail_path(const fs::path& folder, const std::string& hash);
std::optional<fs::path> clip_image_file(ClipboardHistory& history, std::uint64_t id, bool thumbnail);
struct ThumbnailPaths {
    ClipImage image;
    fs::path thumbnail;
    fs::path full;
};
core::Result<ThumbnailPaths> clip_thumbnail_paths(ClipboardHistory& history, std::uint64_t id);

// ---- changing (callers hold the entries lock) ----
// Saves the list; on success it replaces the entries and removes orphan
// images (whose failure is answered, the new list staying). A failed save
// leaves the entries as they were.
core::Status commit_clip_entries(ClipboardHistory::Locked& locked, std::vector<ClipEntry> entries);
core::Status save_clip_history_file(ClipboardHistory::Locked& locked, const std::vector<ClipEntry>& entries);
core::Status remove_orphan_clip_images(ClipboardHistory::Locked& locked, const std::vector<ClipEntry>& entries);
// The image files of entries that `before` held and `after` no longer does
// (no listing of the folder: the cost of a copy does not grow with it).
core::Status remove_dropped_clip_images(ClipboardHistory::Locked& locked, const std::vector<ClipImage>& before,
                                        const std::vector<ClipEntry>& after);
// True when expired entries were removed and the shorter list saved.
bool prune_expired_clip_entries(ClipboardHistory& history, std::int64_t now);
bool prune_expired_clip_entries(ClipboardHistory::Locked& locked, std::int64_t now);

// ---- image files ----
// An image file (a path from clip_image_path or clip_thumbnail_path), written
// atomically beneath the history's folder.
core::Status write_clip_file_atomic(const ClipboardHistory& history, const fs::path& path, const Bytes& bytes);
// Written (true) or skipped (false): only while the history is on and holds
// an image with that hash.
core::Result<bool> replace_clip_thumbnail(ClipboardHistory& history, const std::string& hash, const Bytes& png);
// Blocking: reads the full image, makes and stores its thumbnail.
std::optional<Bytes> rebuild_clip_thumbnail(ClipboardHistory& history, const fs::path& full, const std::string& hash);

}  // namespace zolmi::clipboard
