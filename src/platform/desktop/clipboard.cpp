#include "platform/desktop/clipboard.hpp"

#include <algorithm>
#include <cctype>

namespace zolmi::platform::desktop {

struct Clipboard::State {
    mutable std::mutex mutex;
    std::uint32_t sequence = 1;
    std::vector<std::pair<std::uint32_t, Bytes>> formats;
    std::vector<std::string> registered;  // index + kFirstRegisteredFormat = id
    bool held_by_other = false;
    bool open = false;
};

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

Bytes encode_clipboard_text(std::string_view utf8) {
    Bytes out;
    auto put = [&](std::uint16_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (byte < 0x80) {
            cp = byte;
        } else if ((byte >> 5) == 0x6 && i + 1 < utf8.size()) {
            cp = ((byte & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            len = 2;
        } else if ((byte >> 4) == 0xE && i + 2 < utf8.size()) {
            cp = ((byte & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            len = 3;
        } else if ((byte >> 3) == 0x1E && i + 3 < utf8.size()) {
            cp = ((byte & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) |
                 (utf8[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            put(static_cast<std::uint16_t>(cp));
        }
    }
    put(0);
    return out;
}

core::Result<std::string> decode_clipboard_text(const Bytes& data) {
    std::string out;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        std::uint32_t unit = data[i] | (data[i + 1] << 8);
        if (unit == 0) break;
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (i + 3 >= data.size()) return core::fail("clipboard text is not valid UTF-16");
            std::uint32_t low = data[i + 2] | (data[i + 3] << 8);
            if (low < 0xDC00 || low >= 0xE000) return core::fail("clipboard text is not valid UTF-16");
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            return core::fail("clipboard text is not valid UTF-16");
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

Clipboard::Clipboard() : state_(std::make_shared<State>()) {}

std::uint32_t Clipboard::sequence_number() const {
    std::lock_guard lock(state_->mutex);
    return state_->sequence;
}

core::Result<std::uint32_t> Clipboard::register_format(std::string_view name) {
    if (name.empty()) return core::fail("clipboard format name is empty");
    std::string key = lower(name);
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < state_->registered.size(); ++i) {
        if (lower(state_->registered[i]) == key) return kFirstRegisteredFormat + static_cast<std::uint32_t>(i);
    }
    state_->registered.emplace_back(name);
    return kFirstRegisteredFormat + static_cast<std::uint32_t>(state_->registered.size() - 1);
}

std::optional<std::string> Clipboard::format_name(std::uint32_t format) const {
    std::lock_guard lock(state_->mutex);
    if (format < kFirstRegisteredFormat) return std::nullopt;
    std::size_t index = format - kFirstRegisteredFormat;
    if (index >= state_->registered.size()) return std::nullopt;
    return state_->registered[index];
}

bool Clipboard::is_format_available(std::uint32_t format) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->formats.begin(), state_->formats.end(),
                       [&](const auto& entry) { return entry.first == format; });
}

std::vector<std::uint32_t> Clipboard::formats() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint32_t> out;
    for (const auto& entry : state_->formats) out.push_back(entry.first);
    return out;
}

core::Result<Clipboard::Session> Clipboard::open() {
    std::lock_guard lock(state_->mutex);
    if (state_->held_by_other) return core::fail("the clipboard is held open by another program");
    if (state_->open) return core::fail("the clipboard is already open");
    state_->open = true;
    return Session(state_);
}

core::Status Clipboard::Session::empty() {
    if (!state_) return core::fail("the clipboard is not open");
    std::lock_guard lock(state_->mutex);
    state_->formats.clear();
    ++state_->sequence;
    return {};
}

core::Status Clipboard::Session::set_data(std::uint32_t format, Bytes data) {
    if (!state_) return core::fail("the clipboard is not open");
    std::lock_guard lock(state_->mutex);
    auto it = std::find_if(state_->formats.begin(), state_->formats.end(),
                           [&](const auto& entry) { return entry.first == format; });
    if (it != state_->formats.end()) {
        it->second = std::move(data);
    } else {
        state_->formats.emplace_back(format, std::move(data));
    }
    ++state_->sequence;
    return {};
}

std::optional<Bytes> Clipboard::Session::data(std::uint32_t format) const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->formats) {
        if (entry.first == format) return entry.second;
    }
    return std::nullopt;
}

void Clipboard::Session::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
    }
    state_.reset();
}

core::Status Clipboard::write_text(std::string_view utf8) {
    auto session = open();
    if (!session) return core::fail(std::move(session.error()));
    if (auto status = session->empty(); !status) return status;
    return session->set_data(kFormatUnicodeText, encode_clipboard_text(utf8));
}

core::Result<std::string> Clipboard::read_text() {
    auto session = open();
    if (!session) return core::fail(std::move(session.error()));
    auto data = session->data(kFormatUnicodeText);
    if (!data) return core::fail("the clipboard holds no text");
    return decode_clipboard_text(*data);
}

void Clipboard::hold_by_other_program(bool held) {
    std::lock_guard lock(state_->mutex);
    state_->held_by_other = held;
}

bool Clipboard::held_by_other_program() const {
    std::lock_guard lock(state_->mutex);
    return state_->held_by_other;
}

void Clipboard::set_by_other_program(const std::vector<std::pair<std::uint32_t, Bytes>>& formats) {
    std::lock_guard lock(state_->mutex);
    state_->formats = formats;
    ++state_->sequence;
}

}  // namespace zolmi::platform::desktop
