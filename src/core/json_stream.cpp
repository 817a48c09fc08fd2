#include "core/json_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/json_detail.hpp"
#include "core/text.hpp"

// Sixteen bytes at a time where the processor surely has the instructions
// (every x86-64 one); byte by byte elsewhere.
#if defined(__x86_64__) || defined(_M_X64)
#define ZOLMI_JSON_STREAM_SSE2 1
#include <emmintrin.h>
#else
#define ZOLMI_JSON_STREAM_SSE2 0
#endif

namespace zolmi::core::json {

namespace {

bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }
bool is_digit_byte(char c) { return c >= '0' && c <= '9'; }

bool has_fraction_or_exponent(std::string_view lexeme) {
    return std::any_of(lexeme.begin(), lexeme.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; });
}

std::uint64_t load8(const char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// A number that starts at `p` and ends inside [p, end): its length, or 0
// when the careful reading has to decide (it may go on past `end`, is not
// well formed, or has an exponent or so many digits that it may be out of
// a double's range).
struct ScannedNumber {
    std::size_t length = 0;
    bool integer = false;
};

ScannedNumber scan_number(const char* const p, const char* const end) {
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q == end) return {};
    if (*q == '0') {
        ++q;
        if (q < end && is_digit_byte(*q)) return {};
    } else if (is_digit_byte(*q)) {
        while (q < end && is_digit_byte(*q)) ++q;
    } else {
        return {};
    }
    bool integer = true;
    if (q < end && *q == '.') {
        integer = false;
        ++q;
        if (q == end || !is_digit_byte(*q)) return {};
        while (q < end && is_digit_byte(*q)) ++q;
    }
    if (q == end || *q == 'e' || *q == 'E') return {};
    const auto length = static_cast<std::size_t>(q - p);
    if (length >= 300) return {};
    return {length, integer};
}

// Bytes a string may hold as they stand in the writer's form too.
constexpr std::array<bool, 256> kVerbatim = [] {
    std::array<bool, 256> out{};
    for (int c = 0x20; c < 0x80; ++c) out[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return out;
}();

#if ZOLMI_JSON_STREAM_SSE2
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// The first byte of [p, end) that is not white space, or end.
const char* skip_blank(const char* p, const char* const end) {
#if ZOLMI_JSON_STREAM_SSE2
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; end - p >= 16; p += 16) {
        const __m128i v = load16(p);
        const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline)),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)));
        const auto others = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
        if (others != 0) return p + std::countr_zero(others);
    }
#endif
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    return p;
}

// The first byte of [p, end) that a string does not hold as it stands in
// plain ASCII (a quote, a backslash, a control byte or part of a multi-byte
// sequence), or end.
const char* skip_verbatim_ascii(const char* p, const char* const end) {
#if ZOLMI_JSON_STREAM_SSE2
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i low = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
        const __m128i v = load16(p);
        // Compared as signed bytes, those from 0x80 up are below 0x20 too.
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmplt_epi8(v, low));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (found != 0) return p + std::countr_zero(found);
    }
