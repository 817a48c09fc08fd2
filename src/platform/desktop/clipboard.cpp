/*
 * Holds the clipboard in memory. Clipboard and the Sessions it hands out share one State through a
 * shared_ptr. A program writes by open(), then empty() and set_data() on the Session, whose end
 * clears the open flag; set_by_other_program bypasses that path. Methods that touch State lock its
 * mutex themselves, and it is not recursive, so one that holds the lock must not call another;
 * write_text and read_text chain such methods without holding it.
 */
#include "platform/desktop/clipboard.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace zolmi::platform::desktop {

struct Clipboard::State {
    mutable std::mutex mutex;
    // Goes up in empty(), set_data() and set_by_other_program(); a successful write_text therefore
    // adds two, from 1 to 3 on a new clipboard.
    std::uint32_t sequence = 1;
    std::vector<std::pair<std::uint32_t, Bytes>> formats;
    std::vector<std::string> registered;  // index + kFirstRegisteredFormat = id
    // Checked in open() alone, so a session that is already open goes on working.
    bool held_by_other = false;
    bool open = false;
    bool fail_allocate = false;
    bool fail_lock = false;
    bool fail_empty = false;
    bool fail_set = false;
};

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Low byte first: "A" becomes 41 00 and then the zero unit, which fills the (1 + 1) * 2 = 4 bytes
// reserved.
Bytes encode_clipboard_text(std::string_view utf8) {
    std::u16string units = core::utf8_to_utf16(utf8);
    Bytes out;
    out.reserve((units.size() + 1) * 2);
    for (char16_t unit : units) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

core::Result<std::string> decode_clipboard_text(const Bytes& data) {
    std::u16string units;
    // Testing i + 1 keeps both bytes in range, so an odd last byte is ignored: 41 00 42 decodes to
    // "A". Data without a zero unit is read to its end.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return core::utf16_to_utf8(units);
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
    // The id is the index plus 0xC000, and entries are not removed, so ids stay valid. "Rich" then
    // "RICH" both give 0xC000, the next new name 0xC001; format_name returns the first spelling.
    for (std::size_t i = 0; i < state_->registered.size(); ++i) {
        if (lower(state_->registered[i]) == key) return kFirstRegisteredFormat + static_cast<std::uint32_t>(i);
    }
    state_->registered.emplace_back(name);
    return kFirstRegisteredFormat + static_cast<std::uint32_t>(state_->registered.size() - 1);
}

std::optional<std::string> Clipboard::format_name(std::uint32_t format) const {
    std::lock_guard lock(state_->mutex);
    // Must come before the unsigned subtraction, where an id such as 13 would wrap around.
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
    // The temporary is moved into the result and left with a null state_, so its destructor
    // returns from close() without locking the mutex still held here.
    return Session(state_);
}

// A closed or moved-from session is refused. The sequence rises even when there was nothing to
// remove.
core::Status Clipboard::Session::empty() {
    if (!state_) return core::fail("the clipboard is not open");
    std::lock_guard lock(state_->mutex);
    if (state_->fail_empty) return core::fail("Access is denied. (os error 5)");
    state_->formats.clear();
    ++state_->sequence;
    return {};
}

core::Status Clipboard::Session::set_data(std::uint32_t format, Bytes data) {
    if (!state_) return core::fail("the clipboard is not open");
    std::lock_guard lock(state_->mutex);
    if (state_->fail_set) return core::fail("The clipboard could not be written. (os error 1418)");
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

std::optional<std::size_t> Clipboard::Session::data_size(std::uint32_t format) const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->formats) {
        if (entry.first == format) return entry.second.size();
    }
    return std::nullopt;
}

std::optional<Bytes> Clipboard::Session::data_prefix(std::uint32_t format, std::size_t max_bytes) const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->formats) {
        if (entry.first != format) continue;
        // Clamped to the block: 16 asked of 4 bytes gives 4, and 0 gives an empty value, which
        // differs from the nullopt for a missing format.
        const std::size_t count = std::min(max_bytes, entry.second.size());
        return Bytes(entry.second.begin(), entry.second.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return std::nullopt;
}

void Clipboard::Session::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
    }
    // Done after the lock is released: this may be the last owner, and freeing State under the
    // guard would destroy a locked mutex. The null state_ makes further calls do nothing.
    state_.reset();
}

core::Status Clipboard::write_text(std::string_view utf8) {
    auto session = open();
    if (!session) return core::fail(std::move(session.error()));
    // The session's destructor closes the clipboard on each return from here. If set_data fails,
    // the earlier content is already gone.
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

core::Result<Bytes> Clipboard::allocate_block(std::size_t bytes) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->fail_allocate) {
            return core::fail("Not enough memory resources are available to process this command. (os error 8)");
        }
    }
    return Bytes(bytes, 0);
}

core::Status Clipboard::lock_block() const {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_lock) return core::fail("The handle is invalid. (os error 6)");
    return {};
}

// write_text does not go through allocate_block or lock_block, so the allocate and lock faults
// show up in those two calls, while the empty and set faults make write_text fail.
void Clipboard::inject_failure(ClipboardFault fault, bool fail) {
    std::lock_guard lock(state_->mutex);
    switch (fault) {
        case ClipboardFault::allocate: state_->fail_allocate = fail; break;
        case ClipboardFault::lock: state_->fail_lock = fail; break;
        case ClipboardFault::empty: state_->fail_empty = fail; break;
        case ClipboardFault::set: state_->fail_set = fail; break;
    }
}

void Clipboard::hold_by_other_program(bool held) {
    std::lock_guard lock(state_->mutex);
    state_->held_by_other = held;
}

bool Clipboard::held_by_other_program() const {
    std::lock_guard lock(state_->mutex);
    return state_->held_by_other;
}

// Ignores held_by_other and an open session, and counts as one change however many formats come.
// The list is kept as given: if an id appears twice, lookups find the first.
void Clipboard::set_by_other_program(const std::vector<std::pair<std::uint32_t, Bytes>>& formats) {
    std::lock_guard lock(state_->mutex);
    state_->formats = formats;
    ++state_->sequence;
}

}  // namespace zolmi::platform::desktop
