#pragma once

// A JSON document read from a file in bounded pieces, value by value, for
// readers that want a few members of a large document and none of the rest:
// the members they keep are handed over as their text (to parse as usual),
// the others are checked and passed over without being built or copied.
//
// Acceptance is the strict parser's (core/json.hpp): RFC 8259 syntax, valid
// UTF-8 and escapes, numbers in range, at most 127 containers deep, nothing
// but white space after the value. A repeated key is refused by the parse of
// a kept value; in a value passed over it is not looked for (nothing reads
// it). Failures throw StreamError with the parser's texts and positions.
//
//     StreamReader in(fd, kMaxBytes);
//     in.begin_object();
//     for (bool first = true; auto key = in.member_key(first); first = false) {
//         in.member_colon();
//         if (*key == "wanted") kept = json::parse(in.value_text()); else in.skip_value();
//     }
//     in.finish();

#include <cstddef>
#include <deque>
#include <cstdint>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_budget.hpp"
#include "core/json_partial.hpp"

namespace zolmi::core::json {

class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StreamReader {
public:
    // Big enough that a read costs little per byte, small enough to stay
    // negligible beside what the caller keeps.
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    // Reads the descriptor from where it stands, `piece_bytes` at a time
    // (tokens may span pieces), at most `max_bytes` bytes in all; a longer
    // file fails with "file is larger than {max_bytes} bytes".
    StreamReader(int fd, std::uint64_t max_bytes, std::size_t piece_bytes = kPieceBytes);
    // Reads text already in memory (the view must outlive the reader).
    explicit StreamReader(std::string_view text);

    // The next byte after white space, not consumed; none at the end.
    std::optional<unsigned char> peek();

    // Consume the opening bracket of the container the next value starts
    // (the caller has peeked it), counting its depth.
    void begin_object();
    void begin_array();

    // Inside an object: the next member's key, none at the closing brace
    // (consumed); then member_colon before its value.
    std::optional<std::string> member_key(bool first);
    void member_colon();
    // Inside an array: true before the next element, false at the closing
    // bracket (consumed).
    bool next_element(bool first);

    // The next value checked and passed over.
    void skip_value();
    // The next value checked, as the bytes the document holds (at most
    // `max_bytes` of them, else "document too large: ...").
    std::string value_text(std::size_t max_bytes);

    // The next value checked as the parser checks it (repeated keys
    // refused) and appended in the compact form the writer gives its parsed
    // value, object keys in byte order; what it would cost as a tree is
    // counted against the budget given to count_against.
    void compact_value(std::vector<std::uint8_t>& out);
    // A new budget starts counting afresh.
    void count_against(const Budget& budget) {
        budget_ = budget;
        nodes_ = 0;
        bytes_ = 0;
    }
    // The next value as the shaped reading builds it (none: a text node for
    // a container, the value for a scalar).
    Value shaped(const Shape* shape);

    // Nothing but white space is left.
    void finish();

    // Bytes consumed so far.
    std::uint64_t offset() const { return base_ + pos_; }

private:
    [[noreturn]] void fail_at(std::string_view message, std::uint64_t offset);
    [[noreturn]] void fail(std::string_view message) { fail_at(message, offset()); }
    [[noreturn]] void fail_peeked(std::string_view message);

    bool fill(std::size_t want);  // at least `want` bytes past pos_ when it can
    std::optional<unsigned char> peek_byte() {
        if (pos_ >= size_ && !fill(1)) return std::nullopt;
        return static_cast<unsigned char>(data_[pos_]);
    }
    // Most tokens follow a token directly or after one space (a member's
    // value after its colon): those cases stay inline.
    std::optional<unsigned char> skip_whitespace() {
        if (pos_ < size_) {
            const auto c = static_cast<unsigned char>(data_[pos_]);
            if (c > ' ') return c;
            if (c == ' ' && pos_ + 1 < size_ && static_cast<unsigned char>(data_[pos_ + 1]) > ' ') {
                return static_cast<unsigned char>(data_[++pos_]);
            }
        }
        return skip_whitespace_slow();
    }
    std::optional<unsigned char> skip_whitespace_slow();
    bool open_member(bool first);  // past the key's opening quote, or false at `}` (consumed)
    void literal(std::string_view word);  // `null`, `true` or `false`, its first byte peeked
    void ident(std::string_view rest);
    void skip_string();
    void read_string(std::string& out);
    void read_string_into(std::string* out);  // none: checked only
    void skip_escape(std::string* out);
    std::uint32_t hex4();
    void skip_number();
    void read_number();  // into lexeme_
    void open_container();
    void close_container() { ++depth_left_; }
    void count_lines(std::size_t upto);
    void spend(std::size_t nodes, std::size_t bytes) {
        nodes_ += nodes;
        bytes_ += bytes;
        if (nodes_ > budget_.max_nodes || bytes_ > budget_.max_bytes) over_budget();
    }
    [[noreturn]] void over_budget() const;
    class Output;
    void compact(Output& out);
    void compact_object(Output& out);
    void compact_number(Output& out);

    // The text source, or the buffer the descriptor fills.
    int fd_ = -1;
    std::uint64_t left_ = 0;
    std::uint64_t max_bytes_ = 0;
    std::vector<char> buffer_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;  // offset of data_[0] in the document

    // Bytes being handed over (value_text), appended as the window moves.
    std::string* capture_ = nullptr;
    std::size_t capture_from_ = 0;
    std::size_t capture_max_ = 0;

    int depth_left_ = 128;
    Budget budget_{.max_nodes = SIZE_MAX, .max_bytes = SIZE_MAX};
    std::size_t nodes_ = 0;
    std::size_t bytes_ = 0;
    std::string scratch_;  // a string or key being written
    struct Member {
        std::size_t start;       // of its key in the output
        std::size_t key_bytes;   // of the key decoded
        bool as_written;         // the key is the output's bytes after `start`'s quote
        std::string key;         // else the key decoded
    };
    std::deque<std::vector<Member>> member_lists_;  // of the objects being written, by depth
    std::string lexeme_;  // of the number being read

    // Lines of the bytes the window has moved past, for error positions.
    std::uint64_t line_ = 1;
    std::uint64_t line_start_ = 0;
    std::size_t counted_ = 0;  // bytes of the window already counted
};

// The shaped and whole-text readings of core/json_partial.hpp from a stream:
// the same values and text nodes, accepted and refused alike, without the
// document's text in memory.
Value read_shaped(StreamReader& in, const Shape& shape, const Budget& budget);
Value read_as_text(StreamReader& in, const Budget& budget);

}  // namespace zolmi::core::json
