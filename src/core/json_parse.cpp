#include "core/json.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_budget.hpp"
#include "core/json_detail.hpp"
#include "core/json_partial.hpp"
#include "core/text.hpp"

// A strict reader that builds generic values directly. The error texts and the
// positions they name follow the conventions the front end already knows from
// the other JSON readers of the product ("expected value at line 1 column 1").

namespace zolmi::core::json {
namespace {

constexpr int kMaxDepth = 128;
constexpr std::size_t kSearchedMembers = 16;

// The estimated heap of a built value is in core/json_detail.hpp, shared
// with the stream reader.

constexpr std::size_t kDefaultMaxNodes = std::size_t{2} << 20;
constexpr std::size_t kDefaultMaxBytes = std::size_t{128} << 20;
constexpr std::size_t kBytesPerTextByte = 64;
constexpr std::size_t kSmallDocumentBytes = std::size_t{64} << 10;

struct Failure {
    std::string message;
};

// A failure to allocate, or the process-wide share for trees being built
// used up: the reading failed for want of memory.
struct OutOfMemory {};

// What a parse in flight holds of the share of the address space that all
// parses together may take (see run_parser); released when it ends. The
// parses in flight form a line in the order they first asked for room.
class Reservation {
public:
    explicit Reservation(std::size_t limit) : limit_(limit) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();
    // False when `bytes` cannot be covered: the parse fails for want of
    // memory.
    bool cover(std::size_t bytes);
    std::size_t held() const { return held_; }

private:
    void join_line();
    void leave_line();

    std::size_t limit_;  // of the address space (RLIMIT_AS)
    std::size_t held_ = 0;
    // In the line (under the share's lock).
    bool in_line_ = false;
    bool waiting_ = false;
    Reservation* older_ = nullptr;
    Reservation* younger_ = nullptr;
};

// Reads into a generic document (Value) or a record-ordered one
// (OrderedValue). With `repeated` set, a repeated key is noted there (the
// first one found) and the later value kept, instead of failing the read.
template <class V>
class Parser {
public:
    Parser(std::string_view text, std::optional<RepeatedKey>* repeated, const Budget& budget)
        : text_(text), repeated_(repeated), budget_(budget) {}

    // Reads in part: what `shape` leaves out is kept as text nodes.
    Parser(std::string_view text, const Shape* shape, const Budget& budget)
        : text_(text), budget_(budget), partial_(true), shape_(shape) {}

    // Trees of a large budget count against the process-wide share.
    void reserve_through(Reservation* reservation) { reservation_ = reservation; }