#endif
    while (p < end && kVerbatim[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// Bytes of a string's body from `p` (past its opening quote) to its closing
// quote, when that quote is inside [p, end) and the body is written back as
// it stands: no escape, no control byte, only well-formed UTF-8. Else npos,
// and the careful reading decides.
std::size_t verbatim_string_bytes(const char* const p, const char* const end) {
    const char* q = p;
    while (true) {
        q = skip_verbatim_ascii(q, end);
        if (q == end) return std::string_view::npos;
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"') return static_cast<std::size_t>(q - p);
        if (c < 0x80) return std::string_view::npos;
        const std::size_t length = utf8_sequence_length(std::string_view(q, static_cast<std::size_t>(end - q)), 0);
        if (length == 0) return std::string_view::npos;
        q += length;
    }
}

// Whether a float written without an exponent is already in the writer's
// form: at most 15 significant digits (so they are the shortest that read
// back), no trailing zero after the point unless it is the only fraction
// digit, and fewer than five zeros between the point and the first digit
// of a number below one (the writer turns to an exponent there).
bool plain_float_is_canonical(std::string_view lexeme) {
    std::string_view digits = lexeme;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    const auto point =
        static_cast<std::size_t>(std::find(digits.begin(), digits.end(), '.') - digits.begin());
    if (point == digits.size() ||
        std::any_of(digits.begin(), digits.end(), [](char c) { return c == 'e' || c == 'E'; })) {
        return false;
    }
    const std::string_view integer = digits.substr(0, point);
    const std::string_view fraction = digits.substr(point + 1);
    if (fraction.empty() || (fraction.size() > 1 && fraction.back() == '0')) return false;
    std::size_t significant = 0;
    if (integer != "0") {
        significant = integer.size() + (fraction == "0" ? 0 : fraction.size());
    } else {
        const auto first = fraction.find_first_not_of('0');
        if (first == std::string_view::npos) return true;  // 0.0
        if (first >= 5) return false;
        significant = fraction.size() - first;
    }
    return significant <= 15;
}

}  // namespace

StreamReader::StreamReader(int fd, std::uint64_t max_bytes, std::size_t piece_bytes)
    : fd_(fd), left_(max_bytes), max_bytes_(max_bytes), buffer_(std::max<std::size_t>(piece_bytes, 4)) {
    data_ = buffer_.data();
}

StreamReader::StreamReader(std::string_view text) : data_(text.data()), size_(text.size()) {}

void StreamReader::count_lines(std::size_t upto) {
    if (counted_ >= upto) return;
    // Pretty files have a line every few dozen bytes: counted eight bytes
    // at a time rather than searched for one by one.
    const char* const from = data_ + counted_;
    const char* const end = data_ + upto;
    const char* p = from;
    std::uint64_t lines = 0;
#if ZOLMI_JSON_STREAM_SSE2
    const __m128i newline = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        // Each byte of `counts` counts the newlines in its lane, for at
        // most 255 blocks before it could overflow; then they are summed.
        __m128i counts = _mm_setzero_si128();
        for (int block = 0; block < 255 && end - p >= 16; ++block, p += 16) {
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(load16(p), newline));
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        lines += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; end - p >= 8; p += 8) {
        const std::uint64_t x = load8(p) ^ 0x0A0A0A0A0A0A0A0AULL;  // zero where a byte is '\n'
        const std::uint64_t nonzero = ((x & kLow7) + kLow7) | x;   // top bit of each byte that is not
        // One bit per newline, each moved to the bottom of its byte and the
        // bytes summed in the top one (no population count instruction is
        // assumed).
        lines += (((~nonzero & ~kLow7) >> 7) * 0x0101010101010101ULL) >> 56;
    }
    for (; p < end; ++p) lines += *p == '\n' ? 1 : 0;
    if (lines != 0) {
        line_ += lines;
        const char* last = end - 1;
        while (*last != '\n') --last;
        line_start_ = base_ + static_cast<std::uint64_t>(last + 1 - data_);
    }
    counted_ = upto;
}

void StreamReader::fail_at(std::string_view message, std::uint64_t offset) {
    count_lines(static_cast<std::size_t>(std::min<std::uint64_t>(offset - base_, size_)));
    throw StreamError(fmt::format("{} at line {} column {}", message, line_, offset - line_start_));
}

void StreamReader::fail_peeked(std::string_view message) {
    fail_at(message, std::min<std::uint64_t>(base_ + size_, offset() + 1));
}

