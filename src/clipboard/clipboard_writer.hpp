#pragma once

// Putting things on the system clipboard: a list of formats in one
// open-empty-set-close sequence, an image as PNG, DIB and (when given) text,
// and a history entry. The screenshot copy uses the same image writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard/clip_images.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::platform::desktop {
class Clipboard;
}

namespace zolmi::clipboard {

namespace fw = platform::framework;
class ClipboardHistory;

using ClipboardFormats = std::vector<std::pair<std::uint32_t, Bytes>>;

core::Status set_clipboard_formats(platform::desktop::Clipboard& clipboard, const ClipboardFormats& formats);
// "PNG" with the bytes unchanged (left out when the name cannot be
// registered), CF_DIB, then CF_UNICODETEXT when `text` is not empty.
core::Status write_image_to_clipboard(platform::desktop::Clipboard& clipboard, const Bytes& png, std::string_view text);
// The entry's text through the clipboard plug-in, or its stored image.
core::Status put_entry_on_clipboard(const fw::AppHandle& app, ClipboardHistory& history, std::uint64_t id);
// Ctrl+V as four synthetic key inputs; true when all four went in.
bool send_ctrl_v(const fw::AppHandle& app);

}  // namespace zolmi::clipboard