    V document() {
        V value = parse_value();
        if (skip_whitespace()) {
            dismantle(value);
            throw peek_error("trailing characters");
        }
        return value;
    }

private:
    // Position of a byte index: line from 1, column = bytes since the start
    // of that line.
    Failure error_at(std::string_view message, std::size_t index) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t k = 0; k < index; ++k) {
            if (text_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return Failure{fmt::format("{} at line {} column {}", message, line, index - line_start)};
    }
    // At the reader's position (after the bytes it consumed).
    Failure error(std::string_view message) const { return error_at(message, pos_); }
    // At the byte the reader looked at without consuming it.
    Failure peek_error(std::string_view message) const {
        return error_at(message, std::min(text_.size(), pos_ + 1));
    }

    std::optional<unsigned char> peek() const {
        if (pos_ >= text_.size()) return std::nullopt;
        return static_cast<unsigned char>(text_[pos_]);
    }
    std::optional<unsigned char> next() {
        auto c = peek();
        if (c) ++pos_;
        return c;
    }
    std::optional<unsigned char> skip_whitespace() {
        while (auto c = peek()) {
            if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
            ++pos_;
        }
        return std::nullopt;
    }
    static bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

    // Counts what the next value adds, before it is built.
    void spend(std::size_t nodes, std::size_t bytes) {
        nodes_ += nodes;
        bytes_ += bytes;
        if (nodes_ > budget_.max_nodes) {
            throw Failure{fmt::format("document too large: more than {} values", budget_.max_nodes)};
        }
        if (bytes_ > budget_.max_bytes) {
            throw Failure{fmt::format("document too large: more than {} bytes in memory", budget_.max_bytes)};
        }
        if (reservation_ != nullptr && bytes_ > covered_) {
            if (!reservation_->cover(bytes_)) throw OutOfMemory{};
            covered_ = reservation_->held();
        }
    }
    static std::size_t string_bytes(std::size_t length) { return tree_string_bytes(length); }

    V parse_value() {
        const auto c = skip_whitespace();
        if (!c) throw peek_error("EOF while parsing a value");
        if (partial_ && (*c == '[' || *c == '{')) {
            if (shape_ == nullptr || (!shape_->whole && *c == '[')) return text_node();
            if (shape_->whole) {
                partial_ = false;
                V value = parse_value();
                partial_ = true;
                return value;
            }
        }
        spend(1, kValueBytes);
        switch (*c) {
            case 'n': ++pos_; ident("ull"); return V(nullptr);
            case 't': ++pos_; ident("rue"); return V(true);
            case 'f': ++pos_; ident("alse"); return V(false);
            case '-': ++pos_; return number(pos_ - 1);
            case '"': {
                ++pos_;
                std::string text = string();
                spend(0, kStringBytes + string_bytes(text.size()));
                return V(std::move(text));
            }
            case '[': return nested(&Parser::array);
            case '{': return nested(&Parser::object);
            default:
                if (is_digit(c)) return number(pos_);
                throw peek_error("expected value");
        }
    }

    void ident(std::string_view rest) {
        for (char expected : rest) {
            const auto c = next();
            if (!c) throw error("EOF while parsing a value");
            if (*c != static_cast<unsigned char>(expected)) throw error("expected ident");
        }
    }

    V nested(V (Parser::*body)()) {
        if (--depth_left_ == 0) throw peek_error("recursion limit exceeded");
        spend(0, kContainerBytes);
        ++pos_;
        V value = (this->*body)();
        ++depth_left_;
        return value;
    }

    // Before an array element: false at the closing bracket (not consumed).
    bool next_element(bool first) {
        const auto c = skip_whitespace();
        if (!c) throw peek_error("EOF while parsing a list");
        if (*c == ']') return false;
        if (!first) {
            if (*c != ',') throw peek_error("expected `,` or `]`");
            ++pos_;
            const auto after = skip_whitespace();
            if (!after) throw peek_error("EOF while parsing a value");
            if (*after == ']') throw peek_error("trailing comma");
        }
        return true;
    }

    // The next member's key, counted; none at the closing brace (not consumed).
    std::optional<std::string> member_key(bool first) {
        auto c = skip_whitespace();
        if (!c) throw peek_error("EOF while parsing an object");
        if (*c == '}') return std::nullopt;
        if (!first) {
            if (*c != ',') throw peek_error("expected `,` or `}`");
            ++pos_;
            c = skip_whitespace();
            if (!c) throw peek_error("EOF while parsing a value");
            if (*c == '}') throw peek_error("trailing comma");
        }
        if (*c != '"') throw peek_error("key must be a string");
        ++pos_;
        std::string key = string();
        spend(0, kMemberBytes + string_bytes(key.size()));
        return key;
    }

    void member_colon() {
        const auto colon = skip_whitespace();
        if (!colon) throw peek_error("EOF while parsing an object");
        if (*colon != ':') throw peek_error("expected `:`");
        ++pos_;
    }

    V array() {
        V out = V::array();
        try {
            for (bool first = true;; first = false) {
                if (!next_element(first)) break;
                if (repeated_ != nullptr) path_.push_back(std::to_string(out.size()));
                V element = parse_value();
                keep(element, [&] { out.push_back(std::move(element)); });
                if (repeated_ != nullptr) path_.pop_back();
            }
        } catch (...) {
            // Let go of what was built without the library allocating.
            dismantle(out);
            throw;
        }
        ++pos_;
        return out;
    }

    V object() {
        V out = V::object();
        try {
            object_members(out);
        } catch (...) {
            dismantle(out);
            throw;
        }
        ++pos_;
        return out;
    }

    void object_members(V& out) {
        // Keys seen, for objects too large to search (an ordered object
        // searches its members one by one).
        std::unordered_set<std::string> seen;
        for (bool first = true;; first = false) {
            std::optional<std::string> next = member_key(first);
            if (!next) break;
            std::string key = std::move(*next);
            // Every reader of this product refuses a repeated key, so it is
            // refused here once, with the decoders' own text.
            bool repeat = false;
            if (out.size() < kSearchedMembers) {
                repeat = out.contains(key);
            } else {
                if (seen.empty()) {
                    for (const auto& item : out.items()) seen.insert(item.key());
                }
                repeat = !seen.insert(key).second;
            }
            if (repeat) {
                if (repeated_ == nullptr) throw Failure{fmt::format("duplicate field `{}`", key)};
                if (!*repeated_) *repeated_ = RepeatedKey{path_, key};
            }
            member_colon();
            if (repeated_ != nullptr) path_.push_back(key);
            const Shape* outer = shape_;
            if (partial_) shape_ = member_shape(outer, key);
            V member = parse_value();
            shape_ = outer;
            if (repeated_ != nullptr) path_.pop_back();
            keep(member, [&] { out[std::move(key)] = std::move(member); });
        }
    }

    // Puts a built value into its container; when that fails for want of
    // memory the value is let go without the library allocating.
    template <class Put>
    static void keep(V& value, Put put) {
        try {
            put();
        } catch (...) {
            dismantle(value);
            throw;
        }
    }

    // Reads a number whose first byte (a digit or the minus sign) is at
    // `start`; for a negative number the sign is already consumed.
    V number(std::size_t start) {
        const Number n = read_number(start);
        switch (n.kind) {
            case Number::Unsigned: return V(n.u);
            case Number::Integer: return V(n.i);
            case Number::Float: break;
        }
        return V(n.d);
    }

    struct Number {
        enum Kind { Unsigned, Integer, Float } kind = Float;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0.0;
    };

    Number read_number(std::size_t start) {
        const auto first = next();
        if (!first) throw error("EOF while parsing a value");
        if (*first == '0') {
            if (is_digit(peek())) throw peek_error("invalid number");
        } else if (is_digit(first)) {
            while (is_digit(peek())) ++pos_;
        } else {
            throw error("invalid number");
        }
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            ++pos_;
            if (!is_digit(peek())) throw peek_error(peek() ? "invalid number" : "EOF while parsing a value");
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            const auto digit = next();
            if (!digit) throw error("EOF while parsing a value");
            if (!is_digit(digit)) throw error("invalid number");
            while (is_digit(peek())) ++pos_;
        }
        const std::string_view lexeme = text_.substr(start, pos_ - start);
        const bool negative = lexeme.front() == '-';
        if (!is_float) {
            if (!negative) {
                Number n{.kind = Number::Unsigned};
                auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n.u);
                if (ec == std::errc()) return n;
            } else if (lexeme != "-0") {  // -0 is the float -0.0
                Number n{.kind = Number::Integer};
                auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n.i);
                if (ec == std::errc()) return n;
            }
            // Integers beyond 64 bits fall through to a float.
        }
        double d = 0.0;
        auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
        if (ec == std::errc::result_out_of_range) {
            if (!number_underflows(lexeme)) throw error("number out of range");
            d = negative ? -0.0 : 0.0;
        }
        return Number{.kind = Number::Float, .d = d};
    }

    // Reads a string whose opening quote is consumed.
    std::string string() {
        std::string out;
        std::size_t start = pos_;
        while (true) {
            while (pos_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            if (pos_ == text_.size()) throw error("EOF while parsing a string");
            const char c = text_[pos_];
            out.append(text_.substr(start, pos_ - start));
            ++pos_;
            if (c == '"') break;
            if (c != '\\') throw error("control character (\\u0000-\\u001F) found while parsing a string");
            escape(out);
            start = pos_;
        }
        for (std::size_t k = 0; k < out.size();) {
            const std::size_t length = utf8_sequence_length(out, k);
            if (length == 0) throw error("invalid unicode code point");
            k += length;
        }
        return out;
    }

    void escape(std::string& out) {
        const auto c = next();
        if (!c) throw error("EOF while parsing a string");
        switch (*c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': unicode_escape(out); break;
            default: throw error("invalid escape");
        }
    }

    std::uint32_t hex4() {
        if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            throw error("EOF while parsing a string");
        }
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex_digit(text_[pos_++]);
            if (digit < 0) throw error("invalid escape");
            n = n * 16 + static_cast<std::uint32_t>(digit);
        }
        return n;
    }

    void unicode_escape(std::string& out) {
        std::uint32_t n = hex4();
        if (n >= 0xDC00 && n <= 0xDFFF) throw error("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                const auto c = next();
                if (!c) throw error("EOF while parsing a string");
                if (*c != static_cast<unsigned char>(expected)) throw error("unexpected end of hex escape");
            }
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw error("lone leading surrogate in hex escape");
            n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
        }
        core::append_utf8(out, static_cast<char32_t>(n));
    }

    // Partial reads: the shape of a member, none when it is not named.
    static const Shape* member_shape(const Shape* outer, const std::string& key) {
        if (outer == nullptr) return nullptr;
        for (const auto& [name, shape] : outer->members) {
            if (name == key) return &shape;
        }
        return nullptr;
    }

    // The value at the reader's position validated as parse_value would
    // build it, and kept as the compact text the writer would give it.
    V text_node() {
        std::string text;
        out_ = &text;
        emit_value();
        out_ = nullptr;
        return V::binary(typename V::binary_t::container_type(text.begin(), text.end()), kTextNodeSubtype);
    }

    void emit_value() {
        const auto c = skip_whitespace();
        if (!c) throw peek_error("EOF while parsing a value");
        spend(1, kValueBytes);
        switch (*c) {
            case 'n': ++pos_; ident("ull"); out_->append("null"); return;
            case 't': ++pos_; ident("rue"); out_->append("true"); return;
            case 'f': ++pos_; ident("alse"); out_->append("false"); return;
            case '-': ++pos_; emit_number(pos_ - 1); return;
            case '"': ++pos_; emit_string(); return;
            case '[': emit_nested(&Parser::emit_array); return;
            case '{': emit_nested(&Parser::emit_object); return;
            default:
                if (is_digit(c)) {
                    emit_number(pos_);
                    return;
                }
                throw peek_error("expected value");
        }
    }

    void emit_nested(void (Parser::*body)()) {
        if (--depth_left_ == 0) throw peek_error("recursion limit exceeded");
        spend(0, kContainerBytes);
        ++pos_;
        (this->*body)();
        ++depth_left_;
    }

    void emit_number(std::size_t start) {
        const Number n = read_number(start);
        switch (n.kind) {
            case Number::Unsigned: out_->append(std::to_string(n.u)); return;
            case Number::Integer: out_->append(std::to_string(n.i)); return;
            case Number::Float: out_->append(float_text(n.d)); return;
        }
    }

    // A string whose opening quote is consumed. One without escapes is
    // written as its own bytes (they need none: a quote would have ended it
    // and control characters are refused); any other goes the long way.
    void emit_string() {
        const std::size_t start = pos_;
        std::size_t end = start;
        while (end < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[end]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++end;
        }
        if (end < text_.size() && text_[end] == '"') {
            pos_ = end + 1;
            const std::string_view body = text_.substr(start, end - start);
            for (std::size_t k = 0; k < body.size();) {
                if (static_cast<unsigned char>(body[k]) < 0x80) {
                    ++k;
                    continue;
                }
                const std::size_t length = utf8_sequence_length(body, k);
                if (length == 0) throw error("invalid unicode code point");
                k += length;
            }
            spend(0, kStringBytes + string_bytes(body.size()));
            out_->push_back('"');
            out_->append(body);
            out_->push_back('"');
            return;
        }
        std::string text = string();
        spend(0, kStringBytes + string_bytes(text.size()));
        append_string(*out_, text);
    }

    void emit_array() {
        out_->push_back('[');
        for (bool first = true;; first = false) {
            if (!next_element(first)) break;
            if (!first) out_->push_back(',');
            emit_value();
        }
        ++pos_;
        out_->push_back(']');
    }

    // Members are written as they come; an object whose keys are not in
    // byte order (the order a built value keeps) is put in order when it
    // closes. Objects this program wrote are already in order.
    struct EmittedMember {
        std::size_t start = 0;  // of its key in the output
        std::string key;
    };

    void emit_object() {
        const std::size_t level = open_objects_++;
        if (member_stack_.size() <= level) member_stack_.emplace_back();
        // A deque: the lists of the objects around this one stay in place
        // while nested objects add theirs.
        std::vector<EmittedMember>& members = member_stack_[level];
        members.clear();
        std::unordered_set<std::string> seen;
        const std::size_t body_start = out_->size() + 1;
        out_->push_back('{');
        bool in_order = true;
        for (bool first = true;; first = false) {
            std::optional<std::string> next = member_key(first);
            if (!next) break;
            std::string key = std::move(*next);
            bool repeat = false;
            if (members.size() < kSearchedMembers) {
                for (const EmittedMember& member : members) {
                    if (member.key == key) repeat = true;
                }
            } else {
                if (seen.empty()) {
                    for (const EmittedMember& member : members) seen.insert(member.key);
                }
                repeat = !seen.insert(key).second;
            }
            if (repeat) throw Failure{fmt::format("duplicate field `{}`", key)};
            member_colon();
            if (!first) out_->push_back(',');
            if (!members.empty() && !(members.back().key < key)) in_order = false;
            const std::size_t start = out_->size();
            append_string(*out_, key);
            out_->push_back(':');
            members.push_back({start, std::move(key)});
            emit_value();
        }
        ++pos_;
        if (!in_order) put_in_order(body_start, members);
        out_->push_back('}');
        --open_objects_;
    }

    void put_in_order(std::size_t body_start, const std::vector<EmittedMember>& members) {
        std::vector<std::size_t> order(members.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
        const std::string_view written(out_->data(), out_->size());
        std::string body;
        body.reserve(out_->size() - body_start);
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t at = order[k];
            // Up to the comma before the next member, or to the end.
            const std::size_t end = at + 1 < members.size() ? members[at + 1].start - 1 : written.size();
            if (k != 0) body.push_back(',');
            body.append(written.substr(members[at].start, end - members[at].start));
        }
        out_->resize(body_start);
        out_->append(body);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = kMaxDepth;
    std::optional<RepeatedKey>* repeated_ = nullptr;
    Budget budget_;
    std::size_t nodes_ = 0;
    std::size_t bytes_ = 0;
    Reservation* reservation_ = nullptr;
    std::size_t covered_ = 0;  // bytes_ may grow to this before the reservation is asked again
    std::vector<std::string> path_;  // where the reader stands, when noting repeats
    // Partial reads.
    bool partial_ = false;
    const Shape* shape_ = nullptr;  // of the value about to be read; none: not named
    std::string* out_ = nullptr;    // where text nodes are written
    std::size_t open_objects_ = 0;
    std::deque<std::vector<EmittedMember>> member_stack_;
};

}  // namespace

