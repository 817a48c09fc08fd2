/*
 * Polls the clipboard's sequence number and turns new content into history entries. A tick first
 * filters (history on, live shortcut, no exclusion marker), then reads text and image, checks that
 * the sequence number has not moved meanwhile, and only then decodes and records. The handled
 * number, the previous number and the retry count carry over between ticks, so content stays open
 * until it is read, refused or has failed three times. Recording runs under the entries lock:
 * image files first, then the list and its save, then the removal of images no longer named.
 */
#include "clipboard/clipboard_watcher.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "clipboard/clip_files.hpp"
#include "clipboard/clipboard_shortcuts.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/clipboard.hpp"

namespace zolmi::clipboard {

namespace desktop = platform::desktop;

namespace {

constexpr std::size_t kPngHeaderBytes = 24;
constexpr std::size_t kDibHeaderBytes = 124;
// A text of more UTF-16 units than this is over 50,000 bytes in UTF-8, so a
// recorded text and its terminator lie within this many bytes of a block.
constexpr std::size_t kMaxTextBlockBytes = (kMaxRecordedTextBytes + 1) * 2;

// A zero UTF-16 unit within the bytes: the text ends there.
bool has_text_terminator(const Bytes& block) {
    // Steps by whole units, so zero bytes of two neighbouring units do not count: 41 00 00 01
    // holds two adjacent zeros but no zero unit. An odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        if (block[i] == 0 && block[i + 1] == 0) return true;
    }
    return false;
}

bool blank(const std::optional<std::string>& text) { return !text || core::trim(*text).empty(); }

bool format_present(desktop::Clipboard& clipboard, std::string_view name) {
    auto format = clipboard.register_format(name);
    return format && clipboard.is_format_available(*format);
}

struct ImageData {
    Bytes bytes;
    bool is_png = false;
};

// ok with no image data means the block is unusable; retry means the clipboard could not be opened
// and a later tick may succeed.
enum class Read { ok, retry };

// Steps of reading the image block: only the header first, then no more of
// the block than the image can need.
Read read_image_data(desktop::Clipboard& clipboard, std::uint32_t format, bool is_png, std::optional<ImageData>& out) {
    auto session = clipboard.open();
    if (!session) return Read::retry;
    auto size = session->data_size(format);
    if (!size || !clipboard.lock_block()) return Read::ok;
    auto header = session->data_prefix(format, is_png ? kPngHeaderBytes : kDibHeaderBytes);
    if (!header) return Read::ok;
    std::uint64_t wanted = 0;
    if (is_png) {
        // A PNG is read whole, so the block's own size has to be within the cap before anything
        // beyond the header is copied.
        if (!png_block_size(*header) || *size > kMaxClipPngBlockBytes) return Read::ok;
        wanted = *size;
    } else {
        auto shape = dib_block_size(*header);
        if (!shape || !png_can_hold(shape->width, shape->height)) return Read::ok;
        // The block may be larger than the image or cut short, and the smaller size wins: with
        // 400,000 bytes needed, a block of 1,000,000 gives 400,000 and one of 300,000 gives
        // 300,000.
        wanted = std::min<std::uint64_t>(*size, dib_block_needed_bytes(*header));
    }
    auto block = session->data_prefix(format, static_cast<std::size_t>(wanted));
    if (block) out = ImageData{std::move(*block), is_png};
    return Read::ok;
}

void warn(const std::string& text) { core::log::warn(kLogTarget, text); }

}  // namespace

