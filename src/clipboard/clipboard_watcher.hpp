#pragma once

// The clipboard watcher: a thread ("clipboard-history") that polls the
// clipboard's sequence number every 400 ms and turns each change into a
// history entry (text, image or both), honouring the formats by which other
// programs ask monitors to leave their content alone.

#include <cstdint>
#include <memory>

#include "clipboard/clipboard_history.hpp"
#include "platform/desktop/clipboard.hpp"

namespace zolmi::clipboard {

// An image ready to be stored: its hash, size, full-size PNG and thumbnail.
struct ImageCandidate {
    std::string hash;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes png;
    Bytes thumbnail;
};
// From clipboard data ("PNG" bytes or a DIB); none when it is not a usable image.
std::optional<ImageCandidate> make_image_candidate(const Bytes& data, bool is_png);

// What one clipboard change brings, read and checked.
struct ClipChange {
    std::optional<std::string> text;
    bool text_too_long = false;  // known over the limit without reading it whole
    std::optional<ImageCandidate> image;
};
// Stores the change under the entries lock: image files, merge with the same
// content, retention, save, cleanup. True when the history changed.
bool record_clip_change(ClipboardHistory& history, ClipChange change, std::int64_t now);

enum class Exclusion { allowed, excluded, retry };

// "ExcludeClipboardContentFromMonitorProcessing", "Clipboard Viewer Ignore",
// and "CanIncludeInClipboardHistory" with the value 0.
Exclusion clipboard_content_excluded(platform::desktop::Clipboard& clipboard);

// One change at a time; `tick` is one poll (without the sleep).
class ClipboardWatcher {
public:
    // What is on the clipboard now is taken as handled.
    ClipboardWatcher(const fw::AppHandle& app, std::shared_ptr<ClipboardHistory> history);
    void tick(const fw::AppHandle& app);

    std::uint32_t handled() const { return handled_; }
    int retries() const { return retries_; }

private:
    void retry_step(std::uint32_t sequence);
    std::shared_ptr<ClipboardHistory> history_;
    std::uint32_t handled_ = 0;
    std::uint32_t previous_ = 0;
    int retries_ = 0;
};

// The thread body: polls until the application has gone.
void clipboard_watch_loop(fw::WeakAppHandle app, ClipboardWatcher watcher);

}  // namespace zolmi::clipboard