Budget Budget::for_text(std::size_t text_bytes) {
    const std::size_t scaled = text_bytes > (kDefaultMaxBytes - kSmallDocumentBytes) / kBytesPerTextByte
                                   ? kDefaultMaxBytes
                                   : text_bytes * kBytesPerTextByte + kSmallDocumentBytes;
    return Budget{.max_nodes = std::min(kDefaultMaxNodes, text_bytes + 1), .max_bytes = scaled};
}

namespace {

// The address space this process may still take when it runs under a limit
// (RLIMIT_AS), from its size now; nothing without a limit. Read without
// allocating: it is asked when memory may be short.
std::optional<std::size_t> address_space_left() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[128];
    ssize_t got = -1;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    std::uint64_t pages = 0;
    const auto [end, ec] = std::from_chars(text, text + got, pages);
    if (ec != std::errc() || end == text) return std::nullopt;
    auto used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // What the allocator holds free (trees let go of come back there, not to
    // the system) is room a parse can use as well.
    const auto held_free = static_cast<std::uint64_t>(::mallinfo2().fordblks);
    used = used > held_free ? used - held_free : 0;
    return used >= limit.rlim_cur ? 0 : static_cast<std::size_t>(limit.rlim_cur - used);
}

// All the trees being built at one time may take at most half of the
// address space the process has left besides them, so that their callers'
// use of them, the allocator's slack and the rest of the program still fit:
// the share is one for the whole process, so parses running side by side
// split it instead of each counting on the same half. A parse takes its part
// in steps as its tree grows and gives it back when it ends (the tree it
// hands over is the caller's from then on).
//
// The oldest parse in flight may go past the share, up to what is really
// left less a margin: the younger ones wait for it. A parse never takes room
// while an older one waits for room, so parses that each fit on their own
// end one after another instead of each holding part of the share and
// failing the others. A parse that waits gives up when no room came back
// for a long while; the oldest gives up sooner when nothing else is
// building and nothing was let go of for a while (what it needs is then not
// there at all).
constexpr std::size_t kCheckedAbove = std::size_t{1} << 20;
constexpr std::size_t kShareOfWhatIsLeft = 2;
// Kept free by the oldest parse: an eighth of what is left, at least this.
constexpr std::size_t kLeastMargin = std::size_t{64} << 20;
constexpr std::size_t kMarginOfWhatIsLeft = 8;
constexpr std::size_t kReservationStep = std::size_t{4} << 20;
constexpr auto kShareWait = std::chrono::seconds(30);
// Memory others free outside the parses is noticed at this pace, and
// waited for this long by the oldest parse when no other parse is building.
constexpr auto kShareRecheck = std::chrono::milliseconds(50);
constexpr auto kShareIdleWait = std::chrono::seconds(2);