bool StreamReader::fill(std::size_t want) {
    if (size_ - pos_ >= want) return true;
    if (fd_ < 0) return false;
    // What is handed over leaves the window first; what is consumed goes.
    if (capture_ != nullptr) {
        if (capture_->size() + (pos_ - capture_from_) > capture_max_) {
            fail(fmt::format("document too large: more than {} bytes of text", capture_max_));
        }
        capture_->append(data_ + capture_from_, pos_ - capture_from_);
        capture_from_ = 0;
    }
    count_lines(pos_);
    const std::size_t tail = size_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, tail);
    base_ += pos_;
    size_ = tail;
    pos_ = 0;
    counted_ = 0;
    while (size_ < want) {
        if (left_ == 0) {
            // A byte past the cap means the file is longer than it may be.
            char probe = 0;
            ssize_t got = 0;
            do {
                got = ::read(fd_, &probe, 1);
            } while (got < 0 && errno == EINTR);
            if (got > 0) throw StreamError(fmt::format("file is larger than {} bytes", max_bytes_));
            return false;
        }
        const std::size_t room = std::min<std::uint64_t>(buffer_.size() - size_, left_);
        ssize_t got = 0;
        do {
            got = ::read(fd_, buffer_.data() + size_, room);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw StreamError(fmt::format("read failed: {}", std::system_category().message(errno)));
        if (got == 0) {
            left_ = 0;
            return false;
        }
        size_ += static_cast<std::size_t>(got);
        left_ -= static_cast<std::uint64_t>(got);
    }
    return true;
}

std::optional<unsigned char> StreamReader::skip_whitespace_slow() {
    // Pretty files are a good part indentation: swept a window at a time.
    while (true) {
        if (pos_ >= size_ && !fill(1)) return std::nullopt;
        const char* p = data_ + pos_;
        const char* const end = data_ + size_;
        p = skip_blank(p, end);
        pos_ = static_cast<std::size_t>(p - data_);
        if (p < end) return static_cast<unsigned char>(*p);
    }
}

std::optional<unsigned char> StreamReader::peek() { return skip_whitespace(); }

void StreamReader::literal(std::string_view word) {
    if (size_ - pos_ >= word.size() && std::memcmp(data_ + pos_, word.data(), word.size()) == 0) {
        pos_ += word.size();
        return;
    }
    ++pos_;
    ident(word.substr(1));
}

void StreamReader::ident(std::string_view rest) {
    for (char expected : rest) {
        const auto c = peek_byte();
        if (!c) fail("EOF while parsing a value");
        ++pos_;
        if (*c != static_cast<unsigned char>(expected)) fail("expected ident");
    }
}

void StreamReader::open_container() {
    if (--depth_left_ == 0) fail_peeked("recursion limit exceeded");
    ++pos_;
}

void StreamReader::begin_object() {
    if (skip_whitespace() != '{') fail_peeked("expected `{`");
    open_container();
}

void StreamReader::begin_array() {
    if (skip_whitespace() != '[') fail_peeked("expected `[`");
    open_container();
}

bool StreamReader::next_element(bool first) {
    const auto c = skip_whitespace();
    if (!c) fail_peeked("EOF while parsing a list");
    if (*c == ']') {
        ++pos_;
        close_container();
        return false;
    }
    if (!first) {
        if (*c != ',') fail_peeked("expected `,` or `]`");
        ++pos_;
        const auto after = skip_whitespace();
        if (!after) fail_peeked("EOF while parsing a value");
        if (*after == ']') fail_peeked("trailing comma");
    }
    return true;
}

bool StreamReader::open_member(bool first) {
    auto c = skip_whitespace();
    if (!c) fail_peeked("EOF while parsing an object");
    if (*c == '}') {
        ++pos_;
        close_container();
        return false;
    }
    if (!first) {
        if (*c != ',') fail_peeked("expected `,` or `}`");
        ++pos_;
        c = skip_whitespace();
        if (!c) fail_peeked("EOF while parsing a value");
        if (*c == '}') fail_peeked("trailing comma");
    }
    if (*c != '"') fail_peeked("key must be a string");
    ++pos_;
    return true;
}

std::optional<std::string> StreamReader::member_key(bool first) {
    if (!open_member(first)) return std::nullopt;
    std::string key;
    read_string(key);
    return key;
}

void StreamReader::member_colon() {
    const auto c = skip_whitespace();
    if (!c) fail_peeked("EOF while parsing an object");
    if (*c != ':') fail_peeked("expected `:`");
    ++pos_;
}

