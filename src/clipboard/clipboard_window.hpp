#pragma once

// The clipboard window "clipboard": creation, placement on the monitor under
// the pointer, dismissal with the focus handed back, the copy and paste of
// an entry, and its opening by the recorder shortcut.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard_history.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::clipboard {

inline constexpr const char* kClipboardWindow = "clipboard";

// What the shell lends the clipboard window: its capture-exclusion rule and
// the "tried a feature" mark. Absent hooks: the window is kept out of
// captures directly, and nothing is marked.
struct ShellHooks {
    std::function<void(std::string_view label)> exclude_window_from_capture;
    std::function<void(std::string_view feature)> record_feature_tried;
};

core::Result<fw::Window> open_clipboard_window(const fw::AppHandle& app, const ShellHooks& hooks = {});

struct ClipboardPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;   // physical
    std::uint32_t height = 0;  // physical
    friend bool operator==(const ClipboardPlacement&, const ClipboardPlacement&) = default;
};
// On a monitor at (x, y) of `width` x `height` physical pixels and `scale`.
ClipboardPlacement clipboard_window_placement(double x, double y, double width, double height, double scale);
void place_clipboard_window(const fw::AppHandle& app, const fw::Window& window);

PasteTarget foreground_window_outside_app(const fw::AppHandle& app);
bool dismiss_clipboard_window(const fw::AppHandle& app, ClipboardHistory& history);
void notify_paste_failed(const fw::AppHandle& app);

// The commands of the window. Paste waits (at most about 1.2 s): run it off
// the event loop.
core::Status copy_clipboard_entry(const fw::AppHandle& app, ClipboardHistory& history, std::uint64_t id);
struct PasteOutcome {
    bool pasted = false;
};
core::json::OrderedValue to_json(const PasteOutcome& outcome);
core::Result<PasteOutcome> paste_clipboard_entry(const fw::AppHandle& app, ClipboardHistory& history, std::uint64_t id);
void hide_clipboard_history(const fw::AppHandle& app, ClipboardHistory& history);

// The recorder action "clipboard_history": opens the window over the program
// in front (remembering it as the paste target) or, when the window is
// showing, dismisses it. One run at a time (the shortcut lock). A failure to
// create or show the window is answered for the caller to log ("clipboard
// history did not open: {}"); nothing reaches the front end.
core::Status open_clipboard_history_from_shortcut(const fw::AppHandle& app, const ShellHooks& hooks = {});

}  // namespace zolmi::clipboard