struct ParseShare {
    std::mutex mutex;
    std::condition_variable released;
    std::size_t taken = 0;             // bytes held by the parses in flight
    std::size_t building = 0;          // parses in the line that are not waiting
    std::uint64_t releases = 0;        // parses that gave their part back
    Reservation* oldest = nullptr;     // the line, oldest first
    Reservation* youngest = nullptr;
};

ParseShare& parse_share() {
    // Never destroyed: a parse on another thread may still end at exit.
    static ParseShare* share = new ParseShare;
    return *share;
}

std::optional<std::size_t> address_space_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

void Reservation::join_line() {
    if (in_line_) return;
    ParseShare& share = parse_share();
    older_ = share.youngest;
    younger_ = nullptr;
    (older_ != nullptr ? older_->younger_ : share.oldest) = this;
    share.youngest = this;
    in_line_ = true;
    ++share.building;
}

void Reservation::leave_line() {
    if (!in_line_) return;
    ParseShare& share = parse_share();
    (older_ != nullptr ? older_->younger_ : share.oldest) = younger_;
    (younger_ != nullptr ? younger_->older_ : share.youngest) = older_;
    older_ = younger_ = nullptr;
    in_line_ = false;
    if (!waiting_) --share.building;
    waiting_ = false;
}

bool Reservation::cover(std::size_t bytes) {
    if (bytes <= held_) return true;
    const std::size_t want = std::min(bytes - held_ + kReservationStep, limit_);
    ParseShare& share = parse_share();
    std::unique_lock lock(share.mutex);
    join_line();
    // The last time room came back (a parse ended, memory was let go of).
    auto progress_at = std::chrono::steady_clock::now();
    std::uint64_t releases_seen = share.releases;
    std::size_t most_left = 0;
    const auto set_waiting = [&](bool waiting) {
        if (waiting == waiting_) return;
        waiting_ = waiting;
        if (waiting) {
            --share.building;
        } else {
            ++share.building;
        }
    };
    const auto give_up = [&] {
        set_waiting(false);
        // A parse that holds nothing gives its place in the line up; one
        // that holds a part leaves it as it ends.
        if (held_ == 0) leave_line();
        share.released.notify_all();
        return false;
    };
    for (;;) {
        const auto left = address_space_left();
        if (!left) return give_up();
        const bool oldest = share.oldest == this;
        bool older_waiting = false;
        for (const Reservation* r = older_; r != nullptr && !older_waiting; r = r->older_) older_waiting = r->waiting_;
        // What is left now already lacks what the parses in flight built.
        const std::size_t room = (*left + std::min(share.taken, limit_)) / kShareOfWhatIsLeft;
        const std::size_t margin = std::max(kLeastMargin, *left / kMarginOfWhatIsLeft);
        const bool in_share = !older_waiting && share.taken + want <= room;
        const bool past_share = oldest && *left > margin && want <= *left - margin;
        if (in_share || past_share) break;
        const auto now = std::chrono::steady_clock::now();
        if (share.releases != releases_seen || *left > most_left) {
            if (most_left != 0 || share.releases != releases_seen) progress_at = now;
            releases_seen = share.releases;
            most_left = std::max(most_left, *left);
        }
        const std::size_t others_building = share.building - (waiting_ ? 0 : 1);
        if (oldest && others_building == 0 && now - progress_at >= kShareIdleWait) return give_up();
        if (now - progress_at >= kShareWait) return give_up();
        if (!waiting_) {
            set_waiting(true);
            // Younger parses held back by this one may be waiting on it.
            share.released.notify_all();
        }
        share.released.wait_until(lock, now + kShareRecheck);
    }
    set_waiting(false);
    share.taken += want;
    held_ += want;
    return true;
}