void StreamReader::skip_value() {
    const auto c = skip_whitespace();
    if (!c) fail_peeked("EOF while parsing a value");
    switch (*c) {
        case 'n': return literal("null");
        case 't': return literal("true");
        case 'f': return literal("false");
        case '"': ++pos_; skip_string(); return;
        case '[':
            open_container();
            for (bool first = true; next_element(first); first = false) skip_value();
            return;
        case '{': {
            open_container();
            for (bool first = true; open_member(first); first = false) {
                skip_string();
                member_colon();
                skip_value();
            }
            return;
        }
        default:
            if (*c == '-' || is_digit(c)) return skip_number();
            fail_peeked("expected value");
    }
}

std::string StreamReader::value_text(std::size_t max_bytes) {
    std::string out;
    if (!skip_whitespace()) fail_peeked("EOF while parsing a value");
    capture_ = &out;
    capture_from_ = pos_;
    capture_max_ = max_bytes;
    try {
        skip_value();
    } catch (...) {
        capture_ = nullptr;
        throw;
    }
    capture_ = nullptr;
    if (out.size() + (pos_ - capture_from_) > max_bytes) {
        fail(fmt::format("document too large: more than {} bytes of text", max_bytes));
    }
    out.append(data_ + capture_from_, pos_ - capture_from_);
    return out;
}

void StreamReader::finish() {
    if (skip_whitespace()) fail_peeked("trailing characters");
}

// The opening quote is consumed. Plain ASCII runs are passed in one sweep;
// escapes and multi-byte sequences are checked one by one.
void StreamReader::skip_string() {
    if (const std::size_t bytes = verbatim_string_bytes(data_ + pos_, data_ + size_); bytes != std::string_view::npos) {
        pos_ += bytes + 1;
        return;
    }
    read_string_into(nullptr);
}

void StreamReader::read_string(std::string& out) { read_string_into(&out); }

void StreamReader::read_string_into(std::string* out) {
    // Bytes that are not UTF-8 are refused once the string has ended, as the
    // parser does (an earlier syntax error is told first).
    bool not_utf8 = false;
    while (true) {
        if (pos_ >= size_ && !fill(1)) fail("EOF while parsing a string");
        const char* const p = skip_verbatim_ascii(data_ + pos_, data_ + size_);
        if (out != nullptr) out->append(data_ + pos_, p);
        pos_ = static_cast<std::size_t>(p - data_);
        if (pos_ >= size_) continue;
        const auto c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"') {
            ++pos_;
            if (not_utf8) fail("invalid unicode code point");
            return;
        }
        if (c == '\\') {
            ++pos_;
            skip_escape(out);
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        fill(4);  // a sequence is at most four bytes; fewer at the end
        std::size_t length = utf8_sequence_length(std::string_view(data_ + pos_, size_ - pos_), 0);
        if (length == 0) {
            not_utf8 = true;
            length = 1;
        }
        if (out != nullptr) out->append(data_ + pos_, length);
        pos_ += length;
    }
}

std::uint32_t StreamReader::hex4() {
    if (!fill(4)) {
        pos_ = size_;
        fail("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_digit(data_[pos_++]);
        if (digit < 0) fail("invalid escape");
        n = n * 16 + static_cast<std::uint32_t>(digit);
    }
    return n;
}

void StreamReader::skip_escape(std::string* out) {
    const auto c = peek_byte();
    if (!c) fail("EOF while parsing a string");
    ++pos_;
    char plain = 0;
    switch (*c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint32_t n = hex4();
            if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
            if (n >= 0xD800 && n <= 0xDBFF) {
                for (char expected : {'\\', 'u'}) {
                    const auto e = peek_byte();
                    if (!e) fail("EOF while parsing a string");
                    ++pos_;
                    if (*e != static_cast<unsigned char>(expected)) fail("unexpected end of hex escape");
                }
                const std::uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) core::append_utf8(*out, static_cast<char32_t>(n));
            return;
        }
        default: fail("invalid escape");
    }
    if (out != nullptr) out->push_back(plain);
}

void StreamReader::skip_number() {
    if (const ScannedNumber scanned = scan_number(data_ + pos_, data_ + size_); scanned.length != 0) {
        pos_ += scanned.length;
        return;
    }
    read_number();
}

