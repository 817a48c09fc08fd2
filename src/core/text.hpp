#pragma once

// UTF-8 and UTF-16 text helpers.
//
// Texts are UTF-8 in std::string / std::string_view. Bytes from outside
// (files, child processes, the clipboard) may be ill-formed; the functions
// here never read past a malformed sequence and treat each maximal subpart
// of one (the longest prefix of a well-formed sequence, or a single byte) as
// one unit, the way the Unicode standard recommends for U+FFFD substitution.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zolmi::core {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One decoding step: the scalar value at the front of `bytes` and how many
// bytes it took. A malformed front gives `valid` false, `value`
// U+FFFD and `length` the size of its maximal subpart (at least 1). Empty
// input gives length 0.
struct Utf8Step {
    char32_t value = 0;
    std::size_t length = 0;
    bool valid = false;
};
Utf8Step decode_utf8_step(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Well-formed UTF-8 with every maximal subpart of an ill-formed sequence
// replaced by U+FFFD. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value; surrogates and values past
// U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t value);

// The White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t value);

// Trimming of Unicode white space. The result views the input. Malformed
// bytes are never white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The number of Unicode scalar values (a malformed subpart counts as one).
std::size_t char_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character.
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes);

// The first `max_chars` scalar values (malformed subparts count as one each).
std::string_view prefix_chars(std::string_view text, std::size_t max_chars);

// UTF-16 (native byte order, as the clipboard and Windows texts hold it).
// Malformed UTF-8 input is converted as its lossy decoding.
std::u16string utf8_to_utf16(std::string_view text);
// Strict: an unpaired surrogate fails with
// "invalid utf-16: lone surrogate found".
Result<std::string> utf16_to_utf8(std::u16string_view text);
// Lossy: every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace zolmi::core
