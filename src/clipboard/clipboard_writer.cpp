/*
 * Writes history entries and images to the system clipboard and sends the paste keystroke. An
 * entry is looked up by id and goes out either as plain text or, when it has an image, as a list
 * of formats built from the stored PNG. Everything that can fail early, such as reading, decoding
 * and allocating, happens before the clipboard is opened, so those failures leave its content
 * alone.
 */
#include "clipboard/clipboard_writer.hpp"

#include <cstring>

#include "clipboard/clipboard_history.hpp"
#include "core/encoding.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/clipboard.hpp"

namespace zolmi::clipboard {

namespace desktop = platform::desktop;

// Once the clipboard has been emptied there is no way back: if a later format fails, the old
// content is gone and the formats set before it may remain.
core::Status set_clipboard_formats(desktop::Clipboard& clipboard, const ClipboardFormats& formats) {
    // Every block is prepared before the clipboard is touched, so a memory
    // failure leaves the clipboard as it was.
    std::vector<Bytes> blocks;
    blocks.reserve(formats.size());
    for (const auto& [format, bytes] : formats) {
        auto block = clipboard.allocate_block(bytes.size());
        if (!block) return core::fail("clipboard memory: " + block.error().to_string());
        if (!clipboard.lock_block()) return core::fail("clipboard memory could not be locked");
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty()) std::memcpy(block->data(), bytes.data(), bytes.size());
        blocks.push_back(std::move(*block));
    }
    auto session = clipboard.open();
    if (!session) return core::fail("open clipboard: " + session.error().to_string());
    if (auto emptied = session->empty(); !emptied) return core::fail("clear clipboard: " + emptied.error().to_string());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // Blocks were added in the order of `formats`, so the same index pairs each format with
        // its bytes. The block is moved out and must not be used afterwards.
        if (auto set = session->set_data(formats[i].first, std::move(blocks[i])); !set) {
            return core::fail("write clipboard: " + set.error().to_string());
        }
    }
    session->close();
    return {};
}

core::Status write_image_to_clipboard(desktop::Clipboard& clipboard, const Bytes& png, std::string_view text) {
    // Decoded for the DIB, and also a check: a PNG that cannot be decoded within the limits fails
    // here, before the clipboard is touched.
    auto decoded = core::decode_png(png, clip_decode_limits());
    if (!decoded) return core::fail("read clipboard image: " + decoded.error().to_string());
    ClipboardFormats formats;
    // The order matters, because Windows lists formats in the order they were set and many
    // programs take the first one they know.
    if (auto registered = clipboard.register_format("PNG")) formats.emplace_back(*registered, png);
    formats.emplace_back(desktop::kFormatDib, build_dib24(*decoded));
    if (!text.empty()) formats.emplace_back(desktop::kFormatUnicodeText, desktop::encode_clipboard_text(text));
    return set_clipboard_formats(clipboard, formats);
}

core::Status put_entry_on_clipboard(const fw::AppHandle& app, ClipboardHistory& history, std::uint64_t id) {
    auto entry = find_clip_entry(history, id);
    if (!entry) return core::fail("That item is no longer in the history");
    if (!entry->image) {
        // Without the plug-in's state, the text is written through the desktop layer directly.
        auto plugin = app.try_state<fw::ClipboardText>();
        auto written = plugin ? plugin->write_text(entry->text) : app.desktop().clipboard().write_text(entry->text);
        if (!written) return core::fail(written.error().to_string());
        return {};
    }
    auto path = clip_image_file(history, id, false);
    // The entry is looked up a second time by id and may have been deleted since the first lookup,
    // hence the same message.
    if (!path) return core::fail("That item is no longer in the history");
    auto bytes = read_clip_image_file(history, *path);
    if (!bytes) return core::fail("That image could not be read: " + bytes.error().to_string());
    auto span = core::as_bytes(*bytes);
    return write_image_to_clipboard(app.desktop().clipboard(), Bytes(span.begin(), span.end()), entry->text);
}

// The flag marks a release: Ctrl down, V down, V up, Ctrl up, so V arrives while Ctrl is held.
// Fewer accepted inputs than four count as failure.
bool send_ctrl_v(const fw::AppHandle& app) {
    constexpr std::uint16_t kVkV = 0x56;
    const std::vector<desktop::KeyInput> inputs = {
        {desktop::kVkControl, false}, {kVkV, false}, {kVkV, true}, {desktop::kVkControl, true}};
    return app.desktop().send_input(inputs) == inputs.size();
}

}  // namespace zolmi::clipboard