// The grammar of RFC 8259; a number too large for a double is refused, one
// too small reads as zero (as the parser has it).
void StreamReader::read_number() {
    lexeme_.clear();
    const auto take = [&] {
        lexeme_.push_back(data_[pos_]);
        ++pos_;
    };
    if (peek_byte() == '-') take();
    const auto first = peek_byte();
    if (!first) fail("EOF while parsing a value");
    if (*first == '0') {
        take();
        if (is_digit(peek_byte())) fail_peeked("invalid number");
    } else if (is_digit(first)) {
        while (is_digit(peek_byte())) take();
    } else {
        ++pos_;
        fail("invalid number");
    }
    bool exponent = false;
    if (peek_byte() == '.') {
        take();
        const auto digit = peek_byte();
        if (!is_digit(digit)) fail_peeked(digit ? "invalid number" : "EOF while parsing a value");
        while (is_digit(peek_byte())) take();
    }
    if (const auto e = peek_byte(); e == 'e' || e == 'E') {
        exponent = true;
        take();
        if (const auto sign = peek_byte(); sign == '+' || sign == '-') take();
        const auto digit = peek_byte();
        if (!digit) fail("EOF while parsing a value");
        ++pos_;
        if (!is_digit(digit)) fail("invalid number");
        lexeme_.push_back(static_cast<char>(*digit));
        while (is_digit(peek_byte())) take();
    }
    // Only an exponent or some 300 digits leave a double's range.
    if (!exponent && lexeme_.size() < 300) return;
    double value = 0;
    const auto [end, ec] = std::from_chars(lexeme_.data(), lexeme_.data() + lexeme_.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range && !number_underflows(lexeme_)) fail("number out of range");
}

void StreamReader::over_budget() const {
    if (nodes_ > budget_.max_nodes) {
        throw StreamError(fmt::format("document too large: more than {} values", budget_.max_nodes));
    }
    throw StreamError(fmt::format("document too large: more than {} bytes in memory", budget_.max_bytes));
}

