/*
 * Trims and cuts UTF-8 text without splitting a character. Both public functions step through the
 * bytes with `sequence_length`; trimming also decodes each step to test it for white space. The
 * results are views into the caller's text, so they are valid only as long as that text is.
 */
#include "recording/text.hpp"

#include <cstdint>

namespace zolmi::recording {

namespace {

// Length of the UTF-8 sequence that starts at `i` (1 for a stray byte).
std::size_t sequence_length(std::string_view text, std::size_t i) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
        ++taken;
    }
    return taken;
}

// The mask drops the lead byte's length bits, then each further byte adds six: E3 80 80 gives 3,
// then 0xC0, then 0x3000.
std::uint32_t decode(std::string_view sequence) {
    auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    std::uint32_t value = lead & (0xFF >> (sequence.size() + 1));
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    }
    return value;
}

bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = sequence_length(text, begin);
        if (!is_unicode_space(decode(text.substr(begin, length)))) break;
        begin += length;
    }
    // Scans forward because a sequence's length is read from its lead byte. `end` moves only past
    // non-space characters, so inner spaces stay; text of spaces alone gives an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t length = sequence_length(text, i);
        i += length;
        if (!is_unicode_space(decode(text.substr(i - length, length)))) end = i;
    }
    return text.substr(begin, end - begin);
}

// A `count` beyond the text's length returns all of it.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) i += sequence_length(text, i);
    return text.substr(0, i);
}

}  // namespace zolmi::recording
