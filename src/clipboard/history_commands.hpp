#pragma once

// Bodies of the clipboard history's commands: list, edit, favourite, delete,
// clear, the on/off switch, and the two image requests. Every change copies
// the list under the entries lock and commits the copy, so the file and the
// list in memory never disagree after a command.

#include <cstdint>
#include <string>
#include <vector>

#include "clipboard/clipboard_history.hpp"
#include "core/error.hpp"
#include "platform/framework/plugins/store.hpp"

namespace zolmi::clipboard {

core::Status delete_clipboard_entry(ClipboardHistory& history, std::uint64_t id);
core::Status edit_clipboard_entry(ClipboardHistory& history, std::uint64_t id, const std::string& text);
core::Status set_clipboard_entry_favorite(ClipboardHistory& history, std::uint64_t id, bool favorite,
                                          std::int64_t now);
core::Status clear_clipboard_history(ClipboardHistory& history);
// Stores the setting (and registers or drops the shortcut); switching off
// closes the window and deletes the history, favourites included.
core::Status set_clipboard_history_enabled(const fw::AppHandle& app, ClipboardHistory& history, bool enabled);
// Sets "clipboard_history_enabled" and saves; a failed save puts the
// previous value back.
core::Status write_clipboard_enabled_setting(platform::framework::Store& store,
                                             const std::optional<core::json::OrderedValue>& previous, bool value);

// Raw PNG bytes of an entry's full image.
core::Result<Bytes> clipboard_image(ClipboardHistory& history, std::uint64_t id);
// Its thumbnail, rebuilt from the full image when missing or too small (at
// most two rebuilds at a time; a hash whose rebuild failed is not tried again).
core::Result<Bytes> clipboard_image_thumbnail(ClipboardHistory& history, std::uint64_t id);

}  // namespace zolmi::clipboard