// The compact text being written: bytes go straight into the caller's
// vector, grown ahead a bounded step at a time so that a token costs a copy
// rather than a call, and cut to what was written when the writing ends
// (thrown out of or not).
class StreamReader::Output {
public:
    explicit Output(std::vector<std::uint8_t>& out) : out_(out), used_(out.size()) {}
    ~Output() { out_.resize(used_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void put(char c) {
        if (used_ == out_.size()) grow(1);
        out_[used_++] = static_cast<std::uint8_t>(c);
    }
    void put(std::string_view text) {
        const std::size_t n = text.size();
        if (out_.size() - used_ < n) grow(n);
        std::uint8_t* const to = out_.data() + used_;
        const char* const from = text.data();
        // Most tokens are a few bytes: copied inline in two overlapping
        // moves, reading nothing outside the token.
        if (n >= 8 && n <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n < 4) {
            for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<std::uint8_t>(from[k]);
        } else {
            std::memcpy(to, from, n);
        }
        used_ += n;
    }
    std::size_t size() const { return used_; }
    std::string_view view(std::size_t from, std::size_t bytes) const {
        return {reinterpret_cast<const char*>(out_.data()) + from, bytes};
    }
    void truncate(std::size_t size) { used_ = size; }

private:
    void grow(std::size_t bytes) {
        // Past the end of what is written only a step is zeroed (and so made
        // resident): no more than is written already, so a short text keeps
        // a small vector, and at most 64 KiB; the vector doubles its
        // capacity as usual.
        const std::size_t step = std::clamp<std::size_t>(used_, 64, std::size_t{64} << 10);
        out_.resize(used_);
        out_.resize(used_ + std::max(bytes, step));
    }

    std::vector<std::uint8_t>& out_;
    std::size_t used_;
};

void StreamReader::compact_value(std::vector<std::uint8_t>& out) {
    Output output(out);
    compact(output);
}

void StreamReader::compact(Output& out) {
    const auto c = skip_whitespace();
    if (!c) fail_peeked("EOF while parsing a value");
    spend(1, kValueBytes);
    switch (*c) {
        case 'n': literal("null"); out.put("null"); return;
        case 't': literal("true"); out.put("true"); return;
        case 'f': literal("false"); out.put("false"); return;
        case '"': {
            ++pos_;
            // Most strings are written back as they stand, quotes and all.
            if (const std::size_t bytes = verbatim_string_bytes(data_ + pos_, data_ + size_);
                bytes != std::string_view::npos) {
                out.put(std::string_view(data_ + pos_ - 1, bytes + 2));
                pos_ += bytes + 1;
                spend(0, kStringBytes + tree_string_bytes(bytes));
                return;
            }
            std::string text;
            read_string(text);
            spend(0, kStringBytes + tree_string_bytes(text.size()));
            scratch_.clear();
            append_string(scratch_, text);
            out.put(scratch_);
            return;
        }
        case '[':
            if (depth_left_ - 1 == 0) fail_peeked("recursion limit exceeded");
            spend(0, kContainerBytes);
            open_container();
            out.put('[');
            for (bool first = true; next_element(first); first = false) {
                if (!first) out.put(',');
                compact(out);
            }
            out.put(']');
            return;
        case '{':
            if (depth_left_ - 1 == 0) fail_peeked("recursion limit exceeded");
            spend(0, kContainerBytes);
            open_container();
            compact_object(out);
            return;
        default:
            if (*c != '-' && !is_digit(c)) fail_peeked("expected value");
    }
    compact_number(out);
}

void StreamReader::compact_number(Output& out) {
    // Checked where it stands in the window, unless it may go on past it.
    std::string_view lexeme;
    bool integer = false;
    if (const ScannedNumber scanned = scan_number(data_ + pos_, data_ + size_); scanned.length != 0) {
        lexeme = std::string_view(data_ + pos_, scanned.length);
        integer = scanned.integer;
        pos_ += scanned.length;
    } else {
        read_number();
        lexeme = lexeme_;
        integer = !has_fraction_or_exponent(lexeme);
    }
    // Integers within 64 bits are written as they stand (the grammar allows
    // no other spelling of them); anything else as the float it reads as.
    if (integer && lexeme != "-0") {
        constexpr std::size_t kAlwaysFits = 18;  // digits of any integer below 10^18
        if (lexeme.size() - (lexeme.front() == '-' ? 1 : 0) <= kAlwaysFits) return out.put(lexeme);
        std::uint64_t u = 0;
        std::int64_t i = 0;
        const char* const end = lexeme.data() + lexeme.size();
        const bool fits = lexeme.front() == '-' ? std::from_chars(lexeme.data(), end, i).ec == std::errc()
                                                : std::from_chars(lexeme.data(), end, u).ec == std::errc();
        if (fits) return out.put(lexeme);
    }
    if (plain_float_is_canonical(lexeme)) return out.put(lexeme);
    double value = 0;
    const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) value = lexeme.front() == '-' ? -0.0 : 0.0;  // range checked above
    out.put(float_text(value));
}

// Members are written as they come; an object whose keys are not in byte
// order (the order a built value keeps) is put in order when it closes.
void StreamReader::compact_object(Output& out) {
    // One list per depth, kept between objects, so small objects cost no
    // allocation; a repeated key is searched for one by one among few
    // members, in a set among many. A key written as it stands is not kept
    // twice: it is read back from the output.
    constexpr std::size_t kSearched = 16;
    const auto level = static_cast<std::size_t>(128 - depth_left_);
    if (member_lists_.size() <= level) member_lists_.resize(level + 1);
    std::vector<Member>& members = member_lists_[level];
    members.clear();
    std::set<std::string, std::less<>> seen;
    const auto key_of = [&out](const Member& member) {
        return member.as_written ? out.view(member.start + 1, member.key_bytes) : std::string_view(member.key);
    };
    const std::size_t body_start = out.size() + 1;
    out.put('{');
    bool in_order = true;
    for (bool first = true; open_member(first); first = false) {
        if (!first) out.put(',');
        Member member{.start = out.size(), .key_bytes = 0, .as_written = true, .key = {}};
        if (const std::size_t bytes = verbatim_string_bytes(data_ + pos_, data_ + size_);
            bytes != std::string_view::npos) {
            out.put(std::string_view(data_ + pos_ - 1, bytes + 2));
            pos_ += bytes + 1;
            member.key_bytes = bytes;
        } else {
            read_string(member.key);
            member.as_written = false;
            member.key_bytes = member.key.size();
            scratch_.clear();
            append_string(scratch_, member.key);
            out.put(scratch_);
        }
        const std::string_view key = key_of(member);
        spend(0, kMemberBytes + tree_string_bytes(key.size()));
        bool repeat = false;
        if (members.size() < kSearched) {
            for (const Member& earlier : members) repeat = repeat || key_of(earlier) == key;
        } else {
            if (seen.empty()) {
                for (const Member& earlier : members) seen.emplace(key_of(earlier));
            }
            repeat = seen.contains(key);
        }
        if (repeat) throw StreamError(fmt::format("duplicate field `{}`", key));
        if (!members.empty() && !(key_of(members.back()) < key)) in_order = false;
        if (!seen.empty()) seen.emplace(key);
        member_colon();
        out.put(':');
        members.push_back(std::move(member));
        compact(out);
    }
    if (!in_order) {
        std::vector<std::size_t> order(members.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return key_of(members[a]) < key_of(members[b]); });
        std::string body;
        body.reserve(out.size() - body_start);
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t at = order[k];
            // Up to the comma before the next member, or to the end.
            const std::size_t end = at + 1 < members.size() ? members[at + 1].start - 1 : out.size();
            if (k != 0) body.push_back(',');
            body.append(out.view(members[at].start, end - members[at].start));
        }
        out.truncate(body_start);
        out.put(body);
    }
    out.put('}');
}

