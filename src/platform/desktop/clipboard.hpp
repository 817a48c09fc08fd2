#pragma once

// The system clipboard of the simulated desktop: formats with their bytes, a
// sequence number that rises on every change, names registered as formats,
// and an open/close protocol in which only one program holds the clipboard at
// a time ("another program" can be made to hold it).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zolmi::platform::desktop {

using Bytes = std::vector<std::uint8_t>;

// Standard formats.
inline constexpr std::uint32_t kFormatDib = 8;
inline constexpr std::uint32_t kFormatUnicodeText = 13;
// Registered names get ids from here upward.
inline constexpr std::uint32_t kFirstRegisteredFormat = 0xC000;

// Steps of writing the clipboard that can be made to fail: reserving the
// memory block for a format, locking it, emptying the clipboard, setting a
// format.
enum class ClipboardFault { allocate, lock, empty, set };

class Clipboard {
    struct State;

public:
    Clipboard();

    std::uint32_t sequence_number() const;

    // The same id for the same name (names compare without letter case).
    core::Result<std::uint32_t> register_format(std::string_view name);
    std::optional<std::string> format_name(std::uint32_t format) const;
    bool is_format_available(std::uint32_t format) const;
    // Formats on the clipboard, in the order they were set.
    std::vector<std::uint32_t> formats() const;

    // An open clipboard; closed when the value goes away.
    class Session {
    public:
        Session(Session&& other) noexcept : state_(std::move(other.state_)) {}
        Session& operator=(Session&&) = delete;
        ~Session() { close(); }

        // Removes every format (one change).
        core::Status empty();
        // Adds or replaces one format (one change).
        core::Status set_data(std::uint32_t format, Bytes data);
        std::optional<Bytes> data(std::uint32_t format) const;
        // The size of a format's block, and its first `max_bytes` bytes:
        // readers copy only what they need of a large block.
        std::optional<std::size_t> data_size(std::uint32_t format) const;
        std::optional<Bytes> data_prefix(std::uint32_t format, std::size_t max_bytes) const;
        void close();

    private:
        friend class Clipboard;
        explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Fails while another program or another session holds the clipboard.
    core::Result<Session> open();

    // Text as the system keeps it: UTF-16 little-endian with a terminating
    // zero unit. Writing opens, empties, sets and closes.
    core::Status write_text(std::string_view utf8);
    // The text format read and decoded; fails when the clipboard is held,
    // holds no text or the text is not valid UTF-16.
    core::Result<std::string> read_text();

    // Global memory for a format's data: a zeroed block of `bytes`, and
    // locking it for writing. Both fail only when made to.
    core::Result<Bytes> allocate_block(std::size_t bytes) const;
    core::Status lock_block() const;
    // Makes a step fail (until cleared) with the system's text for it.
    void inject_failure(ClipboardFault fault, bool fail);

    // "Another program" takes the clipboard (open refused) or lets it go.
    void hold_by_other_program(bool held);
    bool held_by_other_program() const;
    // "Another program" replaces the whole content in one go.
    void set_by_other_program(const std::vector<std::pair<std::uint32_t, Bytes>>& formats);

private:
    std::shared_ptr<State> state_;
};

// UTF-16 little-endian with a zero terminator, as the text format stores it.
Bytes encode_clipboard_text(std::string_view utf8);
// Up to the first zero unit; fails on invalid UTF-16.
core::Result<std::string> decode_clipboard_text(const Bytes& data);

}  // namespace zolmi::platform::desktop