// Decodes the block and derives hash, size, thumbnail and PNG from the decoded image; if one step
// fails there is no candidate at all, so a candidate is never half filled.
std::optional<ImageCandidate> make_image_candidate(const Bytes& data, bool is_png) {
    try {
        auto image = is_png ? decode_clip_png(data) : decode_clip_dib(data);
        // One factor is widened before multiplying: 65,536 by 65,536 would wrap to 0 in 32 bits
        // and pass the limit.
        if (!image || image->width == 0 || image->height == 0 ||
            std::uint64_t(image->width) * image->height > kMaxClipPixels) {
            return std::nullopt;
        }
        ImageCandidate candidate;
        candidate.hash = clip_image_hash(*image);
        candidate.width = image->width;
        candidate.height = image->height;
        auto thumbnail = make_clip_thumbnail(*image);
        if (!thumbnail) return std::nullopt;
        candidate.thumbnail = std::move(*thumbnail);
        if (is_png) {
            // PNG input is stored byte for byte, while a DIB is encoded anew.
            candidate.png = data;
        } else {
            auto png = encode_png_rgba(*image);
            if (!png) return std::nullopt;
            candidate.png = std::move(*png);
        }
        return candidate;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The first two formats exclude by being present, whatever they hold; the third excludes only when
// its value is zero. A value that cannot be read in full answers retry, so the content is not
// recorded on a guess.
Exclusion clipboard_content_excluded(desktop::Clipboard& clipboard) {
    for (const char* name : {"ExcludeClipboardContentFromMonitorProcessing", "Clipboard Viewer Ignore"}) {
        if (format_present(clipboard, name)) return Exclusion::excluded;
    }
    auto include = clipboard.register_format("CanIncludeInClipboardHistory");
    if (!include || !clipboard.is_format_available(*include)) return Exclusion::allowed;
    auto session = clipboard.open();
    if (!session) return Exclusion::retry;
    auto value = session->data_prefix(*include, 4);
    if (!value || !clipboard.lock_block()) return Exclusion::retry;
    if (value->size() < 4) return Exclusion::retry;
    // Lowest byte first: 01 00 00 00 gives 1 and is allowed, 00 00 00 00 is excluded. The top byte
    // is widened before its shift so that it cannot reach the sign bit of an int.
    const std::uint32_t flag = (*value)[0] | ((*value)[1] << 8) | ((*value)[2] << 16) | (std::uint32_t((*value)[3]) << 24);
    return flag == 0 ? Exclusion::excluded : Exclusion::allowed;
}

// True means the list in memory changed, even if saving it failed; the caller uses it to decide
// whether to notify the window.
bool record_clip_change(ClipboardHistory& history, ClipChange change, std::int64_t now) {
    auto locked = history.lock_entries();
    // Checked again under the lock, because the history may have been switched off while the tick
    // was reading.
    if (!history.enabled.load()) return false;
    std::optional<ClipImage> image;
    if (change.image) {
        ImageCandidate& candidate = *change.image;
        ClipImage clip{candidate.hash, candidate.width, candidate.height, candidate.png.size()};
        // With no images folder the entry is still recorded with its image's hash and dimensions,
        // but no files are written.
        if (auto folder = clip_images_dir(history)) {
            const fs::path root = folder->parent_path();
            auto full = clip_image_path(*folder, candidate.hash);
            auto thumb = clip_thumbnail_path(*folder, candidate.hash);
            core::Status stored = files::create_private_dir(root, *folder);
            // Files are named by hash, so one that already exists is kept and not written again.
            if (stored && !files::regular_file_exists(root, *full)) stored = write_clip_file_atomic(history, *full, candidate.png);
            if (stored && !files::regular_file_exists(root, *thumb)) {
                stored = write_clip_file_atomic(history, *thumb, candidate.thumbnail);
            }
            if (stored) {
                // A kept file may be another PNG encoding of the same image, so the recorded size
                // comes from the file on disk and not from the candidate.
                auto size = files::regular_file_size(root, *full);
                if (size) {
                    clip.bytes = *size;
                } else {
                    stored = core::fail(std::move(size.error()));
                }
            }
            if (!stored) {
                warn(fmt::format("clipboard image not saved: {}", stored.error().to_string()));
                // The whole change is dropped, its text included, so no entry names an image that
                // was not stored.
                return false;
            }
        }
        image = std::move(clip);
    }
    ClipEntry entry;
    if (change.text_too_long || !blank(change.text)) {
        // The flag is tested first because a text marked too long is not present in the change. An
        // oversized text is left out when there is an image, and without one nothing is recorded.
        if (!change.text_too_long && change.text->size() <= kMaxRecordedTextBytes) {
            entry.text = *change.text;
        } else if (!image) {
            return false;
        }
    } else if (!image) {
        return false;
    }
    entry.image = std::move(image);
    entry.copiedAt = now;

    auto& entries = locked.entries();
    // Taken before the list changes, so that images lost through duplicates or retention can be
    // found by comparison afterwards.
    std::vector<ClipImage> images_before;
    for (const ClipEntry& e : entries) {
        if (e.image) images_before.push_back(*e.image);
    }
    if (!entries.empty() && same_clip_content(entries.front(), entry)) {
        ClipEntry& newest = entries.front();
        // Repeated content only moves the time forward, and a time that is not later changes
        // nothing. When the image matches but the text differs, the newest entry takes the new
        // text and keeps its id and favorite mark.
        if (!newest.image || newest.text == entry.text) {
            if (newest.copiedAt >= now) return false;
            newest.copiedAt = now;
        } else {
            newest.text = entry.text;
            newest.copiedAt = std::max(newest.copiedAt, now);
        }
    } else {
        entry.id = next_clip_id(entries);
        // Has to be read before the older duplicates are removed, or copying a favorite again
        // would lose its mark.
        entry.favorite = std::any_of(entries.begin(), entries.end(),
                                     [&](const ClipEntry& e) { return e.favorite && same_clip_content(e, entry); });
        remove_same_clip_content(entries, entry);
        entries.insert(entries.begin(), std::move(entry));
        apply_clip_retention(entries, now);
    }
    // The watcher's change stands in memory even when the save fails; the
    // next successful save writes it.
    if (auto saved = save_clip_history_file(locked, entries); !saved) {
        // The image files stay in this case, since the list on disk may still name them.
        warn(fmt::format("clipboard history not saved: {}", saved.error().to_string()));
    } else if (auto cleaned = remove_dropped_clip_images(locked, images_before, entries); !cleaned) {
        warn(fmt::format("old clipboard images not removed: {}", cleaned.error().to_string()));
    }
    return true;
}

ClipboardWatcher::ClipboardWatcher(const fw::AppHandle& app, std::shared_ptr<ClipboardHistory> history)
    : history_(std::move(history)) {
    // Starts from the current number, so what is on the clipboard at start-up is not recorded.
    handled_ = previous_ = app.desktop().clipboard().sequence_number();
}

// Counts a failed attempt. The first two leave the content unhandled, so the next tick tries
// again; the third marks it handled and gives it up.
void ClipboardWatcher::retry_step(std::uint32_t sequence) {
    if (++retries_ >= 3) {
        retries_ = 0;
        handled_ = sequence;
    }
}

void ClipboardWatcher::tick(const fw::AppHandle& app) {
    desktop::Clipboard& clipboard = app.desktop().clipboard();
    const std::uint32_t sequence = clipboard.sequence_number();
    if (sequence == handled_) return;
    // Newer content gets its own three attempts.
    if (sequence != previous_) retries_ = 0;
    previous_ = sequence;

    if (!history_->enabled.load()) {
        // Marked handled, so switching the history on later does not record what was copied while
        // it was off.
        handled_ = sequence;
        return;
    }
    auto shortcuts = app.try_state<ClipboardShortcuts>();
    // The function is tested before the call, since calling an empty std::function throws.
    if (!shortcuts || !shortcuts->owns_live_shortcut || !shortcuts->owns_live_shortcut(app)) {
        handled_ = sequence;
        return;
    }
    switch (clipboard_content_excluded(clipboard)) {
        case Exclusion::excluded: handled_ = sequence; return;
        case Exclusion::retry: return retry_step(sequence);
        case Exclusion::allowed: break;
    }

    ClipChange change;
    const bool text_available = clipboard.is_format_available(desktop::kFormatUnicodeText);
    std::optional<std::size_t> text_bytes;
    if (text_available) {
        if (auto session = clipboard.open()) text_bytes = session->data_size(desktop::kFormatUnicodeText);
    }
    if (text_bytes && *text_bytes > kMaxTextBlockBytes) {
        // A large block may still hold a short text before its terminator:
        // only the part a recorded text can fill is read.
        auto session = clipboard.open();
        if (!session) return retry_step(sequence);
        auto start = session->data_prefix(desktop::kFormatUnicodeText, kMaxTextBlockBytes);
        session->close();
        if (!start) return retry_step(sequence);
        // No terminator in 100,002 bytes means at least 50,001 units, each worth at least one byte
        // in UTF-8, so the text is over the limit.
        if (!has_text_terminator(*start)) {
            change.text_too_long = true;
        } else if (auto text = desktop::decode_clipboard_text(*start)) {
            change.text = std::move(*text);
        } else {
            return retry_step(sequence);
        }
    } else {
        auto text = app.try_state<fw::ClipboardText>() ? app.state<fw::ClipboardText>().read_text() : clipboard.read_text();
        if (text) {
            change.text = std::move(*text);
        } else if (text_available) {
            // A failed read counts as a failure only if the clipboard announced text; otherwise
            // the content simply has none.
            return retry_step(sequence);
        }
    }
    const bool has_text = change.text || change.text_too_long;

    std::optional<std::uint32_t> format;
    bool is_png = false;
    // PNG is preferred, and the DIB is looked at only when no PNG is offered.
    if (auto png = clipboard.register_format("PNG"); png && clipboard.is_format_available(*png)) {
        format = *png;
        is_png = true;
    } else if (clipboard.is_format_available(desktop::kFormatDib)) {
        format = desktop::kFormatDib;
    }
    std::optional<ImageData> data;
    if (!format) {
        if (!has_text) return retry_step(sequence);
    } else {
        if (read_image_data(clipboard, *format, is_png, data) == Read::retry) return retry_step(sequence);
        // An unusable image is passed over when there is text to record.
        if (!data && !has_text) return retry_step(sequence);
    }

    // Text and image were read in separate sessions, so an unchanged number is what shows that
    // they belong to the same content.
    if (clipboard.sequence_number() != sequence) {
        retries_ = 0;  // the newer content comes at the next tick
        return;
    }
    const Exclusion again = clipboard_content_excluded(clipboard);
    // Set before decoding and recording, so a change that throws there is not tried again at every
    // tick.
    handled_ = sequence;
    // Here retry also drops the content, as it is already marked handled.
    if (again != Exclusion::allowed) {
        retries_ = 0;
        return;
    }
    if (data) {
        change.image = make_image_candidate(data->bytes, data->is_png);
        // An image that cannot be decoded ends the tick only if no text is left; otherwise the
        // text goes on alone.
        if (!change.image && !change.text_too_long && blank(change.text)) {
            retries_ = 0;
            return;
        }
    }
    const bool changed = record_clip_change(*history_, std::move(change), now_unix_ms());
    retries_ = 0;
    // The entries lock was released when recording returned, so a listener can read the list at
    // once.
    if (changed) (void)app.emit_to("clipboard", "clipboard-history-changed", nullptr);
}

void clipboard_watch_loop(fw::WeakAppHandle weak, ClipboardWatcher watcher) {
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The strong handle lasts for one round and is gone during the sleep, so the loop does not
        // keep the application alive and ends at the first round after it has gone.
        auto app = weak.upgrade();
        if (!app) return;
        try {
            watcher.tick(*app);
        } catch (const std::exception& e) {
            // Nothing of one change may end the watcher (an allocation failure included).
            core::log::warn(kLogTarget, fmt::format("clipboard change not recorded: {}", e.what()));
        }
    }
}

}  // namespace zolmi::clipboard
