/*
 * Follows JSON text byte by byte and tells where it could be cut and completed with nothing but
 * closing brackets. feed passes each byte to step, which keeps a stack of open containers, what
 * each expects next, and the scalar being read; begin_value and value_done move that state at the
 * two ends of a value. The queries leave the state alone, and bytes_to_closable looks ahead on a
 * copy. The text is tracked, not validated: many misplaced bytes are simply passed over.
 */
#include "core/json_cut.hpp"

#include <algorithm>

#include "core/json_detail.hpp"

namespace zolmi::core::json {

void TextInProgress::feed(std::string_view bytes) {
    for (const char c : bytes) step(static_cast<unsigned char>(c));
}

namespace {

// Tells only whether a byte can occur in a number, not whether it is well placed there.
bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

}  // namespace

// False inside any scalar and after a comma, a key or a colon. `[` and `[[1]` can be closed; `[1,`
// and `{"a":` cannot.
bool TextInProgress::closable() const {
    if (scalar_ != Scalar::None) return false;
    if (open_.empty()) return top_done_;
    const Expect expect = open_.back().expect;
    return expect == Expect::KeyOrEnd || expect == Expect::ValueOrEnd || expect == Expect::CommaOrEnd;
}

// A number has no end mark of its own, so the following byte decides: `12` is finished before a
// comma, but not before `3` or when nothing follows. `1.` is not finished before anything.
bool TextInProgress::closable_before(std::string_view next) const {
    if (scalar_ == Scalar::Number) return number_complete_ && !next.empty() && !number_byte(next.front());
    return closable();
}

// Returns how many bytes of `next` to take before a cut is possible. After `[1,` with `25,3]` to
// come the answer is 2, since `2` is still followed by a digit. next.size() is also the answer
// when no such place is found.
std::size_t TextInProgress::bytes_to_closable(std::string_view next) const {
    if (closable_before(next)) return 0;
    TextInProgress ahead = *this;
    for (std::size_t k = 0; k < next.size(); ++k) {
        ahead.step(static_cast<unsigned char>(next[k]));
        if (ahead.closable_before(next.substr(k + 1))) return k + 1;
    }
    return next.size();
}

// Levels count from 1 for the outermost container; 0 or a level deeper than the stack gives false.
bool TextInProgress::holds_values(std::size_t level) const {
    if (level == 0 || level > open_.size()) return false;
    return open_[level - 1].has_values;
}

// Closes from the innermost container outward and leaves the outermost `keep` open: after `{"a":[`
// it gives `]}` for 0 and `]` for 1.
std::string TextInProgress::closing(std::size_t keep) const {
    std::string out;
    for (std::size_t k = open_.size(); k > keep; --k) out.push_back(open_[k - 1].object ? '}' : ']');
    return out;
}

// Also runs when a container closes. It must be popped first, so that the top of the stack is the
// parent whose value has just ended.
void TextInProgress::value_done() {
    scalar_ = Scalar::None;
    if (open_.empty()) {
        top_done_ = true;
    } else {
        open_.back().expect = Expect::CommaOrEnd;
    }
}

void TextInProgress::begin_value(unsigned char c) {
    // Marks the parent before any push, after which back() would be the new container.
    if (!open_.empty()) open_.back().has_values = true;
    switch (c) {
        case '{': open_.push_back({.object = true, .has_values = false, .expect = Expect::KeyOrEnd}); return;
        case '[': open_.push_back({.object = false, .has_values = false, .expect = Expect::ValueOrEnd}); return;
        case '"':
            scalar_ = Scalar::String;
            return;
        case 't':
        case 'n':
            scalar_ = Scalar::Literal;
            // The first letter is already consumed, so `true` and `null` have three to go and
            // `false` four.
            literal_left_ = 3;
            return;
        case 'f':
            scalar_ = Scalar::Literal;
            literal_left_ = 4;
            return;
        default:
            scalar_ = Scalar::Number;
            // A leading minus starts a number that is not yet complete.
            number_complete_ = c >= '0' && c <= '9';
            return;
    }
}

void TextInProgress::step(unsigned char c) {
    switch (scalar_) {
        case Scalar::Key:
        case Scalar::String: {
            // Bytes of a multi-byte character after its lead byte are counted off without being
            // inspected.
            if (utf8_left_ > 0) {
                --utf8_left_;
                return;
            }
            if (hex_left_ > 0) {
                // A negative result from hex_digit counts as 0, so the four-digit count still runs
                // out.
                hex_value_ = hex_value_ * 16 + static_cast<std::uint32_t>(std::max(0, hex_digit(static_cast<char>(c))));
                if (--hex_left_ == 0) {
                    // A high surrogate wants its low half before the string
                    // can be cut; a low one completes the pair.
                    surrogate_due_ = hex_value_ >= 0xD800 && hex_value_ <= 0xDBFF;
                }
                return;
            }
            if (escaped_) {
                escaped_ = false;
                if (c == 'u') {
                    hex_left_ = 4;
                    hex_value_ = 0;
                } else {
                    surrogate_due_ = false;
                }
                return;
            }
            if (c == '\\') {
                escaped_ = true;
                return;
            }
            surrogate_due_ = false;
            if (c == '"') {
                if (scalar_ == Scalar::Key) {
                    scalar_ = Scalar::None;
                    // A key does not go through value_done, because its member is unfinished until
                    // the colon and the value have come.
                    open_.back().expect = Expect::Colon;
                } else {
                    value_done();
                }
                return;
            }
            if (c >= 0xF0) {
                utf8_left_ = 3;
            } else if (c >= 0xE0) {
                utf8_left_ = 2;
            } else if (c >= 0xC0) {
                utf8_left_ = 1;
            }
            return;
        }
        case Scalar::Literal:
            // Complete with its last letter.
            if (--literal_left_ <= 0) value_done();
            return;
        case Scalar::Number:
            if (number_byte(static_cast<char>(c))) {
                number_complete_ = c >= '0' && c <= '9';
                return;
            }
            // The byte that ends a number is not part of it, so it goes on to the handling below:
            // in `[12]` the bracket both finishes 12 and closes the array.
            value_done();
            break;
        case Scalar::None:
            break;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') return;
    if (open_.empty()) {
        // Once the top value is done, further bytes change nothing.
        if (!top_done_) begin_value(c);
        return;
    }
    Open& here = open_.back();
    switch (here.expect) {
        case Expect::KeyOrEnd:
        case Expect::Key:
            if (c == '}') {
                open_.pop_back();
                value_done();
            } else if (c == '"') {
                here.has_values = true;
                scalar_ = Scalar::Key;
            }
            return;
        case Expect::Colon:
            if (c == ':') here.expect = Expect::Value;
            return;
        case Expect::ValueOrEnd:
        case Expect::Value:
            if (c == ']') {
                open_.pop_back();
                value_done();
                return;
            }
            begin_value(c);
            return;
        case Expect::CommaOrEnd:
            if (c == ',') {
                // Key and Value, unlike KeyOrEnd and ValueOrEnd, do not count as closable, so a
                // cut is never offered right behind a comma.
                here.expect = here.object ? Expect::Key : Expect::Value;
            } else if (c == '}' || c == ']') {
                open_.pop_back();
                value_done();
            }
            return;
    }
}

}  // namespace zolmi::core::json
