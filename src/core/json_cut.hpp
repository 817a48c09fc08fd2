#pragma once

// A JSON text followed as it is written out piece by piece, far enough to
// end it where it stands as valid JSON: a writer that must stop early (the
// program ends while a long line is still going out) closes every open value
// instead of leaving half a token.
//
//     json::TextInProgress text;
//     text.feed(R"({"id":1,"ok":[1,2,"ab",{"c":3})");
//     text.closable();  // true
//     text.closing(1);  // "]": {"id":1,"ok":[1,2,"ab",{"c":3}]
//
// The text fed must be valid JSON so far (the writer's own); it is not
// checked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolmi::core::json {

class TextInProgress {
public:
    void feed(std::string_view bytes);

    // Whether the text can be ended here without cutting a value short:
    // between values (after a complete one, or at the start of a container),
    // never inside a key, string, number or literal, nor after a colon or
    // comma. A reader of the closed text never sees a value the writer did
    // not write.
    bool closable() const;
    // The same, knowing that `next` follows: a number is complete once the
    // byte after it is not part of it.
    bool closable_before(std::string_view next) const;
    // How many leading bytes of `next` bring the text to a point where it is
    // closable, given what follows in `next` (0 when it is already);
    // next.size() when none within it does.
    std::size_t bytes_to_closable(std::string_view next) const;

    // Containers open now (the outermost counts 1).
    std::size_t depth() const { return open_.size(); }
    // Whether a scalar (string or number) is being written.
    bool inside_scalar() const { return scalar_ != Scalar::None; }
    // Whether the container at `level` (1: the outermost) holds a member or
    // element, counting the one being written.
    bool holds_values(std::size_t level) const;
    // When closable(): the text that ends the value being written and what
    // is open above `keep` levels, so that the container at level `keep` is
    // left right after a complete value (or with none) and open.
    std::string closing(std::size_t keep) const;

private:
    enum class Expect : std::uint8_t { KeyOrEnd, Key, Colon, ValueOrEnd, Value, CommaOrEnd };
    enum class Scalar : std::uint8_t { None, Key, String, Number, Literal };
    struct Open {
        bool object = false;
        bool has_values = false;
        Expect expect = Expect::ValueOrEnd;
    };

    void step(unsigned char c);
    void value_done();
    void begin_value(unsigned char c);

    std::vector<Open> open_;
    bool top_done_ = false;
    Scalar scalar_ = Scalar::None;
    // In a string: after a backslash; hex digits of a \u escape still due; a
    // high surrogate written and its low half still due; UTF-8 continuation
    // bytes still due.
    bool escaped_ = false;
    int hex_left_ = 0;
    std::uint32_t hex_value_ = 0;
    bool surrogate_due_ = false;
    int utf8_left_ = 0;
    // In a literal: its letters still due.
    int literal_left_ = 0;
    // In a number: whether its last byte was a digit.
    bool number_complete_ = false;
};

}  // namespace zolmi::core::json