namespace {

const Shape* member_shape(const Shape& outer, std::string_view key) {
    for (const auto& [name, shape] : outer.members) {
        if (name == key) return &shape;
    }
    return nullptr;
}

Value text_node(std::vector<std::uint8_t> text) { return Value::binary(std::move(text), kTextNodeSubtype); }

// A value built from its compact text (already checked and counted).
Value built(const std::vector<std::uint8_t>& text) {
    auto value = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                       Budget{.max_nodes = SIZE_MAX, .max_bytes = SIZE_MAX});
    if (!value) throw StreamError(value.error().to_string());
    return std::move(*value);
}

}  // namespace

Value StreamReader::shaped(const Shape* shape) {
    const auto c = skip_whitespace();
    std::vector<std::uint8_t> text;
    if (!c || (*c != '[' && *c != '{') || (shape != nullptr && shape->whole)) {
        compact_value(text);
        return built(text);
    }
    if (shape == nullptr || *c == '[') {
        compact_value(text);
        return text_node(std::move(text));
    }
    spend(1, kValueBytes);
    if (depth_left_ - 1 == 0) fail_peeked("recursion limit exceeded");
    spend(0, kContainerBytes);
    open_container();
    Value out = Value::object();
    try {
        for (bool first = true;; first = false) {
            auto key = member_key(first);
            if (!key) break;
            spend(0, kMemberBytes + tree_string_bytes(key->size()));
            if (out.contains(*key)) throw StreamError(fmt::format("duplicate field `{}`", *key));
            member_colon();
            Value member = shaped(member_shape(*shape, *key));
            try {
                out[std::move(*key)] = std::move(member);
            } catch (...) {
                dismantle(member);
                throw;
            }
        }
    } catch (...) {
        // Let go of what was built without the library allocating.
        dismantle(out);
        throw;
    }
    return out;
}

Value read_shaped(StreamReader& in, const Shape& shape, const Budget& budget) {
    in.count_against(budget);
    Value out = in.shaped(&shape);
    in.finish();
    return out;
}

Value read_as_text(StreamReader& in, const Budget& budget) {
    in.count_against(budget);
    Value out = in.shaped(nullptr);
    in.finish();
    return out;
}

}  // namespace zolmi::core::json