Reservation::~Reservation() {
    if (!in_line_) return;
    ParseShare& share = parse_share();
    {
        std::lock_guard lock(share.mutex);
        share.taken -= held_;
        leave_line();
        ++share.releases;
    }
    share.released.notify_all();
}

template <class V, class Reader>
Result<V> run_parser(std::string_view text, Reader reader, const Budget& budget) {
    try {
        Parser<V> parser(text, reader, budget);
        std::optional<Reservation> reservation;
        if (budget.max_bytes > kCheckedAbove) {
            if (const auto limit = address_space_limit()) {
                reservation.emplace(*limit);
                parser.reserve_through(&*reservation);
            }
        }
        return parser.document();
    } catch (Failure& failure) {
        return fail(std::move(failure.message));
    } catch (const OutOfMemory&) {
        return fail(out_of_memory_error());
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_error());
    }
}

}  // namespace

Error out_of_memory_error() { return io_error(IoErrorKind::OutOfMemory, "document too large: out of memory"); }

bool is_out_of_memory(const Error& error) {
    const auto* cause = error.find<IoError>();
    return cause != nullptr && cause->kind == IoErrorKind::OutOfMemory;
}

namespace {

template <class V>
void dismantle_tree(V& value) noexcept {
    if (value.is_array()) {
        auto& elements = value.template get_ref<typename V::array_t&>();
        while (!elements.empty()) {
            dismantle_tree(elements.back());
            elements.pop_back();  // a leaf or an empty container: nothing is allocated
        }
    } else if (value.is_object()) {
        auto& members = value.template get_ref<typename V::object_t&>();
        while (!members.empty()) {
            auto last = std::prev(members.end());
            dismantle_tree(last->second);
            members.erase(last);
        }
    }
}

}  // namespace

