/*
 * Converts text between UTF-8 and UTF-16 and measures, trims and cuts it by whole characters. The
 * UTF-8 readers here walk their input through decode_utf8_step, which reports at least one byte
 * for non-empty input, so their loops end even on malformed bytes. Encoding to UTF-8 goes through
 * append_utf8, and both UTF-16 readers share decode_utf16 and differ in its strict flag. Functions
 * that return a string_view give a slice of the caller's text, which has to outlive it.
 */
#include "core/text.hpp"

namespace zolmi::core {

namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_surrogate(char32_t value) { return value >= 0xD800 && value <= 0xDFFF; }

}  // namespace

// The lead byte picks the length, its own payload bits and a range for the second byte; each later
// byte then adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC, the euro sign.
Utf8Step decode_utf8_step(std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {lead, 1, true};

    // Well-formed sequences (Unicode Table 3-7): the lead fixes the length
    // and the allowed range of the second byte; later bytes are 80..BF.
    std::size_t length = 0;
    // The default range fits most leads. The four exceptions below narrow it, so that overlong
    // forms, surrogates and values past the Unicode range fail at the second byte and need no
    // check on the finished value.
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // E0 80..9F would spell a value below U+0800, which has a shorter form.
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        // F0 80..8F would spell a value below U+10000, which fits in three bytes.
        if (lead == 0xF0) second_min = 0x90;
        if (lead == 0xF4) second_max = 0x8F;  // nothing past U+10FFFF
    } else {
        return {replacement_character, 1, false};  // C0, C1, F5..FF, stray continuation
    }

    for (std::size_t i = 1; i < length; ++i) {
        // The maximal subpart ends before the first byte that cannot continue.
        if (i >= bytes.size()) return {replacement_character, i, false};
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const bool fits = i == 1 ? (byte >= second_min && byte <= second_max) : is_continuation(byte);
        // The offending byte is not counted, so the next step starts on it: E2 82 41 gives one
        // malformed unit of length 2, then a plain 'A'.
        if (!fits) return {replacement_character, i, false};
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8_step(bytes);
        if (!step.valid) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

// The value picks one to four bytes; the first carries the length mark and the top bits, the rest
// six bits each. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t value) {
    // Must come before the range tests: a surrogate would otherwise take the three-byte branch and
    // produce ill-formed UTF-8.
    if (is_surrogate(value) || value > 0x10FFFF) value = replacement_character;
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Exact for valid input. A single bad byte grows to the three bytes of U+FFFD, so malformed
    // input may still make the string reallocate.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8_step(bytes);
        if (step.valid) {
            out.append(bytes.substr(0, step.length));
        } else {
            append_utf8(out, replacement_character);
        }
        bytes.remove_prefix(step.length);
    }
    return out;
}

bool is_unicode_white_space(char32_t value) {
    switch (value) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Covers the run of spaces U+2000..U+200A; U+200B, the zero width space, lies just
            // outside.
            return value >= 0x2000 && value <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8_step(text);
        // The valid flag matters at a cut-off or broken sequence, which ends the trimming and
        // stays in the text.
        if (!step.valid || !is_unicode_white_space(step.value)) break;
        text.remove_prefix(step.length);
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        // Step back to the start of the last character: at most three
        // continuation bytes precede it.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const Utf8Step step = decode_utf8_step(text.substr(start));
        // The decoded character has to reach exactly to the end. In a space followed by a stray
        // 80, the step back lands on the space, but its length of 1 leaves the 80 over, so nothing
        // is trimmed.
        if (!step.valid || start + step.length != text.size() || !is_unicode_white_space(step.value)) break;
        text.remove_suffix(step.length);
    }
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(decode_utf8_step(text).length);
        ++count;
    }
    return count;
}

std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = decode_utf8_step(text.substr(end)).length;
        // A character that would cross the limit is left out whole: C3 A9 with a limit of 1 gives
        // an empty result. Malformed subparts are kept or dropped whole too.
        if (end + length > max_bytes) break;
        end += length;
    }
    return text.substr(0, end);
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t count = 0; count < max_chars && end < text.size(); ++count) {
        end += decode_utf8_step(text.substr(end)).length;
    }
    return text.substr(0, end);
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since a step never yields more UTF-16 units than the bytes it took;
    // four bytes become two units.
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Step step = decode_utf8_step(text);
        text.remove_prefix(step.length);
        if (step.value < 0x10000) {
            out.push_back(static_cast<char16_t>(step.value));
        } else {
            // The 20 bits left after subtracting are split into two halves of ten. U+1F600 gives
            // offset 0xF600, hence D83D and DE00.
            const char32_t offset = step.value - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        }
    }
    return out;
}

namespace {

// Decodes UTF-16; false at the first unpaired surrogate when `strict`.
bool decode_utf16(std::u16string_view text, bool strict, std::string& out) {
    // Only a lower bound: one unit can need up to three UTF-8 bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end falls through to the unpaired case.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (is_surrogate(unit)) {
            // What was decoded so far stays in `out`; utf16_to_utf8 discards it and returns the
            // error alone.
            if (strict) return false;
            append_utf8(out, replacement_character);
        } else {
            append_utf8(out, unit);
        }
    }
    return true;
}

}  // namespace

Result<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    if (!decode_utf16(text, true, out)) return fail("invalid utf-16: lone surrogate found");
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    decode_utf16(text, false, out);
    return out;
}

}  // namespace zolmi::core