void dismantle(Value& value) noexcept { dismantle_tree(value); }
void dismantle(OrderedValue& value) noexcept { dismantle_tree(value); }

Result<Value> parse(std::string_view text) { return parse(text, Budget::for_text(text.size())); }

Result<Value> parse(std::string_view text, const Budget& budget) {
    return run_parser<Value>(text, static_cast<std::optional<RepeatedKey>*>(nullptr), budget);
}

Result<Value> parse_shaped(std::string_view text, const Shape& shape) {
    return parse_shaped(text, shape, Budget::for_text(text.size()));
}

Result<Value> parse_shaped(std::string_view text, const Shape& shape, const Budget& budget) {
    return run_parser<Value>(text, &shape, budget);
}

Result<Value> parse_as_text(std::string_view text) { return parse_as_text(text, Budget::for_text(text.size())); }

Result<Value> parse_as_text(std::string_view text, const Budget& budget) {
    return run_parser<Value>(text, static_cast<const Shape*>(nullptr), budget);
}

bool is_text_node(const Value& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kTextNodeSubtype;
}

bool is_text_node(const OrderedValue& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kTextNodeSubtype;
}

Result<OrderedValue> parse_ordered(std::string_view text) {
    return parse_ordered(text, Budget::for_text(text.size()));
}

Result<OrderedValue> parse_ordered(std::string_view text, const Budget& budget) {
    return run_parser<OrderedValue>(text, static_cast<std::optional<RepeatedKey>*>(nullptr), budget);
}

Result<OrderedValue> parse_noting_repeats(std::string_view text, std::optional<RepeatedKey>& repeated) {
    return parse_noting_repeats(text, repeated, Budget::for_text(text.size()));
}

Result<OrderedValue> parse_noting_repeats(std::string_view text, std::optional<RepeatedKey>& repeated,
                                          const Budget& budget) {
    repeated.reset();
    return run_parser<OrderedValue>(text, &repeated, budget);
}

}  // namespace zolmi::core::json
